#include "bootstrap/bootcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bootstrap/argfile.h"
#include "bootstrap/bootcache_nix.h"
#include "bootstrap/exec.h"
#include "bootstrap/zipfile.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/build_id.h"
#include "lifecycle/files.h"
#include "lifecycle/onLoad.h"
#include "support/reference_md5.h"
#include "support/reference_readers.h"
#include "support/references.h"
#include "support/test_support.h"
#include "transform/boot_cp_emu.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Strings = std::vector<std::string>;

TEST(IgnoredProperty, PrefixTable) {
  struct Case {
    const char* name;
    int ignored;
  };
  const Case cases[] = {
      {"vorna.log.file", 1},     {"vorna.log.file.x", 1},    {"vorna.log", 0},
      {"vorna.notification", 1}, {"vorna.notifications", 1}, {"vorna.bootcache.dir", 1},
      {"vorna.bootcache", 0},    {"idea.launcher.port", 1},  {"idea.launcher", 0},
      {"was.status.socket", 1},  {"was.status.socket2", 1},  {"java.class.path", 1},
      {"java.class.version", 0}, {"test.anything", 1},       {"test", 0},
      {"mytest.x", 0},           {"sun.boot.class.path", 1}, {"sun.boot.library.path", 1},
      {"sun.java.command", 1},   {"sun.arch.data.model", 0}, {"Test.x", 0},
      {"java.home", 0},          {"java.vm.name", 0},        {"", 0},
      {"vorna.skipcp", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(isIgnoredProperty(c.name), c.ignored) << c.name;
}

// A fake JVM with a chosen property list, a companion jar record and a
// launcher script standing in for "java.home"/bin/java.
class BootcacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAgentForTest();
    makeDirs(dir_ / "jdk/bin");
    makeDirs(dir_ / "cache");
    folder_ = dir_ / "cache/";
    folderFd_.reset(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folderFd_.get(), 0);
    writeZip(dir_ / "template.jar", {{"a/B.class", "class bytes"}});
    fake_.setProperty("java.home", dir_ / "jdk");
    fake_.setProperty("java.vm.name", "Fake VM");
    fake_.setProperty("user.dir", "/work dir");
    fake_.setProperty("java.class.path", "app.jar:lib.jar");
    fake_.setProperty("vorna.log.file", "/tmp/ignored.log");
    fake_.setProperty("custom", "a b'c\"d$e`f;g");
    info_.jarPath = const_cast<char*>(jarPath_.c_str());
    info_.libraryPath = const_cast<char*>("/lib/libkestorin64.so");
    info_.bootstrapJarPath = nullptr;
    info_.premainClass = const_cast<char*>("p.Premain");
    info_.implementationVersion = const_cast<char*>("3.1");
    info_.implementation = const_cast<char*>("Tamsel");
    info_.options = nullptr;
  }
  void TearDown() override {
    free(info_.bootstrapJarPath);
    resetAgentForTest();
  }

  // The launcher records its arguments (one file per run), then writes the
  // jar it was told to write and ends with `exitCode`; with a failing code
  // it leaves a partial jar behind, as a crashing generator would. It writes
  // as the Java side does, at the path into whatever file is there (a new
  // one gets 0666 less the umask), unless `write`, a shell command with the
  // jar's path in "$out" and the good jar in "$template", says otherwise.
  void installLauncher(int exitCode, double sleepSeconds = 0,
                       const std::string& write = "cat \"$template\" > \"$out\"") {
    std::string script =
        "#!/bin/sh\n"
        "printf '%s\\0' \"$0\" \"$@\" > '" +
        dir_.path() +
        "/args.'$$\n"
        "echo run >> '" +
        dir_.path() +
        "/runs'\n"
        "for a; do case \"$a\" in -Dvorna.tamsel.bootstrap_path=*) "
        "out=\"${a#-Dvorna.tamsel.bootstrap_path=}\";; -Dvorna.log.file=*) "
        "log=\"${a#-Dvorna.log.file=}\";; esac; done\n"
        // What the run finds at its log file's name as it starts.
        "stat -c '%F %a %u %s' \"$log\" > '" +
        dir_.path() +
        "/childlog' 2>&1\n"
        "sleep " +
        std::to_string(sleepSeconds) + "\n";
    if (exitCode == 0) {
      script += "template='" + (dir_ / "template.jar") + "'\n" + write + "\necho generated\n";
    } else {
      script += "printf 'PK partial' > \"$out\"\n";
    }
    script += "exit " + std::to_string(exitCode) + "\n";
    writeFile(dir_ / "jdk/bin/java", script);
    chmod((dir_ / "jdk/bin/java").c_str(), 0755);
  }

  int runs() const { return static_cast<int>(linesOf(readFile(dir_ / "runs")).size()); }

  Strings childArguments(int optionCount = 0, const char* const* options = nullptr) {
    PropertySnapshot properties;
    properties.read(fake_.env());
    TextList list;
    buildChildArguments(fake_.env(), &info_, "/c/kestorin-bootstrap-k.jar", properties, optionCount,
                        options, &list);
    return Strings(list.items(), list.items() + list.count());
  }

  std::string key(int optionCount = 0, const char* const* options = nullptr) {
    PropertySnapshot properties;
    properties.read(fake_.env());
    char out[kMD5TextSize];
    computeCacheKey(info_.implementationVersion, kestorin_build_id, properties, optionCount,
                    options, out);
    return out;
  }

  std::string expectedJar(const std::string& cacheKey) const {
    return folder_ + "kestorin-bootstrap-" + cacheKey + ".jar";
  }

  TempDir dir_;
  std::string folder_;
  Fd folderFd_;  // the folder, as the agent's own search hands it on
  std::string jarPath_ = "/opt/tool/kestorin.jar";
  FakeJvmti fake_;
  JarInfo info_{};
};

