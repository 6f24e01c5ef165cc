// Tamsel companion jars in real JVMs: the bootstrap run and its child JVM,
// the bootstrap jar cache and its key, and the bootstrap jar in front of the
// boot class path: "sun.boot.class.path" patched where the JVM publishes it
// at load time (JDK 8), boot class path emulation on later JDKs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_paths.h"
#include "tamsel_paths.h"
#include "tamsel_scenario.h"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

constexpr const char kInstallMain[] = "com.tovalinex.oskevra.Install";
constexpr const char kRecordProperty[] = "-Dkestorin.test.tamsel.record=";
constexpr const char kEntriesProperty[] = "-Dkestorin.test.tamsel.entries=";
constexpr const char kExitProperty[] = "-Dkestorin.test.tamsel.exit=";

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool anyStartsWith(const Strings& list, const std::string& prefix) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return item.rfind(prefix, 0) == 0; });
}

class TamselTest : public OnEachJdk {};

// Whether `jdk`'s JVM reads VM options files of its own (JDK 9 and later),
// so the bootstrap run gets its options through one.
bool readsOptionsFiles(const Jdk& jdk) {
  return featureVersion(jdk) >= 9;
}

// The bootstrap run's command line as every local user could read it: only
// the launcher, the class path, the VM options file (through a descriptor)
// and the main class where the JVM reads VM options files. Its "-D" options
// are checked through what the JVM got (childOptions).
void expectCommandLineShowsNoOption(const Jdk& jdk, const Strings& commandLine,
                                    const std::string& launcher) {
  if (!readsOptionsFiles(jdk)) return;
  ASSERT_EQ(commandLine.size(), 5u) << ::testing::PrintToString(commandLine);
  EXPECT_EQ(commandLine[0], launcher);
  EXPECT_EQ(commandLine[1], "-cp");
  EXPECT_EQ(commandLine[2], paths::kAppJar);
  EXPECT_EQ(commandLine[3].rfind("-XX:VMOptionsFile=/proc/self/fd/", 0), 0u) << commandLine[3];
  EXPECT_EQ(commandLine[4], kInstallMain);
}

// No options file is left in the bootstrap folder.
void expectNoOptionsFile(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".args"), std::string::npos) << name;
  }
}

// The log lines of the two ways a bootstrap jar goes in front of the boot
// class path: the property patched at load (JDK 8), or emulation.
void expectBootClassPathLines(const Jdk& jdk, const Strings& log, const std::string& jar) {
  const std::string emulation = agentLine(
      "DEBUG", "sun.boot.class.path not available yet, turning on boot class path emulation");
  if (patchesBootClassPath(jdk)) {
    EXPECT_TRUE(contains(log, agentLine("DEBUG", "Patching sun.boot.class.path ...")));
    EXPECT_TRUE(contains(log, agentLine("DEBUG", "Prepended " + jar + " to sun.boot.class.path")));
    EXPECT_FALSE(contains(log, emulation));
  } else {
    EXPECT_TRUE(contains(log, emulation));
    EXPECT_FALSE(anyStartsWith(log, agentLine("DEBUG", "Patching")));
  }
}

