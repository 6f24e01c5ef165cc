/*
 * Checks how the jar that goes with an agent library is found and read into a JarInfo record. The
 * tests climb in steps: manifest lookups on text in memory, then the search for the jar in
 * temporary folders, then getJarInfoFor, which joins both on real zip files, some damaged or made
 * to fail while being read. A value that is not found is the shared emptyManifestValue() pointer,
 * which must not be freed, while found values are heap copies; the helpers here keep the two
 * apart. Log level, read faults and current folder outlive a call, so a test that changes one has
 * to restore it.
 */
#include "bootstrap/jarinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/zipfile.h"
#include "lifecycle/logging.h"
#include "support/libc_faults.h"
#include "support/test_support.h"
#include "support/zip_builder.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Taking the array by reference keeps NUL bytes inside the text, where a plain char pointer would
// stop at the first. N counts the closing NUL, which is dropped: "a\0B" has N = 4 and gives 3
// bytes.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Copies the value before releasing it. The test for the shared empty value compares pointers, not
// text, because that one is not the caller's to free.
std::string entry(const std::string& text, const char* key) {
  char* value = getManifestEntry(text.data(), text.size(), key);
  std::string result = value;
  if (value != emptyManifestValue()) free(value);
  return result;
}

TEST(ManifestEntry, ReadsValuesByTheFixedRules) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string expected;
  };
  // The expectations pin a plain text search rather than a full manifest parser. The blank after
  // the colon is required, a match may start inside a longer header name, so "X-Premain-Class:
  // early" wins by coming first, and a value stops at CR, LF, NUL or the end.
  const Case cases[] = {
      {"LF", "Manifest-Version: 1.0\nPremain-Class: a.B\nX: y\n", "a.B"},
      {"CRLF", "Premain-Class: a.B\r\nX: y\r\n", "a.B"},
      {"CR alone", "Premain-Class: a.B\rX: y\r", "a.B"},
      {"last line without line end", "X: y\nPremain-Class: a.B", "a.B"},
      {"trailing blanks kept", "Premain-Class: a.B  \n", "a.B  "},
      {"no blank after colon", "Premain-Class:a.B\n", ""},
      {"absent", "Main-Class: a.B\n", ""},
      {"first occurrence wins", "Premain-Class: first\nPremain-Class: second\n", "first"},
      {"inside a longer header name", "X-Premain-Class: early\nPremain-Class: real\n", "early"},
      {"continuation not joined", "Premain-Class: com.exa\n mple.Agent\n", "com.exa"},
      {"case-sensitive key", "premain-class: a.B\n", ""},
      {"NUL ends the text", bytes("X: y\n\0Premain-Class: a.B\n"), ""},
      {"NUL ends the value", bytes("Premain-Class: a\0B\n"), "a"},
      {"empty value", "Premain-Class: \n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry(c.manifest, kPremainClassKey), c.expected) << c.what;
  }
}

TEST(ManifestEntry, NeverReadsPastTheGivenSize) {
  // The size bounds the search: a key cut by it is not found, and a value
  // runs to the size, not to bytes that lie beyond it.
  std::string text = "Premain-Class: a.Bxyz";
  // The text has 21 bytes and the key with its blank takes 15. A size of 18 leaves 3 bytes for the
  // value, "a.B", and "xyz" must not show up.
  char* value = getManifestEntry(text.data(), text.size() - 3, kPremainClassKey);
  EXPECT_STREQ(value, "a.B");
  free(value);
  // Ten bytes hold just "Premain-Cl", so the key is cut. The result must be the shared pointer
  // itself, hence a pointer comparison and nothing to free.
  EXPECT_EQ(getManifestEntry(text.data(), 10, kPremainClassKey), emptyManifestValue());
}

// The agent keeps its record for the life of the process; tests release
// the ones they make so leak checking stays meaningful.
struct JarInfoDeleter {
  // Several fields may hold the shared empty value, so each is checked before it is freed; null
  // fields such as bootstrapJarPath are fine for free. The options are left out because the record
  // holds the caller's own pointer.
  void operator()(JarInfo* info) const {
    for (char* text : {info->jarPath, info->libraryPath, info->bootstrapJarPath, info->premainClass,
                       info->implementationVersion, info->implementation}) {
      if (text != emptyManifestValue()) free(text);
    }
    free(info);
  }
};
using JarInfoPtr = std::unique_ptr<JarInfo, JarInfoDeleter>;

class CompanionJarTest : public testing::Test {
 protected:
  void SetUp() override { makeDirs(dir_ / "lib"); }
  // Puts the level back after a test that logs at debug level; otherwise the extra lines would end
  // up in the output that later tests compare as a whole.
  void TearDown() override { log_stderr(kLevelError); }
  std::string find(const std::string& library) {
    char* found = findCompanionJar(library.c_str());
    std::string result = found == nullptr ? "<none>" : found;
    free(found);
    return result;
  }
  TempDir dir_;
};

// Both candidates exist, so the order of the search alone decides.
TEST_F(CompanionJarTest, BesideTheLibraryWinsOverTheParentFolder) {
  writeFile(dir_ / "lib/kestorin.jar", "x");
  writeFile(dir_ / "kestorin.jar", "x");
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), dir_ / "lib/kestorin.jar");
}