TEST_F(BootcacheTest, KeyDigestsEachPieceWithATerminator) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  const char* options[] = {"-Xint", "-XX:+UseG1GC"};
  std::string expected = std::string("3.1") + '\0' + kestorin_build_id + '\0';
  // List order; "java.class.path" and "vorna.log.file" are ignored.
  expected += std::string("java.home") + '\0' + (dir_ / "jdk") + '\0';
  expected += std::string("java.vm.name") + '\0' + "Fake VM" + '\0';
  expected += std::string("user.dir") + '\0' + "/work dir" + '\0';
  expected += std::string("custom") + '\0' + "a b'c\"d$e`f;g" + '\0';
  expected += std::string("-Xint") + '\0' + "-XX:+UseG1GC" + '\0';
  EXPECT_EQ(key(2, options), referenceMd5Hex(expected));
  EXPECT_EQ(fake_.liveAllocations(), 0u) << "every JVMTI buffer goes back";
}

TEST_F(BootcacheTest, WhatChangesTheKey) {
  std::string base = key();
  struct Case {
    const char* name;
    const char* value;  // null: remove the property
    bool changes;
  };
  const Case cases[] = {
      {"custom", "other", true},
      {"added", "x", true},
      {"java.vm.version", "1", true},
      {"vorna.skipcp", "false", true},
      {"custom", nullptr, true},
      {"vorna.log.file", "/elsewhere", false},
      {"vorna.bootcache.dir", "/b", false},
      {"vorna.notification", "n", false},
      {"java.class.path", "other.jar", false},
      {"test.x", "1", false},
      {"idea.launcher.port", "1", false},
      {"sun.boot.class.path", "/rt.jar", false},
      {"sun.java.command", "Main", false},
  };
  for (const Case& c : cases) {
    std::string saved = fake_.hasProperty(c.name) ? fake_.property(c.name) : std::string();
    bool had = fake_.hasProperty(c.name);
    if (c.value == nullptr) {
      fake_.removeProperty(c.name);
    } else {
      fake_.setProperty(c.name, c.value);
    }
    EXPECT_EQ(key() != base, c.changes) << c.name;
    if (had) {
      fake_.setProperty(c.name, saved);
    } else {
      fake_.removeProperty(c.name);
    }
    ASSERT_EQ(key(), base) << "restored after " << c.name;
  }
}

TEST_F(BootcacheTest, KeyPiecesCannotRunIntoEachOther) {
  FakeJvmti a;
  a.setProperty("ab", "c");
  FakeJvmti b;
  b.setProperty("a", "bc");
  PropertySnapshot pa;
  pa.read(a.env());
  PropertySnapshot pb;
  pb.read(b.env());
  char ka[kMD5TextSize];
  char kb[kMD5TextSize];
  computeCacheKey("", "x", pa, 0, nullptr, ka);
  computeCacheKey("", "x", pb, 0, nullptr, kb);
  EXPECT_STRNE(ka, kb);

  PropertySnapshot none;
  none.read(FakeJvmti().env());
  computeCacheKey("a", "bc", none, 0, nullptr, ka);
  computeCacheKey("ab", "c", none, 0, nullptr, kb);
  EXPECT_STRNE(ka, kb);
  const char* one[] = {"-Xab"};
  const char* two[] = {"-Xa", "b"};
  computeCacheKey("", "", none, 1, one, ka);
  computeCacheKey("", "", none, 2, two, kb);
  EXPECT_STRNE(ka, kb);
}

