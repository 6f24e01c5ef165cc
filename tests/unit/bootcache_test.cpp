#include "bootstrap/bootcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap/zipfile.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/build_id.h"
#include "lifecycle/onLoad.h"
#include "support/reference_md5.h"
#include "support/reference_readers.h"
#include "support/test_support.h"
#include "transform/boot_cp_emu.h"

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
  // it leaves a partial jar behind, as a crashing generator would.
  void installLauncher(int exitCode, double sleepSeconds = 0) {
    std::string script =
        "#!/bin/sh\n"
        "printf '%s\\0' \"$0\" \"$@\" > '" +
        dir_.path() +
        "/args.'$$\n"
        "echo run >> '" +
        dir_.path() +
        "/runs'\n"
        "for a; do case \"$a\" in -Dvorna.tamsel.bootstrap_path=*) "
        "out=\"${a#-Dvorna.tamsel.bootstrap_path=}\";; esac; done\n"
        "sleep " +
        std::to_string(sleepSeconds) + "\n";
    if (exitCode == 0) {
      script += "cp '" + (dir_ / "template.jar") + "' \"$out\"\necho generated\n";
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
  std::string jarPath_ = "/opt/tool/kestorin.jar";
  FakeJvmti fake_;
  JarInfo info_{};
};

TEST_F(BootcacheTest, KeyDigestsEachPieceWithATerminator) {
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
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 1, options);
  std::string k = key(1, options);
  ASSERT_NE(info_.bootstrapJarPath, nullptr);
  EXPECT_EQ(info_.bootstrapJarPath, expectedJar(k));
  EXPECT_TRUE(ZipReader().open(info_.bootstrapJarPath));
  EXPECT_EQ(runs(), 1);
  std::string text = log.text();
  EXPECT_NE(text.find("Checking bootcache for " + k), std::string::npos);
  EXPECT_NE(text.find("No cached bootstrap jar, generating new one..."), std::string::npos);
  EXPECT_NE(text.find("Process output:\ngenerated\n"), std::string::npos);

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
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 1, options);
  EXPECT_EQ(info_.bootstrapJarPath, expectedJar(k));
  EXPECT_EQ(runs(), 1) << "a hit runs no child";
  EXPECT_NE(log.text().find("Bootstrap jar found from bootcache: " + expectedJar(k)),
            std::string::npos);
  EXPECT_EQ(fake_.liveAllocations(), 0u);
}

TEST_F(BootcacheTest, UnusableCachedJarIsReplaced) {
  installLauncher(0);
  writeFile(expectedJar(key()), "PK truncated download");
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 0, nullptr);
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(ZipReader().open(info_.bootstrapJarPath));
}

// A hit keeps the jar it checked open for emulation, which then reads the
// central directory no second time: emulation works from the kept jar even
// once the file is gone. Only a hit keeps one, and only for its own path.
TEST_F(BootcacheTest, HitHandsTheCheckedJarToEmulation) {
  installLauncher(0);
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 0, nullptr);
  ZipReader taken;
  EXPECT_FALSE(takeCheckedBootstrapJar(info_.bootstrapJarPath, &taken)) << "a miss keeps none";

  free(info_.bootstrapJarPath);
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 0, nullptr);
  EXPECT_FALSE(takeCheckedBootstrapJar((dir_ / "other.jar").c_str(), &taken));
  ZipEntry entry;
  EXPECT_FALSE(ZipWalk(taken).next(&entry)) << "left closed";
  EXPECT_FALSE(takeCheckedBootstrapJar(info_.bootstrapJarPath, &taken))
      << "dropped by the mismatch";

  free(info_.bootstrapJarPath);
  getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 0, nullptr);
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
  constexpr int kStarts = 4;
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(gate[1]);
      char byte;
      // Every start waits at the gate until all exist.
      while (read(gate[0], &byte, 1) > 0) {
      }
      getBootstrapJarPathIn(fake_.env(), &info_, folder_.c_str(), 0, nullptr);
      ZipReader jar;
      _exit(info_.bootstrapJarPath != nullptr && jar.open(info_.bootstrapJarPath) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(runs(), 1);
}

}  // namespace
