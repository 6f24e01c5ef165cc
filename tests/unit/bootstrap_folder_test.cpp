#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "bootstrap/bootcache_nix.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/onLoad.h"
#include "support/test_support.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The process environment and user database as the test sets them.
std::map<std::string, std::string> environment;
std::string userHome;

const char* testGetEnv(const char* name) {
  auto found = environment.find(name);
  return found == environment.end() ? nullptr : found->second.c_str();
}
const char* testUserHome() {
  return userHome.empty() ? nullptr : userHome.c_str();
}
const FolderSources kSources = {testGetEnv, testUserHome};

class BootstrapFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    environment.clear();
    userHome.clear();
  }

  std::string choose() {
    Fd descriptor;
    char* folder = chooseBootstrapFolder(jvmti_.env(), kSources, &descriptor);
    std::string result = folder;
    free(folder);
    EXPECT_EQ(jvmti_.liveAllocations(), 0u) << "property values must be released";
    return result;
  }

  FakeJvmti jvmti_;
  TempDir dir_;
  // A path that can never be created: its parent is a regular file.
  std::string impossible_ = dir_ / "file/sub";
  void makeImpossible() { writeFile(dir_ / "file", "x"); }
};

TEST_F(BootstrapFolderTest, SourcesInOrderOfPrecedence) {
  makeImpossible();
  makeDirs(dir_ / "home");
  makeDirs(dir_ / "dbhome");
  struct Case {
    const char* what;
    std::string bootcacheDir;  // "" = property absent
    std::string baseProperty;
    std::string baseEnvironment;
    std::string home;
    std::string expected;
  };
  const Case cases[] = {
      {"explicit folder, created with its ancestors", dir_ / "x/y/z", dir_ / "b1", "", "",
       dir_ / "x/y/z/"},
      {"explicit folder with a trailing slash", dir_ / "t/", "", "", dir_ / "home", dir_ / "t/"},
      {"unusable explicit folder falls through silently", impossible_, dir_ / "b2", "", "",
       dir_ / "b2/bootcache/"},
      {"vorna.base wins over VORNA_BASE", "", dir_ / "b3", dir_ / "e3", "", dir_ / "b3/bootcache/"},
      {"VORNA_BASE", "", "", dir_ / "e4", dir_ / "home", dir_ / "e4/bootcache/"},
      {"base with a trailing slash", "", dir_ / "b5/", "", "", dir_ / "b5/bootcache/"},
      {"HOME", "", "", "", dir_ / "home", dir_ / "home/.kestorin/bootcache/"},
      {"HOME not a folder: user database", "", "", "", dir_ / "missing",
       dir_ / "dbhome/.kestorin/bootcache/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    jvmti_.removeProperty("vorna.bootcache.dir");
    jvmti_.removeProperty("vorna.base");
    if (!c.bootcacheDir.empty()) jvmti_.setProperty("vorna.bootcache.dir", c.bootcacheDir);
    if (!c.baseProperty.empty()) jvmti_.setProperty("vorna.base", c.baseProperty);
    if (!c.baseEnvironment.empty()) environment["VORNA_BASE"] = c.baseEnvironment;
    if (!c.home.empty()) environment["HOME"] = c.home;
    userHome = dir_ / "dbhome";
    CaptureStderr();
    EXPECT_EQ(choose(), c.expected);
    EXPECT_EQ(GetCapturedStderr(), "") << "a successful choice logs nothing";
    std::string made = c.expected.substr(0, c.expected.size() - 1);
    EXPECT_TRUE(isDirWritable(made.c_str()));
  }
}

// Whoever else can write in the bootstrap folder can plant a bootstrap jar
// whose classes replace any class, or a link that has the JVM overwrite a
// file of the user's. So a folder is used only when it is a folder itself,
// this user's, and closed to group and others; one refused for its owner or
// mode is named in an ERROR line. "vorna.bootcache.dir" then passes it over
// (the FATAL stops of the other settings: fatal_stops_test.cpp).
TEST_F(BootstrapFolderTest, FolderOthersCouldWriteIsPassedOverWithItsReason) {
  const std::string folder = dir_ / "shared";
  const std::string fallback = dir_ / "base/bootcache/";
  const std::string notUsing = "Kestorin-JVMTI [ERROR] Not using bootstrap folder " + folder + ": ";
  struct Case {
    const char* what;
    std::function<void()> arrange;  // makes `folder`
    std::string err;                // the ERROR line of a folder passed over
    bool used;
    bool anotherUser = false;  // gives the folder away: root only
  };
  auto withMode = [&](mode_t mode) {
    return [&folder, mode] {
      makeDirs(folder);
      ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"0700", withMode(0700), "", true},
      {"0755", withMode(0755), "", true},
      {"0775: group may write", withMode(0775),
       notUsing + "writable by group or others (mode 0775)\n", false},
      {"0757: others may write", withMode(0757),
       notUsing + "writable by group or others (mode 0757)\n", false},
      {"0777", withMode(0777), notUsing + "writable by group or others (mode 0777)\n", false},
      {"1777: sticky, as /tmp", withMode(01777),
       notUsing + "writable by group or others (mode 1777)\n", false},
      {"owned by another user, closed to others",
       [&] {
         withMode(0755)();
         giveAway(folder);
       },
       notUsing + "owned by uid " + std::to_string(kOtherUser) + ", not uid " +
           std::to_string(geteuid()) + "\n",
       false, true},
      // A link is not a folder: passed over as before, without a word.
      {"a symbolic link to a folder of ours",
       [&] {
         makeDirs(dir_ / "real");
         chmod((dir_ / "real").c_str(), 0700);
         ASSERT_EQ(symlink((dir_ / "real").c_str(), folder.c_str()), 0);
       },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    std::filesystem::remove_all(folder);
    c.arrange();
    jvmti_.setProperty("vorna.bootcache.dir", folder);
    jvmti_.setProperty("vorna.base", dir_ / "base");
    CaptureStderr();
    std::string chosen = choose();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(chosen, c.used ? folder + "/" : fallback);
    EXPECT_EQ(err, c.err);
  }
}

// Whoever can write a folder above the bootstrap folder can rename it away
// and put their own in its place, and the bootstrap run and the JDK 8 boot
// class path name the folder's files by path. So every folder above it must
// be root's or the user's and closed to group and others unless sticky, and
// a link in a sticky folder others can write is followed only when it is
// the user's or that folder's owner's, as the kernel would. A refusal names
// the folder and why, and the folder counts as one that cannot be written.
TEST_F(BootstrapFolderTest, FolderBelowOneOthersCouldWriteIsPassedOverWithItsReason) {
  const std::string fallback = dir_ / "base/bootcache/";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string folder;  // vorna.bootcache.dir
    std::string err;     // after "Not using bootstrap folder FOLDER: "; "" when used
    bool anotherUser = false;
  };
  auto withMode = [](const std::string& path, mode_t mode) {
    makeDirs(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const std::string other = std::to_string(kOtherUser);
  const Case cases[] = {
      {"a group-writable folder above", [&] { withMode(dir_ / "gw", 0775); }, dir_ / "gw/bootcache",
       dir_ / "gw" + " above it is writable by group or others (mode 0775)"},
      {"a folder above that others may write, not sticky",
       [&] { withMode(dir_ / "ow/deeper", 0755), withMode(dir_ / "ow", 0777); },
       dir_ / "ow/deeper/bootcache",
       dir_ / "ow" + " above it is writable by group or others (mode 0777)"},
      {"a folder above of another user",
       [&] {
         withMode(dir_ / "theirs", 0755);
         giveAway(dir_ / "theirs");
       },
       dir_ / "theirs/bootcache", dir_ / "theirs" + " above it is owned by uid " + other, true},
      {"a sticky folder open to all, as /tmp", [&] { withMode(dir_ / "sticky", 01777); },
       dir_ / "sticky/bootcache", ""},
      {"another user's link in a sticky folder open to all",
       [&] {
         withMode(dir_ / "sticky2", 01777);
         withMode(dir_ / "target", 0755);
         ASSERT_EQ(symlink((dir_ / "target").c_str(), (dir_ / "sticky2/l").c_str()), 0);
         giveAway(dir_ / "sticky2/l");
       },
       dir_ / "sticky2/l/bootcache",
       "a link in " + dir_ / "sticky2" + ", a sticky folder others can write, owned by uid " +
           other,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    c.arrange();
    jvmti_.setProperty("vorna.bootcache.dir", c.folder);
    jvmti_.setProperty("vorna.base", dir_ / "base");
    CaptureStderr();
    std::string chosen = choose();
    std::string err = GetCapturedStderr();
    if (c.err.empty()) {
      EXPECT_EQ(chosen, c.folder + "/");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(chosen, fallback);
      EXPECT_EQ(err, "Kestorin-JVMTI [ERROR] Not using bootstrap folder " + c.folder + ": " +
                         c.err + "\n");
    }
  }
  EXPECT_FALSE(isDir((dir_ / "target/bootcache").c_str())) << "nothing made through the link";
}

// Home folders and bases often lead elsewhere through a link (a home on a
// data disk, a network mount): they are resolved first, and the folder is
// chosen where they lead. Only the bootstrap folder itself must not be a
// link (above).
TEST_F(BootstrapFolderTest, HomeOrBaseThatIsASymlinkToAFolderIsUsedWhereItLeads) {
  makeDirs(dir_ / "realhome");
  makeDirs(dir_ / "dbhome");
  makeDirs(dir_ / "realbase");
  ASSERT_EQ(symlink((dir_ / "realhome").c_str(), (dir_ / "linkhome").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "realhome").c_str(), (dir_ / "dblink").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "realbase").c_str(), (dir_ / "linkbase").c_str()), 0);
  struct Case {
    const char* what;
    std::string home;
    std::string databaseHome;
    std::string baseProperty;
    std::string baseEnvironment;
    std::string expected;
  };
  const Case cases[] = {
      {"HOME", dir_ / "linkhome", dir_ / "dbhome", "", "", dir_ / "realhome/.kestorin/bootcache/"},
      {"the user database's home", "", dir_ / "dblink", "", "",
       dir_ / "realhome/.kestorin/bootcache/"},
      {"vorna.base", "", "", dir_ / "linkbase", "", dir_ / "realbase/bootcache/"},
      {"VORNA_BASE", "", "", "", dir_ / "linkbase", dir_ / "realbase/bootcache/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    jvmti_.removeProperty("vorna.base");
    if (!c.home.empty()) environment["HOME"] = c.home;
    userHome = c.databaseHome;
    if (!c.baseProperty.empty()) jvmti_.setProperty("vorna.base", c.baseProperty);
    if (!c.baseEnvironment.empty()) environment["VORNA_BASE"] = c.baseEnvironment;
    CaptureStderr();
    EXPECT_EQ(choose(), c.expected);
    EXPECT_EQ(GetCapturedStderr(), "");
  }
}

// The bootstrap run and the JDK 8 boot class path name the jar and the
// run's log by path, so a folder whose path leaves no room below PATH_MAX
// for the longest name kept in it is refused up front, as one that cannot
// be written, with a line that says why; nothing is created for it.
TEST_F(BootstrapFolderTest, FolderPathWithNoRoomForItsFilesIsPassedOver) {
  const size_t longest = PATH_MAX - 2 - kLongestEntryName;
  const std::string fits = pathOfLength(dir_ / "fits", longest);
  const std::string tooLong = pathOfLength(dir_ / "long", longest + 1);
  jvmti_.setProperty("vorna.base", dir_ / "base");

  jvmti_.setProperty("vorna.bootcache.dir", fits);
  CaptureStderr();
  EXPECT_EQ(choose(), fits + "/");
  EXPECT_EQ(GetCapturedStderr(), "");
  // The longest name fits into a path the system takes.
  const std::string jar = fits + "/" + std::string(kLongestEntryName, 'j');
  writeFile(jar, "x");
  EXPECT_EQ(readFile(jar), "x");

  jvmti_.setProperty("vorna.bootcache.dir", tooLong);
  CaptureStderr();
  EXPECT_EQ(choose(), dir_ / "base/bootcache/");
  EXPECT_EQ(GetCapturedStderr(), "Kestorin-JVMTI [ERROR] Not using bootstrap folder " + tooLong +
                                     ": its path is too long for the files kept in it (" +
                                     std::to_string(longest + 1) + " bytes, at most " +
                                     std::to_string(longest) + ")\n");
  EXPECT_FALSE(isDir((dir_ / "long").c_str())) << "nothing is made for a refused folder";
}

TEST_F(BootstrapFolderTest, GetBootstrapFolderChoosesOnce) {
  resetAgentForTest();
  jvmti_.setProperty("vorna.bootcache.dir", dir_ / "first");
  const char* first = getBootstrapFolder(jvmti_.env());
  EXPECT_EQ(std::string(first), dir_ / "first/");
  jvmti_.setProperty("vorna.bootcache.dir", dir_ / "other");
  int calls = jvmti_.callCount("GetSystemProperty");
  EXPECT_EQ(getBootstrapFolder(jvmti_.env()), first);
  EXPECT_EQ(jvmti_.callCount("GetSystemProperty"), calls);
  resetAgentForTest();
}

TEST(MkSubDirs, CreatesMissingAncestorsAndReportsTheLastMkdir) {
  TempDir dir;
  std::string path = dir / "a/b/c";
  EXPECT_EQ(mkSubDirs(path.c_str()), 1);
  EXPECT_TRUE(isDir((dir / "a/b").c_str()));
  EXPECT_TRUE(isDir(path.c_str()));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777 & ~0755, 0u);
  EXPECT_EQ(mkSubDirs(path.c_str()), 0) << "already there";
  // An ancestor that is a symlink to a folder still lets the leaf be made.
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(mkSubDirs((dir / "link/b/d").c_str()), 1);
  EXPECT_TRUE(isDir((dir / "a/b/d").c_str()));
  EXPECT_FALSE(isDir((dir / "link").c_str()));
}

TEST(Issetugid, FalseForAnOrdinaryProcess) {
  EXPECT_EQ(issetugid(), 0);
}

}  // namespace