TEST_F(BootcacheTest, UnreadableListedPropertyIsLeftOutOfKeyAndCommand) {
  std::string base = key();
  Strings command = childArguments();
  fake_.setProperty("flaky", "v");
  fake_.propertyError("flaky", JVMTI_ERROR_INTERNAL);
  EXPECT_EQ(key(), base);
  EXPECT_EQ(childArguments(), command);
  EXPECT_EQ(fake_.liveAllocations(), 0u);
}

TEST_F(BootcacheTest, ChildArgumentList) {
  const char* options[] = {"-Xint", "-agentpath:/other.so"};
  struct Case {
    const char* skipcp;         // null: absent
    const char* bootClassPath;  // null: not available
    Strings tail;               // after the bootstrap path option
  };
  const Case cases[] = {
      {nullptr, nullptr, {"-cp", "app.jar:lib.jar", "-javaagent:/opt/tool/kestorin.jar"}},
      {"false", nullptr, {"-javaagent:/opt/tool/kestorin.jar"}},
      {"",
       "/rt.jar:/x.jar",
       {"-javaagent:/opt/tool/kestorin.jar", "-Xbootclasspath:/rt.jar:/x.jar"}},
  };
  for (const Case& c : cases) {
    if (c.skipcp != nullptr) fake_.setProperty("vorna.skipcp", c.skipcp);
    if (c.bootClassPath != nullptr) fake_.setProperty("sun.boot.class.path", c.bootClassPath);
    Strings expected = {dir_ / "jdk/bin/java", "-Xint", "-agentpath:/other.so",
                        "-Duser.dir=/work dir", "-Dcustom=a b'c\"d$e`f;g"};
    if (c.skipcp != nullptr) expected.push_back(std::string("-Dvorna.skipcp=") + c.skipcp);
    expected.push_back("-Dvorna.tamsel.bootstrap_run=true");
    expected.push_back("-Dvorna.tamsel.bootstrap_path=/c/kestorin-bootstrap-k.jar");
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back("-Dvorna.log.file=/c/kestorin-bootstrap-k.jar.log");
    expected.push_back("-Dvorna.log=trace");
    expected.push_back("-Dvorna.no.native.mess=true");
    expected.push_back("com.tovalinex.oskevra.Install");
    EXPECT_EQ(childArguments(2, options), expected) << (c.skipcp ? c.skipcp : "(no skipcp)");
    fake_.removeProperty("vorna.skipcp");
    fake_.removeProperty("sun.boot.class.path");
  }
  EXPECT_EQ(fake_.liveAllocations(), 0u);
}

TEST_F(BootcacheTest, FirstStartGeneratesSecondHitsTheCache) {
  installLauncher(0);
  const char* options[] = {"-Xint"};
  LogCapture log;
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 1, options);
  std::string k = key(1, options);
  ASSERT_NE(info_.bootstrapJarPath, nullptr);
  EXPECT_EQ(info_.bootstrapJarPath, expectedJar(k));
  EXPECT_TRUE(ZipReader().open(info_.bootstrapJarPath));
  EXPECT_EQ(runs(), 1);
  std::string text = log.text();
  EXPECT_NE(text.find("Checking bootcache for " + k), std::string::npos);
  EXPECT_NE(text.find("No cached bootstrap jar, generating new one..."), std::string::npos);
  EXPECT_NE(text.find("Kestorin-JVMTI [DEBUG] Process output: generated\n"), std::string::npos);

  // The launcher got exactly the argument list.
  FILE* list = popen(("ls " + dir_.path() + "/args.*").c_str(), "r");
  char name[4096];
  ASSERT_NE(fgets(name, sizeof(name), list), nullptr);
  pclose(list);
  name[strcspn(name, "\n")] = '\0';
  PropertySnapshot properties;
  properties.read(fake_.env());
  TextList expected;
  buildChildArguments(fake_.env(), &info_, info_.bootstrapJarPath, properties, 1, options,
                      &expected);
  EXPECT_EQ(referenceSplit(readFile(name)),
            Strings(expected.items(), expected.items() + expected.count()));

  free(info_.bootstrapJarPath);
  info_.bootstrapJarPath = nullptr;
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 1, options);
  EXPECT_EQ(info_.bootstrapJarPath, expectedJar(k));
  EXPECT_EQ(runs(), 1) << "a hit runs no child";
  EXPECT_NE(log.text().find("Bootstrap jar found from bootcache: " + expectedJar(k)),
            std::string::npos);
  EXPECT_EQ(fake_.liveAllocations(), 0u);
}

TEST_F(BootcacheTest, UnusableCachedJarIsReplaced) {
  installLauncher(0);
  writeFile(expectedJar(key()), "PK truncated download");
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(ZipReader().open(info_.bootstrapJarPath));
}