TEST_F(CompanionJarTest, ParentFolderIsTheSecondAndLastCandidate) {
  writeFile(dir_ / "kestorin.jar", "x");
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), dir_ / "kestorin.jar");
  // From lib/deeper the candidates are lib/deeper and lib. The jar lies two folders up, out of
  // reach.
  makeDirs(dir_ / "lib/deeper");
  EXPECT_EQ(find(dir_ / "lib/deeper/libkestorin64.so"), "<none>");
}

TEST_F(CompanionJarTest, AFolderNamedLikeTheJarDoesNotCountButASymlinkDoes) {
  makeDirs(dir_ / "lib/kestorin.jar");
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), "<none>");
  writeFile(dir_ / "real.jar", "x");
  // The check on the folder has already run by now, so leaving early gives up just the link half.
  if (cannotMakeSymlinks("a symbolic link named like the jar")) return;
  makeSymlink(dir_ / "real.jar", dir_ / "kestorin.jar");
  // The folder lib/kestorin.jar is still there: the search must pass over it and go on to the link
  // in the parent folder.
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), dir_ / "kestorin.jar");
}

TEST_F(CompanionJarTest, MissingJarLogsBothCandidates) {
  // The lines about the search are expected at debug level, so it is raised before the output is
  // captured.
  log_stderr(kLevelDebug);
  CaptureStderr();
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), "<none>");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Searching for kestorin.jar in " + (dir_ / "lib/kestorin.jar")),
            std::string::npos);
  EXPECT_NE(err.find("Searching for kestorin.jar in " + (dir_ / "kestorin.jar")),
            std::string::npos);
}

TEST_F(CompanionJarTest, ArchitectureFoldersShareTheJarOneFolderUp) {
  // The layout for several architectures on one host: a folder per library
  // beside the one jar.
  writeFile(dir_ / "lib/kestorin.jar", "x");
  const std::string libraries[] = {"lib/linux-x64/libkestorin64.so",
                                   "lib/linux-aarch64/libkestorin64.so",
                                   "lib/linux-x86/libkestorin32.so"};
  // Only the folders are made, never the library files: the search works from the library's path
  // and does not need the file.
  for (const std::string& library : libraries) {
    makeDirs(dir_ / library.substr(0, library.rfind('/')));
  }
  for (const std::string& library : libraries) {
    EXPECT_EQ(find(dir_ / library), dir_ / "lib/kestorin.jar") << library;
  }
}

TEST_F(CompanionJarTest, RelativeLibraryPathsUseTheCurrentFolder) {
  // dirname("libkestorin64.so") is "." for both candidates.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  writeFile(dir_ / "kestorin.jar", "x");
  EXPECT_EQ(find("libkestorin64.so"), "./kestorin.jar");
  // The first candidate, lib/kestorin.jar, does not exist; the parent of "lib" is ".", which gives
  // the same relative path as the call above.
  EXPECT_EQ(find("lib/libkestorin64.so"), "./kestorin.jar");
  // Leaves the temporary folder before the fixture removes it and before later tests depend on the
  // current folder.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

// Adds the two paths that the record tests share. Both are built from dir_, which as a base class
// member exists before them. The library itself is never written; the jar is what each test
// provides.
class JarInfoTest : public CompanionJarTest {
 protected:
  std::string library_ = dir_ / "lib/libkestorin64.so";
  std::string jar_ = dir_ / "lib/kestorin.jar";
};

TEST_F(JarInfoTest, RecordHoldsPathsManifestValuesAndOptions) {
  // The manifest is the second entry, so it has to be found by name and not by position.
  writeZip(jar_, {{"a/B.class", "xx"},
                  {"META-INF/MANIFEST.MF",
                   "Manifest-Version: 1.0\r\nPremain-Class: com.example.Agent\r\n"
                   "Implementation-Version: 6.1.0\r\nKestorin-Implementation: Tamsel-Not\r\n"}});
  const char* options = "opts";
  JarInfoPtr info(getJarInfoFor(library_.c_str(), options));
  EXPECT_EQ(info->jarPath, jar_);
  EXPECT_EQ(info->libraryPath, library_);
  // Compares pointers: the record keeps the caller's options without copying them, so they must
  // live as long as it is used.
  EXPECT_EQ(info->options, options);
  EXPECT_EQ(info->bootstrapJarPath, nullptr);
  EXPECT_STREQ(info->premainClass, "com.example.Agent");
  EXPECT_STREQ(info->implementationVersion, "6.1.0");
  EXPECT_STREQ(info->implementation, "Tamsel-Not");
  EXPECT_EQ(isTamsel(info.get()), 0);
}

TEST_F(JarInfoTest, OnlyTheExactManifestNameCounts) {
  // The names differ from the real one in case alone, and the record is then the same as for a jar
  // with no manifest: empty values, no failure.
  writeZip(jar_, {{"meta-inf/manifest.mf", "Premain-Class: a.B\n"}});
  JarInfoPtr info(getJarInfoFor(library_.c_str(), nullptr));
  EXPECT_STREQ(info->premainClass, "");
  EXPECT_STREQ(info->implementation, "");
  EXPECT_EQ(info->options, nullptr);
}

TEST_F(JarInfoTest, DamagedManifestIsReportedAndReadAsAbsent) {
  std::string manifest = "Premain-Class: a.B\nKestorin-Implementation: Tamsel\n";
  writeZip(jar_, {{"META-INF/MANIFEST.MF", manifest, true}});
  // The manifest names Tamsel, so if damaged text were used after all, isTamsel would return 1
  // below.
  ASSERT_TRUE(corruptStoredEntry(jar_, manifest));
  CaptureStderr();
  JarInfoPtr info(getJarInfoFor(library_.c_str(), nullptr));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] Unable to read META-INF/MANIFEST.MF from " + jar_ + "\n");
  EXPECT_STREQ(info->premainClass, "");
  EXPECT_EQ(isTamsel(info.get()), 0);
}

