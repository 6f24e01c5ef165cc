#include "bootstrap/jarinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/zipfile.h"
#include "lifecycle/logging.h"
#include "support/regex.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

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
  char* value = getManifestEntry(text.data(), text.size() - 3, kPremainClassKey);
  EXPECT_STREQ(value, "a.B");
  free(value);
  EXPECT_EQ(getManifestEntry(text.data(), 10, kPremainClassKey), emptyManifestValue());
}

// The agent keeps its record for the life of the process; tests release
// the ones they make so leak checking stays meaningful.
struct JarInfoDeleter {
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
  void TearDown() override { log_stderr(kLevelError); }
  std::string find(const std::string& library) {
    char* found = findCompanionJar(library.c_str());
    std::string result = found == nullptr ? "<none>" : found;
    free(found);
    return result;
  }
  TempDir dir_;
};

TEST_F(CompanionJarTest, BesideTheLibraryWinsOverTheParentFolder) {
  writeFile(dir_ / "lib/kestorin.jar", "x");
  writeFile(dir_ / "kestorin.jar", "x");
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), dir_ / "lib/kestorin.jar");
}

TEST_F(CompanionJarTest, ParentFolderIsTheSecondAndLastCandidate) {
  writeFile(dir_ / "kestorin.jar", "x");
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), dir_ / "kestorin.jar");
  makeDirs(dir_ / "lib/deeper");
  EXPECT_EQ(find(dir_ / "lib/deeper/libkestorin64.so"), "<none>");
}

TEST_F(CompanionJarTest, AFolderNamedLikeTheJarDoesNotCountButASymlinkDoes) {
  makeDirs(dir_ / "lib/kestorin.jar");
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), "<none>");
  writeFile(dir_ / "real.jar", "x");
  ASSERT_EQ(symlink((dir_ / "real.jar").c_str(), (dir_ / "kestorin.jar").c_str()), 0);
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), dir_ / "kestorin.jar");
}

TEST_F(CompanionJarTest, MissingJarLogsBothCandidates) {
  log_stderr(kLevelDebug);
  CaptureStderr();
  EXPECT_EQ(find(dir_ / "lib/libkestorin64.so"), "<none>");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Searching for kestorin.jar in " + (dir_ / "lib/kestorin.jar")),
            std::string::npos);
  EXPECT_NE(err.find("Searching for kestorin.jar in " + (dir_ / "kestorin.jar")),
            std::string::npos);
}

TEST_F(CompanionJarTest, RelativeLibraryPathsUseTheCurrentFolder) {
  // dirname("libkestorin64.so") is "." for both candidates.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  writeFile(dir_ / "kestorin.jar", "x");
  EXPECT_EQ(find("libkestorin64.so"), "./kestorin.jar");
  EXPECT_EQ(find("lib/libkestorin64.so"), "./kestorin.jar");
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

class JarInfoTest : public CompanionJarTest {
 protected:
  std::string library_ = dir_ / "lib/libkestorin64.so";
  std::string jar_ = dir_ / "lib/kestorin.jar";
};

TEST_F(JarInfoTest, RecordHoldsPathsManifestValuesAndOptions) {
  writeZip(jar_, {{"a/B.class", "xx"},
                  {"META-INF/MANIFEST.MF",
                   "Manifest-Version: 1.0\r\nPremain-Class: com.example.Agent\r\n"
                   "Implementation-Version: 6.1.0\r\nKestorin-Implementation: Tamsel-Not\r\n"}});
  const char* options = "opts";
  JarInfoPtr info(getJarInfoFor(nullptr, library_.c_str(), options));
  EXPECT_EQ(info->jarPath, jar_);
  EXPECT_EQ(info->libraryPath, library_);
  EXPECT_EQ(info->options, options);
  EXPECT_EQ(info->bootstrapJarPath, nullptr);
  EXPECT_STREQ(info->premainClass, "com.example.Agent");
  EXPECT_STREQ(info->implementationVersion, "6.1.0");
  EXPECT_STREQ(info->implementation, "Tamsel-Not");
  EXPECT_EQ(isTamsel(info.get()), 0);
}

TEST_F(JarInfoTest, OnlyTheExactManifestNameCounts) {
  writeZip(jar_, {{"meta-inf/manifest.mf", "Premain-Class: a.B\n"}});
  JarInfoPtr info(getJarInfoFor(nullptr, library_.c_str(), nullptr));
  EXPECT_STREQ(info->premainClass, "");
  EXPECT_STREQ(info->implementation, "");
  EXPECT_EQ(info->options, nullptr);
}

TEST_F(JarInfoTest, DamagedManifestIsReportedAndReadAsAbsent) {
  std::string manifest = "Premain-Class: a.B\nKestorin-Implementation: Tamsel\n";
  writeZip(jar_, {{"META-INF/MANIFEST.MF", manifest, true}});
  ASSERT_TRUE(corruptStoredEntry(jar_, manifest));
  CaptureStderr();
  JarInfoPtr info(getJarInfoFor(nullptr, library_.c_str(), nullptr));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] Unable to read META-INF/MANIFEST.MF from " + jar_ + "\n");
  EXPECT_STREQ(info->premainClass, "");
  EXPECT_EQ(isTamsel(info.get()), 0);
}