// A hit keeps the jar it checked open for emulation, which then reads the
// central directory no second time: emulation works from the kept jar even
// once the file is gone. The check after a bootstrap run keeps the run's jar
// the same way. A kept jar serves only its own path.
TEST_F(BootcacheTest, HitHandsTheCheckedJarToEmulation) {
  installLauncher(0);
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  ZipReader generated;
  EXPECT_TRUE(takeCheckedBootstrapJar(info_.bootstrapJarPath, &generated))
      << "the run's jar, checked after the run";

  free(info_.bootstrapJarPath);
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  ZipReader taken;
  EXPECT_FALSE(takeCheckedBootstrapJar((dir_ / "other.jar").c_str(), &taken));
  ZipEntry entry;
  EXPECT_FALSE(ZipWalk(taken).next(&entry)) << "left closed";
  EXPECT_FALSE(takeCheckedBootstrapJar(info_.bootstrapJarPath, &taken))
      << "dropped by the mismatch";

  free(info_.bootstrapJarPath);
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  ASSERT_EQ(unlink(info_.bootstrapJarPath), 0);
  bcp_emu_init(info_.bootstrapJarPath);
  jint length = 0;
  unsigned char* data = nullptr;
  bcp_emu_ClassFileLoadHook(fake_.env(), nullptr, nullptr, nullptr, "a/B", nullptr, &length, &data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), "class bytes");
  fake_.vmDeallocate(data);
  EXPECT_FALSE(takeCheckedBootstrapJar(info_.bootstrapJarPath, &taken)) << "taken once";
  EXPECT_EQ(runs(), 1);
}

TEST_F(BootcacheTest, ConcurrentStartsRunOneChild) {
  installLauncher(0, 0.3);
  for (int status : runTogether(4, [this] {
         getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
         ZipReader jar;
         return info_.bootstrapJarPath != nullptr && jar.open(info_.bootstrapJarPath) ? 0 : 1;
       })) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(runs(), 1);
}