TEST_P(TamselTest, FirstStartRunsTheChildAndTheSecondUsesTheCache) {
  TamselScenario s(GetParam());
  JvmResult first = s.run(s.jvm());
  ASSERT_TRUE(first.exitedWith(0)) << first.summary();
  EXPECT_TRUE(contains(first.outLines(), "greeting=original")) << first.summary();
  Strings log = s.logLines();
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "No cached bootstrap jar, generating new one...")));
  EXPECT_TRUE(anyStartsWith(log, agentLine("DEBUG", "Executing command: '")));
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Agent initialization completed.")));

  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  const std::string& jar = jars[0];
  expectBootClassPathLines(GetParam(), log, jar);
  // The boot class path this JVM started with, which the child gets as it
  // was. Where the JVM publishes it at load, the bootstrap jar is put in
  // front, and the JVM appends the companion jar the agent adds to the boot
  // loader's search.
  std::string bootClassPath = s.premainProperty("sun.boot.class.path");
  const bool patched = patchesBootClassPath(GetParam());
  if (patched) {
    const std::string appended = ":" + s.jar();
    ASSERT_EQ(bootClassPath.rfind(jar + ":", 0), 0u) << bootClassPath;
    ASSERT_GE(bootClassPath.size(), jar.size() + 1 + appended.size()) << bootClassPath;
    ASSERT_EQ(bootClassPath.substr(bootClassPath.size() - appended.size()), appended)
        << bootClassPath;
    bootClassPath = bootClassPath.substr(jar.size() + 1,
                                         bootClassPath.size() - jar.size() - 1 - appended.size());
  } else {
    EXPECT_EQ(bootClassPath, "null");
  }
  std::vector<Strings> commands = s.childCommands();
  ASSERT_EQ(commands.size(), 1u);
  const Strings& commandLine = commands[0];
  // What the child JVM got, its VM options file read: its options
  // in order, but not the class path and the main class.
  std::vector<Strings> optionLists = s.childOptions();
  ASSERT_EQ(optionLists.size(), 1u);
  const Strings& child = optionLists[0];
  ASSERT_GE(child.size(), 9u) << ::testing::PrintToString(child);

  // The launcher of this very JDK's java.home (in its own userland, for a
  // chrooted one; under JDK 8's jre/), then the kept launcher options.
  const std::string home = javaHome(GetParam());
  const std::string launcher = home + "/bin/java";
  EXPECT_EQ(s.premainProperty("java.home"), home);
  ASSERT_FALSE(commandLine.empty());
  EXPECT_EQ(commandLine[0], launcher);
  expectCommandLineShowsNoOption(GetParam(), commandLine, launcher);
  EXPECT_EQ(child[0], "-Xcheck:jni");
  EXPECT_EQ(child[1], "-Xverify:all");
  EXPECT_FALSE(anyStartsWith(child, "-agentpath:")) << "the child must not load the agent";
  // "-D" options: the scenario's own are passed on, ignored and JVM-owned ones not.
  EXPECT_TRUE(has(child, "-Dkestorin.test.record=" + s.path("transform.record")));
  EXPECT_TRUE(has(child, kRecordProperty + s.path("record")));
  EXPECT_FALSE(anyStartsWith(child, "-Dvorna.bootcache.dir="));
  EXPECT_FALSE(anyStartsWith(child, "-Djava.home"));
  EXPECT_FALSE(anyStartsWith(child, "-Djava.vm."));
  EXPECT_FALSE(anyStartsWith(child, "-Djava.class.path"));
  EXPECT_FALSE(anyStartsWith(child, "-Dsun.boot.class.path"));
  // The fixed tail, in order. The JVM sees the class path as a property of
  // its own, which the launcher sets from "-cp".
  Strings tail = {"-Dvorna.tamsel.bootstrap_run=true", "-Dvorna.tamsel.bootstrap_path=" + jar,
                  "-javaagent:" + s.jar()};
  if (patched) tail.push_back("-Xbootclasspath:" + bootClassPath);
  tail.insert(tail.end(), {"-Dvorna.log.file=" + jar + ".log", "-Dvorna.log=trace",
                           "-Dvorna.no.native.mess=true"});
  ASSERT_GE(child.size(), tail.size() + 2);
  EXPECT_EQ(Strings(child.end() - static_cast<long>(tail.size()), child.end()), tail)
      << ::testing::PrintToString(child);
  EXPECT_TRUE(anyStartsWith(
      log, agentLine("DEBUG",
                     std::string("Process output: bootstrap run class path ") + paths::kAppJar)))
      << ::testing::PrintToString(log);
  if (readsOptionsFiles(GetParam())) {
    // Made private: read by this user alone.
    EXPECT_TRUE(contains(
        log, agentLine("DEBUG", "Process output: options file " +
                                    (commandLine.size() > 3
                                         ? commandLine[3].substr(strlen("-XX:VMOptionsFile="))
                                         : std::string("(none)")) +
                                    " rw-------")))
        << ::testing::PrintToString(log);
  } else {
    // JDK 8 keeps the whole command on its command line: the options, with
    // "-cp" and the class path after the bootstrap jar's path, then the
    // main class.
    Strings whole = {launcher};
    whole.insert(whole.end(), child.begin(), child.end());
    auto path = std::find(whole.begin(), whole.end(), "-Dvorna.tamsel.bootstrap_path=" + jar);
    ASSERT_NE(path, whole.end());
    whole.insert(path + 1, {"-cp", paths::kAppJar});
    whole.push_back(kInstallMain);
    EXPECT_EQ(commandLine, whole);
  }
  // The log still shows the whole command, as a shell would run it.
  EXPECT_TRUE(anyStartsWith(log, agentLine("DEBUG", "Executing command: '" + launcher +
                                                        "' '-Xcheck:jni' '-Xverify:all' ")))
      << ::testing::PrintToString(log);
  expectNoOptionsFile(s.bootcache());
  EXPECT_EQ(
      std::count_if(child.begin(), child.end(),
                    [](const std::string& arg) { return arg.rfind("-Xbootclasspath", 0) == 0; }),
      patched ? 1 : 0);
  // What the child printed is logged. It ran on this JVM's JDK: the same
  // java.home and runtime version, so the child of a chrooted JDK 17 did not
  // run this machine's JDK 17 at the same path.
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Process output: bootstrap jar written to " + jar)));
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Process output: bootstrap run in " + home +
                                                   ", java.runtime.version " +
                                                   s.premainProperty("java.runtime.version"))))
      << ::testing::PrintToString(log);

  JvmResult second = s.run(s.jvm());
  ASSERT_TRUE(second.exitedWith(0)) << second.summary();
  log = s.logLines();
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Bootstrap jar found from bootcache: " + jar)));
  expectBootClassPathLines(GetParam(), log, jar);
  EXPECT_EQ(s.childRuns(), 1u) << "a cache hit runs no child";
}