// A read error while looking for the manifest is no jar without a
// manifest: it is reported as a manifest that cannot be extracted is, and
// the jar then loads as a plain one.
TEST_F(JarInfoTest, ManifestThatCannotBeReadIsReportedAndReadAsAbsent) {
  writeZip(jar_,
           {{"a/B.class", "xx"},
            {"META-INF/MANIFEST.MF", "Premain-Class: a.B\nKestorin-Implementation: Tamsel\n"}});
  // The reads opening takes; then the lookup reads the directory (one
  // window), the manifest's record (two reads) and its local header.
  ZipReader reader;
  // Counts the reads of one plain open instead of fixing a number, so the faults below stay in
  // place if opening comes to need more or fewer reads.
  resetReadCount();
  ASSERT_TRUE(reader.open(jar_.c_str()));
  const int opening = static_cast<int>(readCount().calls);
  reader.close();
  struct Case {
    const char* what;
    int readsThatWork;
  };
  // The number is how many reads succeed before the first failure. If opening took 3, the values
  // would be 3, 4 and 6: the directory read fails; it works and the record's first read fails; it
  // and both record reads work and the header's fails.
  const Case cases[] = {
      {"the directory, looking for the manifest", opening},
      {"the manifest's record", opening + 1},
      {"the manifest's local header", opening + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStderr();
    failReadsAfter(c.readsThatWork);
    JarInfoPtr info(getJarInfoFor(library_.c_str(), nullptr));
    // Ends the faults right after the call under test, so that the steps that follow and the next
    // round start with working reads.
    allowReads();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err,
              "Kestorin-JVMTI [ERROR] Unable to read META-INF/MANIFEST.MF from " + jar_ + "\n");
    EXPECT_STREQ(info->premainClass, "");
    EXPECT_EQ(isTamsel(info.get()), 0);
  }
  // Without a manifest there is nothing to report.
  writeZip(jar_, {{"a/B.class", "xx"}});
  CaptureStderr();
  JarInfoPtr info(getJarInfoFor(library_.c_str(), nullptr));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_STREQ(info->premainClass, "");
}

// Entries flagged as UTF-8 whose names or comments hold control characters
// are read as the JDK reads them: the jar is used, its manifest read.
TEST_F(JarInfoTest, ControlCharactersInUtf8NamesAndCommentsAreRead) {
  constexpr uint16_t kUtf8 = 0x0800;
  // The escapes end where they should: \x01 stops before "n" and \xa4 before "m", as neither
  // letter is a hex digit, and "\ffeed" is a form feed followed by "feed". The manifest entry
  // carries the flag as well.
  writeFile(jar_, buildZip({{"META-INF/MANIFEST.MF",
                             "Premain-Class: a.B\r\nKestorin-Implementation: Tamsel\r\n", true,
                             false, kUtf8},
                            {"a/B.class", "xx", true, false, kUtf8},
                            {"acc/odd\x01n\xc3\xa4me.txt", "1", true, false, kUtf8},
                            {"acc/f\xc3\xb6rm\ffeed.txt", "2", true, false, kUtf8},
                            {"acc/commented.txt", "3", true, false, kUtf8, "", "odd \x01 comment"}})
                      .bytes);
  CaptureStderr();
  JarInfoPtr info(getJarInfoFor(library_.c_str(), nullptr));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_STREQ(info->premainClass, "a.B");
  EXPECT_EQ(isTamsel(info.get()), 1);
}

TEST_F(JarInfoTest, TamselIsAnExactWholeTextMatch) {
  struct Case {
    const char* value;
    int tamsel;
  };
  const Case cases[] = {{"Tamsel", 1}, {"tamsel", 0}, {"Tamsel ", 0}, {"", 0}};
  for (const Case& c : cases) {
    // isTamsel needs just this one field, so a zeroed record on the stack is enough. It has no
    // JarInfoDeleter, which would pass the string literal to free.
    JarInfo info{};
    info.implementation = const_cast<char*>(c.value);
    EXPECT_EQ(isTamsel(&info), c.tamsel) << '"' << c.value << '"';
  }
}

}  // namespace