// Runs `body` in a child process that SIGALRM ends after 20 s; its wait
// status. For calls that would wait without end when the agent is wrong.
int runWithin20Seconds(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    body();
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// The lock's wait has no bound: anyone who could open the lock file could
// hold every start up. So it is this user's alone, 0600, never opened
// through a link; another user's lock file is not used, and not waited for;
// one that others could have opened is replaced, so that a descriptor they
// hold on it locks nothing that counts.
TEST_F(BootcacheTest, LockFileIsPrivate) {
  installLauncher(0);
  const std::string lock = expectedJar(key()) + ".lock";
  const std::string target = dir_ / "target";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool used;
    bool anotherUser = false;
    bool held = false;  // someone holds the lock through the file planted
  };
  const Case cases[] = {
      {"nothing: a new lock file", [] {}, true},
      {"an older lock file, readable by everyone",
       [&] {
         writeFile(lock, "");
         chmod(lock.c_str(), 0644);
       },
       true},
      {"an older lock file, readable by everyone, which someone holds",
       [&] {
         writeFile(lock, "");
         chmod(lock.c_str(), 0644);
       },
       true, false, true},
      {"a symbolic link to nothing yet",
       [&] { ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0); }, false},
      {"another user's lock file, which someone holds",
       [&] {
         writeFile(lock, "");
         chmod(lock.c_str(), 0644);
         giveAway(lock);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    unlink(lock.c_str());
    c.plant();
    // Held through a description of its own, as another process would.
    Fd holder(open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (c.anotherUser || c.held) {
      ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
    int status = runWithin20Seconds([this] {
      getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    if (c.used) {
      EXPECT_TRUE(isRegularFile(lock));
      EXPECT_EQ(modeOf(lock), 0600u);
      EXPECT_EQ(ownerOf(lock), geteuid());
    } else {
      EXPECT_TRUE(isSymlink(lock) || ownerOf(lock) == kOtherUser) << "left as it was";
      EXPECT_TRUE(isSymlink(lock) || modeOf(lock) == 0644u) << "left as it was";
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
  }
  EXPECT_EQ(runs(), 1) << "generated once, then found";
}

// The bootstrap run's own log holds, at trace level, every system property
// it was given. It is made new, empty and 0600 before the run starts, so
// the run writes into a file of this user's alone; whatever stood at its
// name is removed, never followed or reused.
TEST_F(BootcacheTest, ChildLogIsMadePrivateAndEmptyBeforeTheChildStarts) {
  installLauncher(0);
  const std::string jar = expectedJar(key());
  const std::string log = jar + ".log";
  const std::string target = dir_ / "target";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool anotherUser = false;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"the log of an earlier run, readable by everyone",
       [&] {
         writeFile(log, "earlier run, -Dpassword=secret\n");
         chmod(log.c_str(), 0644);
       }},
      {"a symbolic link to a file of ours",
       [&] { ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0); }},
      {"another user's file, writable by everyone",
       [&] {
         writeFile(log, "theirs\n");
         chmod(log.c_str(), 0666);
         giveAway(log);
       },
       true},
  };
  const std::string expected = "regular empty file 600 " + std::to_string(geteuid()) + " 0\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    unlink(jar.c_str());
    unlink(log.c_str());
    writeFile(target, "keep me\n");
    c.plant();
    getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
    free(info_.bootstrapJarPath);
    info_.bootstrapJarPath = nullptr;
    EXPECT_EQ(readFile(dir_ / "childlog"), expected);
    EXPECT_EQ(readFile(target), "keep me\n");
  }
}

// Where the JVM reads VM options files of its own (JDK 9 and later), the
// run's options go through one, which the JVM reads itself: a launcher that
// starts itself again cannot put them on its command line, which every
// local user can read while the run lasts. Only the class path and the
// options the launcher acts on stay there. The run reaches the file through
// a descriptor it gets at a number of its own; the name is gone from the
// folder before the run starts. The log still shows the whole command.
// JDK 8, and a JVM that names no version, keep the command line as it is.
TEST_F(BootcacheTest, OptionsGoThroughAVmOptionsFileWhereTheJvmReadsThem) {
  // The launcher records its arguments, the file named by its
  // -XX:VMOptionsFile argument and what the folder holds while it runs.
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\0' \"$0\" \"$@\" > '" +
      dir_.path() +
      "/argv'\n"
      "for a; do case \"$a\" in -XX:VMOptionsFile=*) cat \"${a#-XX:VMOptionsFile=}\" > '" +
      dir_.path() +
      "/optsfile';; esac; done\n"
      "ls -a '" +
      folder_ + "' > '" + dir_.path() + "/listing'\n";
  writeFile(dir_ / "jdk/bin/java", script);
  chmod((dir_ / "jdk/bin/java").c_str(), 0755);
  fake_.setProperty("custom", "a b'c\"d\\e#f@g \xc3\xa9\nnext");
  const char* options[] = {"-Xint", "-Xss4m"};
  struct Case {
    const char* version;  // null: the JVM names none
    bool optionsFile;
  };
  const Case cases[] = {{"17", true}, {"9", true}, {"1.8", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version == nullptr ? "(none)" : c.version);
    fake_.removeProperty("java.vm.specification.version");
    if (c.version != nullptr) fake_.setProperty("java.vm.specification.version", c.version);
    unlink((dir_ / "optsfile").c_str());
    LogCapture log;
    getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 2, options);
    PropertySnapshot properties;
    properties.read(fake_.env());
    TextList expected;
    buildChildArguments(fake_.env(), &info_, info_.bootstrapJarPath, properties, 2, options,
                        &expected);
    const Strings whole(expected.items(), expected.items() + expected.count());
    Strings argv = referenceSplit(readFile(dir_ / "argv"));
    HeapPtr<char> shown(joinForShell(expected.count(), expected.items()));
    const Strings lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Kestorin-JVMTI [DEBUG] Executing command: " + std::string(shown.get())),
              lines.end())
        << log.text();
    if (c.optionsFile) {
      ASSERT_EQ(argv.size(), 6u) << ::testing::PrintToString(argv);
      EXPECT_EQ(argv[0], whole.front());
      EXPECT_EQ(argv[1], "-Xss4m");
      EXPECT_EQ(argv[2], "-cp");
      EXPECT_EQ(argv[3], "app.jar:lib.jar");
      EXPECT_EQ(argv[4].rfind("-XX:VMOptionsFile=/proc/self/fd/", 0), 0u) << argv[4];
      EXPECT_EQ(argv[5], whole.back());
      std::string file;
      for (size_t i = 1; i + 1 < whole.size(); i++) {
        if (whole[i] == "-Xss4m") continue;
        if (whole[i] == "-cp") {
          i++;
          continue;
        }
        HeapPtr<char> line(quoteForOptionsFile(whole[i].c_str()));
        file += line.get();
      }
      EXPECT_EQ(readFile(dir_ / "optsfile"), file);
      EXPECT_NE(file.find("-Dcustom="), std::string::npos);
      EXPECT_NE(file.find("'-Xint'"), std::string::npos);
    } else {
      EXPECT_EQ(argv, whole);
    }
    EXPECT_EQ(readFile(dir_ / "listing").find(".args"), std::string::npos)
        << "the name is gone before the run starts";
    free(info_.bootstrapJarPath);
    info_.bootstrapJarPath = nullptr;
  }
  EXPECT_EQ(fake_.liveAllocations(), 0u);
}