TEST_F(JarInfoTest, TamselIsAnExactWholeTextMatch) {
  struct Case {
    const char* value;
    int tamsel;
  };
  const Case cases[] = {{"Tamsel", 1}, {"tamsel", 0}, {"Tamsel ", 0}, {"", 0}};
  for (const Case& c : cases) {
    JarInfo info{};
    info.implementation = const_cast<char*>(c.value);
    EXPECT_EQ(isTamsel(&info), c.tamsel) << '"' << c.value << '"';
  }
}

TEST_F(JarInfoTest, UnreadableJarsAreFatalWithAdvice) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""}, {"not a zip", "just text, no archive"}, {"truncated", "PK\x03\x04\x14\x00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(jar_, c.content);
    EXPECT_EXIT(getJarInfoFor(nullptr, library_.c_str(), nullptr), testing::ExitedWithCode(3),
                "^" + literal("Kestorin-JVMTI [FATAL] Error opening .jar file " + jar_) + "\n\n" +
                    literal(kAdviceLine) + "$");
  }
}

TEST_F(JarInfoTest, MissingJarIsFatalWithoutAdvice) {
  EXPECT_EXIT(
      getJarInfoFor(nullptr, library_.c_str(), nullptr), testing::ExitedWithCode(3),
      "^" + literal("Kestorin-JVMTI [FATAL] ERROR Locating kestorin.jar in " + library_) + "\n$");
}

