// The core linked with the bindings to old glibc symbol versions, as the
// agent library is (lifecycle/glibc_compat.cpp): every stat, lstat, fstat
// and dladdr of this program goes through glibc's older entry points. Each
// architecture's old stat interface takes its own version number and
// refuses any other with EINVAL, and lays out struct stat its own way; a
// wrong binding shows here as a failed call or as fields that differ from
// what fstatat, which the bindings leave alone, reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "bootstrap/bootcache_nix.h"
#include "bootstrap/fileutils_nix.h"
#include "bootstrap/zipfile.h"
#include "support/test_support.h"

namespace {

// A file, a folder, a link to each and a name that does not exist.
class OldGlibcBindings : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "file", "twelve bytes");
    makeDirs(dir_ / "folder");
    ASSERT_EQ(symlink("file", (dir_ / "link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("folder", (dir_ / "link-to-folder").c_str()), 0);
  }
  TempDir dir_;
};

struct StatResult {
  int result;
  int error;  // errno when result is -1
  struct stat info;
};

template <typename Call>
StatResult statWith(Call call) {
  StatResult out{};
  errno = 0;
  out.result = call(&out.info);
  out.error = out.result == 0 ? 0 : errno;
  return out;
}

void expectSameFile(const StatResult& actual, const StatResult& expected, const std::string& what) {
  ASSERT_EQ(actual.result, expected.result) << what << ": errno " << actual.error;
  EXPECT_EQ(actual.error, expected.error) << what;
  if (expected.result != 0) return;
  EXPECT_EQ(actual.info.st_dev, expected.info.st_dev) << what;
  EXPECT_EQ(actual.info.st_ino, expected.info.st_ino) << what;
  EXPECT_EQ(actual.info.st_mode, expected.info.st_mode) << what;
  EXPECT_EQ(actual.info.st_nlink, expected.info.st_nlink) << what;
  EXPECT_EQ(actual.info.st_uid, expected.info.st_uid) << what;
  EXPECT_EQ(actual.info.st_size, expected.info.st_size) << what;
  EXPECT_EQ(actual.info.st_mtim.tv_sec, expected.info.st_mtim.tv_sec) << what;
  EXPECT_EQ(actual.info.st_mtim.tv_nsec, expected.info.st_mtim.tv_nsec) << what;
}

TEST_F(OldGlibcBindings, StatLstatAndFstatReportWhatFstatatDoes) {
  for (const char* name : {"file", "folder", "link-to-file", "link-to-folder", "missing"}) {
    const std::string path = dir_ / name;
    const char* p = path.c_str();
    StatResult followed =
        statWith([p](struct stat* info) { return fstatat(AT_FDCWD, p, info, 0); });
    StatResult link = statWith(
        [p](struct stat* info) { return fstatat(AT_FDCWD, p, info, AT_SYMLINK_NOFOLLOW); });
    expectSameFile(statWith([p](struct stat* info) { return stat(p, info); }), followed,
                   std::string("stat ") + name);
    expectSameFile(statWith([p](struct stat* info) { return lstat(p, info); }), link,
                   std::string("lstat ") + name);

    int fd = open(p, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    expectSameFile(statWith([fd](struct stat* info) { return fstat(fd, info); }), followed,
                   std::string("fstat ") + name);
    close(fd);
  }
}

TEST_F(OldGlibcBindings, CoreTellsFilesFromFoldersAndLinks) {
  // fileExists follows links (stat); isDir does not (lstat).
  struct Case {
    const char* name;
    int fileExists;
    int isDir;
  };
  const Case cases[] = {
      {"file", 1, 0},           {"folder", 0, 1},  {"link-to-file", 1, 0},
      {"link-to-folder", 0, 0}, {"missing", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / c.name;
    EXPECT_EQ(fileExists(path.c_str()), c.fileExists) << c.name;
    EXPECT_EQ(isDir(path.c_str()), c.isDir) << c.name;
  }
}

TEST_F(OldGlibcBindings, ZipReaderOpensAJarButNoFolder) {
  // The reader takes the archive's size from fstat.
  writeZip(dir_ / "kestorin.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"}});
  ZipReader jar;
  ASSERT_TRUE(jar.open((dir_ / "kestorin.jar").c_str()));
  EXPECT_EQ(jar.entryCount(), 1u);
  ZipReader folder;
  EXPECT_FALSE(folder.open((dir_ / "folder").c_str()));
}

TEST(OldGlibcDladdr, NamesTheProgramHoldingTheCore) {
  // Outside a library, the loader names the main program.
  char* named = getPathToLoadedLibrary();
  ASSERT_NE(named, nullptr);
  char* real = realpath(named, nullptr);
  char* self = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(real, nullptr) << named;
  ASSERT_NE(self, nullptr);
  EXPECT_STREQ(real, self);
  free(self);
  free(real);
  free(named);
}

}  // namespace