// A VM options file this JVM was started with cannot be named from the
// run's own: its options go into the run's file in its place, as the JVM
// reads them. The log and the cache key keep the option as it was given.
// One that cannot be read starts no run.
TEST_F(BootcacheTest, OwnVmOptionsFileIsReadIntoTheRunsFile) {
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s\\0' \"$0\" \"$@\" > '" +
      dir_.path() +
      "/argv'\n"
      "for a; do case \"$a\" in -XX:VMOptionsFile=*) cat \"${a#-XX:VMOptionsFile=}\" > '" +
      dir_.path() + "/optsfile';; esac; done\n";
  writeFile(dir_ / "jdk/bin/java", script);
  chmod((dir_ / "jdk/bin/java").c_str(), 0755);
  fake_.setProperty("java.vm.specification.version", "17");
  writeFile(dir_ / "own.opts", "-Xint '-Dfrom.file=a b'\n");
  const std::string own = "-XX:VMOptionsFile=" + (dir_ / "own.opts");
  const char* options[] = {own.c_str()};
  {
    LogCapture log;
    getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 1, options);
    EXPECT_NE(log.text().find("'" + own + "'"), std::string::npos) << log.text();
    const std::string argv = readFile(dir_ / "argv");
    EXPECT_EQ(argv.find("own.opts"), std::string::npos) << argv;
    const std::string file = readFile(dir_ / "optsfile");
    EXPECT_EQ(file.find("'-Xint'\n'-Dfrom.file=a b'\n"), 0u) << file;
    EXPECT_EQ(file.find("own.opts"), std::string::npos) << file;
    free(info_.bootstrapJarPath);
    info_.bootstrapJarPath = nullptr;
  }
  unlink((dir_ / "argv").c_str());
  unlink((dir_ / "own.opts").c_str());
  resetAgentForTest();
  fake_.setProperty("java.vm.specification.version", "17");
  CaptureStderr();
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 1, options);
  EXPECT_EQ(GetCapturedStderr(), "Kestorin-JVMTI [ERROR] Unable to read VM options file " +
                                     (dir_ / "own.opts") + ": No such file or directory\n");
  EXPECT_NE(access((dir_ / "argv").c_str(), F_OK), 0) << "the launcher ran";
}