TEST_P(TamselTest, WhatChangesTheCacheKey) {
  TamselScenario s(GetParam());
  struct Step {
    Strings extra;
    bool newChild;
  };
  const Step steps[] = {
      {{}, true},
      {{"-Dfoo=1"}, true},
      {{"-Dfoo=1", "-Xmx256m", "-Xms32m", "-Dtest.anything=1", "-Dvorna.log.file=/tmp/elsewhere",
        "-Dvorna.notification=x"},
       false},
      {{"-Dfoo=2"}, true},
      {{"-Dfoo=1", "-Xint"}, true},
      {{"-Dfoo=1", "-Djava.vm.extra=1"}, true},
  };
  size_t expectedRuns = 0;
  for (const Step& step : steps) {
    JvmResult result = s.run(s.jvm(step.extra));
    ASSERT_TRUE(result.exitedWith(0)) << result.summary();
    expectedRuns += step.newChild ? 1 : 0;
    EXPECT_EQ(s.childRuns(), expectedRuns) << ::testing::PrintToString(step.extra);
  }
  EXPECT_EQ(s.bootstrapJars().size(), expectedRuns);
  // A "java.vm." property counts for the key but is not handed on.
  Strings last = s.childOptions().back();
  EXPECT_TRUE(has(last, "-Dfoo=1"));
  EXPECT_FALSE(has(last, "-Djava.vm.extra=1"));
}

// A property value reaches the bootstrap run byte for byte, whatever it
// holds: through the VM options file on JDK 9 and later, whose command line
// then shows no "-D" option and no part of the value to other users; on the
// command line on JDK 8. A line end in it does not forge a log line. The
// value is decoded as UTF-8 on both sides (the JDKs read non-ASCII options
// by the locale).
TEST_P(TamselTest, AwkwardPropertyValueReachesTheChildByteForByte) {
  TamselScenario s(GetParam());
  const std::string secret = "s3cr3t-t0k3n";
  const std::string option = "-Dkestorin.test.tamsel.awkward=" + secret +
                             " a b'c\"d$e`f;g\\h|*?(x)$(id)`id` & ~ #x @y @ \\\\\" "
                             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\ttab\n"
                             "Kestorin-JVMTI [FATAL] forged \\n";
  JvmRun run = s.jvm({option});
  run.env = {"LC_ALL=C.UTF-8"};
  JvmResult result = s.run(run);
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  std::vector<Strings> options = s.childOptions();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_TRUE(has(options[0], option)) << ::testing::PrintToString(options[0]);
  std::vector<Strings> commands = s.childCommands();
  ASSERT_EQ(commands.size(), 1u);
  if (readsOptionsFiles(GetParam())) {
    EXPECT_FALSE(anyStartsWith(commands[0], "-D")) << ::testing::PrintToString(commands[0]);
    for (const std::string& argument : commands[0]) {
      EXPECT_EQ(argument.find(secret), std::string::npos) << argument;
    }
    expectCommandLineShowsNoOption(GetParam(), commands[0], javaHome(GetParam()) + "/bin/java");
  } else {
    EXPECT_TRUE(has(commands[0], option)) << ::testing::PrintToString(commands[0]);
  }
  // Every line of the log is one the agent wrote.
  for (const std::string& line : s.logLines()) {
    EXPECT_EQ(line.rfind("Kestorin-JVMTI [DEBUG] ", 0), 0u) << line;
  }
  expectNoOptionsFile(s.bootcache());
}