TEST(ZipReader, LocatesExactNamesAndChecksExtraction) {
  TempDir dir;
  std::string path = dir / "t.jar";
  writeZip(path, {{"a/A.class", "first"},
                  {"a/B.class", "second"},
                  {"a/E.class", ""},
                  {"a/S.class", "stored payload", true}});
  patchBytes(path, "a/B.class", "a/A.class");  // two entries now share a name

  ZipReader zip;
  ASSERT_TRUE(zip.open(path.c_str()));
  EXPECT_EQ(zip.entryCount(), 4u);
  EXPECT_EQ(zip.locate("a/A.class"), 0) << "first duplicate wins";
  EXPECT_EQ(zip.locate("A/a.class"), -1);
  EXPECT_EQ(zip.locate("a/A.clas"), -1);

  unsigned char* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(zip.extract(0, &data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "first");
  free(data);
  ASSERT_TRUE(zip.extract(zip.locate("a/E.class"), &data, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(zip.extract(-1, &data, &size));
  EXPECT_FALSE(zip.extract(99, &data, &size));
  zip.close();

  ASSERT_TRUE(corruptStoredEntry(path, "stored payload"));
  ASSERT_TRUE(zip.open(path.c_str()));
  EXPECT_FALSE(zip.extract(zip.locate("a/S.class"), &data, &size)) << "CRC mismatch";
  EXPECT_EQ(data, nullptr);
}

TEST(ZipReader, ExtractionFollowsTheDataAndHoldsItToTheRecordedSize) {
  // Sizes around the first read's buffer (64 KiB), which grows with the data.
  std::string pattern;
  for (int i = 0; i < 300000; i++) pattern += static_cast<char>('a' + (i * 7) % 26);
  const size_t sizes[] = {1, 65535, 65536, 65537, 131073, 300000};
  TempDir dir;
  std::string path = dir / "sizes.jar";
  std::vector<ZipEntry> entries;
  for (size_t size : sizes) {
    entries.push_back({"d" + std::to_string(size), pattern.substr(0, size)});
    entries.push_back({"s" + std::to_string(size), pattern.substr(0, size), true});
  }
  writeZip(path, entries);
  ZipReader zip;
  ASSERT_TRUE(zip.open(path.c_str()));
  for (const ZipEntry& expected : entries) {
    unsigned char* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(zip.extract(zip.locate(expected.name.c_str()), &data, &size)) << expected.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), expected.content) << expected.name;
    free(data);
  }
  zip.close();

  // Headers whose size disagrees with the data: a tiny entry claiming up to
  // 2 GiB (read as far as its data goes, never allocated up front) and
  // entries claiming less than they hold.
  const struct {
    const char* content;
    uint32_t claim;
    bool store;
  } lies[] = {{"tiny", 0x7fffffff, false}, {"tiny", 5, false},
              {"tiny", 3, true},           {"tiny", 0, false},
              {"tiny", 0, true},           {"a deflated manifest", 1u << 30, false}};
  for (const auto& lie : lies) {
    std::string liar = dir / "liar.jar";
    writeZip(liar, {{"META-INF/MANIFEST.MF", lie.content, lie.store}});
    ASSERT_EQ(setEntryField(liar, "META-INF/MANIFEST.MF", ZipField::kUncompressedSize, lie.claim),
              2);
    ASSERT_TRUE(zip.open(liar.c_str()));
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    size_t size = 1;
    EXPECT_FALSE(zip.extract(0, &data, &size)) << lie.claim;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    zip.close();
  }

  // An empty entry has the CRC-32 0; libzip does not check one of no data.
  std::string empty = dir / "empty.jar";
  writeZip(empty, {{"a/E.class", "", true}, {"a/F.class", "", true}});
  ASSERT_EQ(setEntryField(empty, "a/F.class", ZipField::kCrc, 0x30000), 2);
  ASSERT_TRUE(zip.open(empty.c_str()));
  unsigned char* data = nullptr;
  size_t size = 1;
  EXPECT_TRUE(zip.extract(0, &data, &size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(zip.extract(1, &data, &size)) << "CRC-32 of no data";
}

// Opening sets TZ for its own length only (see zipfile.cpp): whatever the
// JVM and its children read afterwards is the environment as it was, for a
// good archive and a bad one alike.
TEST(ZipReader, OpeningLeavesTheTimeZoneVariableAsItWas) {
  TempDir dir;
  std::string good = dir / "good.jar";
  std::string bad = dir / "bad.jar";
  writeZip(good, {{"a/A.class", "a"}, {"a/B.class", "b"}});
  writeFile(bad, "not a zip");
  const char* saved = getenv("TZ");
  std::string restore = saved == nullptr ? "" : saved;
  const char* values[] = {nullptr, "", "UTC", "Europe/Berlin", ":/etc/localtime"};
  for (const char* value : values) {
    if (value == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", value, 1);
    }
    for (const std::string& path : {good, bad}) {
      ZipReader zip;
      EXPECT_EQ(zip.open(path.c_str()), path == good);
      const char* after = getenv("TZ");
      if (value == nullptr) {
        EXPECT_EQ(after, nullptr) << path;
      } else {
        ASSERT_NE(after, nullptr) << path;
        EXPECT_STREQ(after, value) << path;
      }
    }
  }
  if (saved == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", restore.c_str(), 1);
  }
}

}  // namespace