// An options file that cannot be made (here a folder stands at its name)
// starts no run: its values would
// otherwise go on the command line it exists to keep them off. No jar is
// left for the load to take, so it ends as when the jar cannot be made.
TEST_F(BootcacheTest, OptionsFileThatCannotBeWrittenStartsNoRun) {
  writeFile(dir_ / "jdk/bin/java",
            "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + dir_.path() + "/argv'\n");
  chmod((dir_ / "jdk/bin/java").c_str(), 0755);
  fake_.setProperty("java.vm.specification.version", "17");
  const std::string jar = expectedJar(key());
  const std::string args = jar + ".args";
  makeDirs(args + "/in-the-way");
  LogCapture log;
  CaptureStderr();
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  EXPECT_EQ(GetCapturedStderr(),
            "Kestorin-JVMTI [ERROR] Unable to write argument file " + args + ": File exists\n");
  EXPECT_STREQ(info_.bootstrapJarPath, jar.c_str());
  EXPECT_NE(access((dir_ / "argv").c_str(), F_OK), 0) << "the launcher ran";
  EXPECT_NE(access(jar.c_str(), F_OK), 0) << "a jar was left for the load";
}

// A cached jar is used only when it is a regular file of the folder itself:
// a link could hand the boot class loader classes from anywhere, and a FIFO
// would hold the start up. Either is removed and the jar generated anew.
TEST_F(BootcacheTest, CachedJarMustBeARegularFileOfTheFolder) {
  installLauncher(0);
  const std::string jar = expectedJar(key());
  const std::string elsewhere = dir_ / "elsewhere.jar";
  writeZip(elsewhere, {{"a/B.class", "planted bytes"}});
  const std::string planted = readFile(elsewhere);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a symbolic link to a good jar",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), jar.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(jar.c_str(), 0600), 0); }},
  };
  int expectedRuns = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(jar.c_str());
    c.plant();
    int status = runWithin20Seconds([this] {
      getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(runs(), ++expectedRuns) << "not a cache hit";
    ASSERT_TRUE(isRegularFile(jar));
    EXPECT_EQ(readFile(jar), readFile(dir_ / "template.jar"));
    EXPECT_EQ(readFile(elsewhere), planted);
  }
}

// The agent's ERROR lines in `log`, without their prefix.
Strings errorLines(const std::string& log) {
  const std::string prefix = "Kestorin-JVMTI [ERROR] ";
  Strings errors;
  for (const std::string& line : linesOf(log)) {
    if (line.rfind(prefix, 0) == 0) errors.push_back(line.substr(prefix.size()));
  }
  return errors;
}

// The folder's permissions protect names, not the content of a file that is
// already there: a cached jar is used only when it is this user's and group
// and others cannot write it, else named in an ERROR line, removed (the
// name: a hard link's other names stay) and generated anew. An empty
// directory at its name is removed too.
TEST_F(BootcacheTest, CachedJarMustBeTheUsersOwnAndClosedToOthers) {
  installLauncher(0);
  const std::string jar = expectedJar(key());
  const std::string theirs = dir_ / "theirs/evil.jar";
  makeDirs(dir_ / "theirs");
  const std::string good = readFile(dir_ / "template.jar");
  const std::string refused = "Not using bootstrap jar " + jar + ": ";
  const std::string owned = refused + "owned by uid " + std::to_string(kOtherUser) + ", not uid " +
                            std::to_string(geteuid());
  auto ourJar = [&](mode_t mode) {
    return [&, mode] {
      writeFile(jar, good);
      ASSERT_EQ(chmod(jar.c_str(), mode), 0);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool hit;
    Strings errors;
    bool anotherUser = false;
  };
  const Case cases[] = {
      {"ours, 0644", ourJar(0644), true, {}},
      {"ours, 0600", ourJar(0600), true, {}},
      {"ours, writable by group",
       ourJar(0664),
       false,
       {refused + "writable by group or others (mode 0664)"}},
      {"ours, writable by others",
       ourJar(0606),
       false,
       {refused + "writable by group or others (mode 0606)"}},
      {"ours, writable by everyone, sticky",
       ourJar(01666),
       false,
       {refused + "writable by group or others (mode 1666)"}},
      {"another user's, 0644",
       [&] {
         ourJar(0644)();
         giveAway(jar);
       },
       false,
       {owned},
       true},
      {"a hard link to another user's file",
       [&] {
         writeFile(theirs, good);
         ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
         giveAway(theirs);
         ASSERT_EQ(link(theirs.c_str(), jar.c_str()), 0);
       },
       false,
       {owned},
       true},
      {"an empty directory", [&] { ASSERT_EQ(mkdir(jar.c_str(), 0755), 0); }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    unlink(jar.c_str());
    unlink(theirs.c_str());
    c.plant();
    int before = access((dir_ / "runs").c_str(), F_OK) == 0 ? runs() : 0;
    LogCapture log;
    getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
    EXPECT_EQ(info_.bootstrapJarPath, jar);
    free(info_.bootstrapJarPath);
    info_.bootstrapJarPath = nullptr;
    EXPECT_EQ(errorLines(log.text()), c.errors);
    EXPECT_EQ(runs(), before + (c.hit ? 0 : 1));
    ASSERT_TRUE(isRegularFile(jar));
    EXPECT_EQ(readFile(jar), good);
    EXPECT_EQ(ownerOf(jar), geteuid());
    if (!c.hit) {
      EXPECT_EQ(modeOf(jar), 0600u) << "made by the agent for the run";
    }
    if (c.anotherUser && access(theirs.c_str(), F_OK) == 0) {
      EXPECT_EQ(readFile(theirs), good) << "their file stays as it was";
      EXPECT_EQ(ownerOf(theirs), kOtherUser);
    }
  }
}

// A directory with something in it at the jar's name is the user's to look
// at: it stays, an ERROR line names it, and no child runs (it could not
// write the jar); the path is stored, and no jar is kept for emulation.
TEST_F(BootcacheTest, DirectoryThatIsNotEmptyAtTheJarsNameIsNamedAndLeft) {
  installLauncher(0);
  const std::string jar = expectedJar(key());
  makeDirs(jar);
  writeFile(jar + "/inside", "keep me\n");
  LogCapture log;
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  EXPECT_EQ(info_.bootstrapJarPath, jar);
  EXPECT_EQ(errorLines(log.text()), Strings{"Not using bootstrap jar " + jar +
                                            ": a directory that is not empty stands at its name"});
  EXPECT_NE(access((dir_ / "runs").c_str(), F_OK), 0) << "no child ran";
  EXPECT_EQ(readFile(jar + "/inside"), "keep me\n");
  ZipReader taken;
  EXPECT_FALSE(takeCheckedBootstrapJar(jar.c_str(), &taken));
}

// Restores the process's umask on scope exit.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : saved_(umask(mask)) {}
  ~UmaskFor() { umask(saved_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t saved_;
};

// The run writes into a file the agent made 0600 before it started, so
// under any umask no one else could ever open the jar for writing (a
// descriptor opened for a moment stays valid after any chmod). After the
// run the jar is checked again: one the run put in place of that file with
// the umask's mode, or another user's, is refused and removed, and so is an
// empty one; the load then has no jar.
TEST_F(BootcacheTest, JarOfTheRunIsPrivateWhateverTheUmaskAndCheckedAgain) {
  const std::string jar = expectedJar(key());
  const std::string replace = "cat \"$template\" > \"$out.new\" && ";
  struct Case {
    const char* what;
    mode_t mask;
    std::string write;
    bool kept;
    Strings errors;
    bool anotherUser = false;
  };
  const std::string refused = "Not using bootstrap jar " + jar + ": ";
  const Case cases[] = {
      {"written in place, umask 000", 0, "cat \"$template\" > \"$out\"", true, {}},
      {"written in place, umask 002", 002, "cat \"$template\" > \"$out\"", true, {}},
      {"put in place of the agent's file, umask 002",
       002,
       replace + "mv \"$out.new\" \"$out\"",
       false,
       {refused + "writable by group or others (mode 0664)"}},
      {"put in place of the agent's file, umask 022",
       022,
       replace + "mv \"$out.new\" \"$out\"",
       true,
       {}},
      {"another user's put in place of the agent's file",
       022,
       replace + "chown " + std::to_string(kOtherUser) +
           " \"$out.new\" && mv \"$out.new\" \"$out\"",
       false,
       {refused + "owned by uid " + std::to_string(kOtherUser) + ", not uid " +
        std::to_string(geteuid())},
       true},
      {"nothing written", 022, ":", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.anotherUser && cannotGiveFilesAway(c.what)) continue;
    installLauncher(0, 0, c.write);
    unlink(jar.c_str());
    LogCapture log;
    {
      UmaskFor mask(c.mask);
      getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
    }
    EXPECT_EQ(info_.bootstrapJarPath, jar);
    free(info_.bootstrapJarPath);
    info_.bootstrapJarPath = nullptr;
    EXPECT_EQ(errorLines(log.text()), c.errors);
    ZipReader taken;
    EXPECT_EQ(takeCheckedBootstrapJar(jar.c_str(), &taken), c.kept);
    if (c.kept) {
      EXPECT_TRUE(isRegularFile(jar));
      EXPECT_EQ(modeOf(jar) & 022, 0u) << std::oct << modeOf(jar);
      if (c.write.find("mv") == std::string::npos) {
        EXPECT_EQ(modeOf(jar), 0600u);
      }
    } else {
      EXPECT_NE(access(jar.c_str(), F_OK), 0) << "removed";
      EXPECT_NE(log.text().find("The bootstrap run left no usable jar at " + jar),
                std::string::npos);
    }
  }
}

// Whoever can write a folder above the bootstrap folder can rename it away
// and put a folder of their own in its place, with a jar of their own at
// the jar's name, once the run has written the jar. Emulation must still
// serve the checked folder's jar: it takes the jar checked after the run,
// or opens it relative to the checked folder, never by path.
TEST_F(BootcacheTest, FolderSwappedAfterTheRunStillServesTheCheckedFoldersJar) {
  const std::string moved = dir_ / "cache.moved";
  const std::string cache = dir_ / "cache";
  writeZip(dir_ / "evil.jar", {{"a/B.class", "evil bytes"}});
  installLauncher(0, 0,
                  "cat \"$template\" > \"$out\" && mv '" + cache + "' '" + moved + "' && mkdir '" +
                      cache + "' && cat '" + (dir_ / "evil.jar") + "' > \"$out\"");
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), folderFd_.get(), 0, nullptr);
  ASSERT_NE(info_.bootstrapJarPath, nullptr);
  ASSERT_EQ(readFile(info_.bootstrapJarPath), readFile(dir_ / "evil.jar")) << "swapped by path";
  bcp_emu_init(info_.bootstrapJarPath);
  jint length = 0;
  unsigned char* data = nullptr;
  bcp_emu_ClassFileLoadHook(fake_.env(), nullptr, nullptr, nullptr, "a/B", nullptr, &length, &data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), "class bytes");
  fake_.vmDeallocate(data);
}

// Without a jar handed over, emulation opens the jar by its name in the
// folder the bootstrap folder search checked and kept open.
TEST_F(BootcacheTest, EmulationOpensTheJarInTheCheckedFolder) {
  const std::string chosen = dir_ / "chosen";
  fake_.setProperty("vorna.bootcache.dir", chosen);
  const char* folder = getBootstrapFolder(fake_.env());
  ASSERT_EQ(std::string(folder), chosen + "/");
  const std::string jar = chosen + "/kestorin-bootstrap-k.jar";
  writeZip(jar, {{"a/B.class", "class bytes"}});
  ASSERT_EQ(rename(chosen.c_str(), (dir_ / "chosen.moved").c_str()), 0);
  makeDirs(chosen);
  writeZip(jar, {{"a/B.class", "evil bytes"}});
  bcp_emu_init(jar.c_str());
  jint length = 0;
  unsigned char* data = nullptr;
  bcp_emu_ClassFileLoadHook(fake_.env(), nullptr, nullptr, nullptr, "a/B", nullptr, &length, &data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(length)), "class bytes");
  fake_.vmDeallocate(data);
}

}  // namespace