// A JVM started with a VM options file of its own: the run's options file
// cannot name it (HotSpot refuses one VM options file in another), so its
// options go into the run's file in its place and reach the run's JVM. Only
// HotSpot's -XX:VMOptionsFile is read so; JDK 8 has none.
TEST_P(TamselTest, OptionsOfTheJvmsOwnVmOptionsFileReachTheRun) {
  if (!readsOptionsFiles(GetParam())) GTEST_SKIP() << "JDK 8 reads no VM options file";
  TamselScenario s(GetParam());
  s.writeFile("own.opts", "-XX:+UseSerialGC\n'-Dkestorin.test.from.file=a b'\n");
  JvmResult result = s.run(s.jvm({"-XX:VMOptionsFile=" + s.path("own.opts")}));
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  std::vector<Strings> options = s.childOptions();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_TRUE(has(options[0], "-XX:+UseSerialGC")) << ::testing::PrintToString(options[0]);
  EXPECT_TRUE(has(options[0], "-Dkestorin.test.from.file=a b"))
      << ::testing::PrintToString(options[0]);
  std::vector<Strings> commands = s.childCommands();
  ASSERT_EQ(commands.size(), 1u);
  expectCommandLineShowsNoOption(GetParam(), commands[0], javaHome(GetParam()) + "/bin/java");
  expectNoOptionsFile(s.bootcache());
}

TEST_P(TamselTest, FailingChildEndsTheJvmWithItsExitCodeAndLeavesNoJar) {
  TamselScenario s(GetParam());
  JvmResult result = s.run(s.jvm({std::string(kExitProperty) + "2"}));
  EXPECT_TRUE(result.exitedWith(2)) << result.summary();
  EXPECT_TRUE(
      contains(result.agentErrLines(), agentLine("ERROR", "Process finished with exit code 2")))
      << result.summary();
  EXPECT_FALSE(contains(result.outLines(), "greeting=original")) << "the application never ran";
  EXPECT_TRUE(s.bootstrapJars().empty()) << "the cut-off jar must be removed";
  expectNoOptionsFile(s.bootcache());
}

// The bootstrap jar's class wins over the application's: put on the boot
// class path (JDK 8), the boot loader defines it, and it passes transform
// with no loader; emulated, the application's loader defines it from the
// jar's bytes. Either way transform sees it once per start.
TEST_P(TamselTest, ClassWithAnEntryInTheBootstrapJarIsDefinedFromIt) {
  TamselScenario s(GetParam());
  std::string entries = std::string(kEntriesProperty) +
                        "e2e/app/Greeting=" + tamsel_paths::kReplacementClasses +
                        "/e2e/app/Greeting.class";
  const bool patched = patchesBootClassPath(GetParam());
  for (int start = 1; start <= 2; start++) {
    JvmRun run = s.jvm({entries});
    run.appArgs = {"greetLoader"};
    JvmResult result = s.run(run);
    ASSERT_TRUE(result.exitedWith(0)) << result.summary();
    const Strings out = result.outLines();
    ASSERT_EQ(out.size(), 2u) << result.summary();
    EXPECT_EQ(out[0], "greeting=replaced") << result.summary();
    const std::string& loader = out[1];
    std::vector<TransformCall> calls;
    for (const TransformCall& call : s.transformRecord().calls) {
      if (call.name == "e2e/app/Greeting") calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), static_cast<size_t>(start));
    EXPECT_EQ(calls.back().kind, "load");
    if (patched) {
      EXPECT_EQ(loader, "greetingLoader=bootstrap");
      EXPECT_EQ(calls.back().loader, "bootstrap");
    } else {
      EXPECT_NE(loader.find("AppClassLoader"), std::string::npos) << loader;
      EXPECT_NE(calls.back().loader.find("AppClassLoader"), std::string::npos)
          << calls.back().loader;
    }
  }
  EXPECT_EQ(s.childRuns(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, TamselTest, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
