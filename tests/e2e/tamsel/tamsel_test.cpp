// Tamsel companion jars in real JVMs: the bootstrap run and its child JVM,
// the bootstrap jar cache and its key, and boot class path emulation (no JVM
// this runs on publishes "sun.boot.class.path" at load time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_paths.h"
#include "scenario.h"
#include "tamsel_paths.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

using Strings = std::vector<std::string>;

constexpr const char kInstallMain[] = "com.tovalinex.oskevra.Install";
constexpr const char kRecordProperty[] = "-Dkestorin.test.tamsel.record=";
constexpr const char kEntriesProperty[] = "-Dkestorin.test.tamsel.entries=";
constexpr const char kExitProperty[] = "-Dkestorin.test.tamsel.exit=";
constexpr const char kSleepProperty[] = "-Dkestorin.test.tamsel.sleepMs=";

Strings splitNul(const std::string& bytes) {
  Strings words;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] == '\0') {
      words.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool anyStartsWith(const Strings& list, const std::string& prefix) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return item.rfind(prefix, 0) == 0; });
}

// A scenario whose companion jar is the Tamsel test jar, and whose bootstrap
// runs record their command lines in "record/".
class TamselScenario : public Scenario {
 public:
  explicit TamselScenario(const Jdk& jdk) : Scenario(jdk) {
    copyFile(tamsel_paths::kTamselJar, "agent/kestorin.jar");
    makeDir("record");
  }

  JvmRun jvm(Strings extra = {}) const {
    JvmRun run;
    run.jvmArgs = {kRecordProperty + path("record")};
    run.jvmArgs.insert(run.jvmArgs.end(), extra.begin(), extra.end());
    return run;
  }

  // The command line of every child JVM run so far, oldest first.
  std::vector<Strings> childRuns() const {
    std::vector<std::pair<fs::file_time_type, Strings>> runs;
    for (const auto& entry : fs::directory_iterator(path("record"))) {
      runs.emplace_back(entry.last_write_time(), splitNul(readFile(entry.path().string())));
    }
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Strings> result;
    for (auto& run : runs) result.push_back(std::move(run.second));
    return result;
  }

  Strings bootstrapJars() const {
    static const std::regex name("kestorin-bootstrap-[0-9a-f]{32}\\.jar");
    Strings jars;
    for (const auto& entry : fs::directory_iterator(bootcache())) {
      std::string file = entry.path().filename().string();
      if (std::regex_match(file, name)) jars.push_back(entry.path().string());
    }
    return jars;
  }
};

class TamselTest : public OnEachJdk {};

TEST_P(TamselTest, FirstStartRunsTheChildAndTheSecondUsesTheCache) {
  TamselScenario s(GetParam());
  JvmResult first = s.run(s.jvm());
  ASSERT_TRUE(first.exitedWith(0)) << first.summary();
  EXPECT_TRUE(contains(first.outLines(), "greeting=original")) << first.summary();
  Strings log = s.logLines();
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "No cached bootstrap jar, generating new one...")));
  EXPECT_TRUE(contains(log, agentLine("DEBUG",
                                      "sun.boot.class.path not available yet, turning "
                                      "on boot class path emulation")));
  EXPECT_TRUE(anyStartsWith(log, agentLine("DEBUG", "Executing command: '")));
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Agent initialization completed.")));

  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  const std::string& jar = jars[0];
  std::vector<Strings> runs = s.childRuns();
  ASSERT_EQ(runs.size(), 1u);
  const Strings& child = runs[0];
  ASSERT_GE(child.size(), 12u) << ::testing::PrintToString(child);

  // The launcher of this very JDK (in its own userland, for a chrooted
  // one), then the kept launcher options.
  const std::string launcher = canonicalIn(GetParam(), GetParam().java);
  EXPECT_EQ(child[0], launcher);
  EXPECT_EQ(child[1], "-Xcheck:jni");
  EXPECT_EQ(child[2], "-Xverify:all");
  EXPECT_FALSE(anyStartsWith(child, "-agentpath:")) << "the child must not load the agent";
  // "-D" options: the scenario's own are passed on, ignored and JVM-owned ones not.
  EXPECT_TRUE(has(child, "-Dkestorin.test.record=" + s.path("transform.record")));
  EXPECT_TRUE(has(child, kRecordProperty + s.path("record")));
  EXPECT_FALSE(anyStartsWith(child, "-Dvorna.bootcache.dir="));
  EXPECT_FALSE(anyStartsWith(child, "-Djava.home"));
  EXPECT_FALSE(anyStartsWith(child, "-Djava.vm."));
  EXPECT_FALSE(anyStartsWith(child, "-Djava.class.path"));
  EXPECT_FALSE(anyStartsWith(child, "-Xbootclasspath:"));
  // The fixed tail, in order.
  Strings tail(child.end() - 9, child.end());
  EXPECT_EQ(tail, (Strings{"-Dvorna.tamsel.bootstrap_run=true",
                           "-Dvorna.tamsel.bootstrap_path=" + jar, "-cp", paths::kAppJar,
                           "-javaagent:" + s.jar(), "-Dvorna.log.file=" + jar + ".log",
                           "-Dvorna.log=trace", "-Dvorna.no.native.mess=true", kInstallMain}))
      << ::testing::PrintToString(child);
  // What the child printed is logged. It ran on this JDK: its java.home,
  // and the runtime version the JDK's release file names, which tells the
  // chrooted JDK 17 apart from this machine's at the same path.
  EXPECT_TRUE(contains(log, "bootstrap jar written to " + jar));
  const std::string home = fs::path(launcher).parent_path().parent_path().string();
  EXPECT_TRUE(contains(log, "bootstrap run in " + home + ", java.runtime.version " +
                                jdkRelease(GetParam(), "JAVA_RUNTIME_VERSION")))
      << ::testing::PrintToString(log);

  JvmResult second = s.run(s.jvm());
  ASSERT_TRUE(second.exitedWith(0)) << second.summary();
  EXPECT_TRUE(
      contains(s.logLines(), agentLine("DEBUG", "Bootstrap jar found from bootcache: " + jar)));
  EXPECT_EQ(s.childRuns().size(), 1u) << "a cache hit runs no child";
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
    EXPECT_EQ(s.childRuns().size(), expectedRuns) << ::testing::PrintToString(step.extra);
  }
  EXPECT_EQ(s.bootstrapJars().size(), expectedRuns);
  // A "java.vm." property counts for the key but is not handed on.
  Strings last = s.childRuns().back();
  EXPECT_TRUE(has(last, "-Dfoo=1"));
  EXPECT_FALSE(has(last, "-Djava.vm.extra=1"));
}

TEST_P(TamselTest, AwkwardPropertyValueReachesTheChildByteForByte) {
  TamselScenario s(GetParam());
  const std::string option =
      "-Dkestorin.test.tamsel.awkward=a b'c\"d$e`f;g\\h|*?(x)$(id)`id` & ~ #";
  JvmResult result = s.run(s.jvm({option}));
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  std::vector<Strings> runs = s.childRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(has(runs[0], option)) << ::testing::PrintToString(runs[0]);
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
}

TEST_P(TamselTest, ClassWithAnEntryInTheBootstrapJarIsDefinedFromIt) {
  TamselScenario s(GetParam());
  std::string entries = std::string(kEntriesProperty) +
                        "e2e/app/Greeting=" + tamsel_paths::kReplacementClasses +
                        "/e2e/app/Greeting.class";
  for (int start = 0; start < 2; start++) {
    JvmResult result = s.run(s.jvm({entries}));
    ASSERT_TRUE(result.exitedWith(0)) << result.summary();
    EXPECT_TRUE(contains(result.outLines(), "greeting=replaced")) << result.summary();
  }
  EXPECT_EQ(s.childRuns().size(), 1u);
}

TEST_P(TamselTest, FourJvmsStartedTogetherOnAColdCacheRunOneChild) {
  TamselScenario s(GetParam());
  constexpr int kJvms = 4;
  // Each JVM is started as Scenario::run would, but all at once.
  std::vector<ProcessSpec> specs(kJvms);
  for (int i = 0; i < kJvms; i++) {
    ProcessSpec& spec = specs[i];
    spec.argv = javaCommand(GetParam(), GetParam().java);
    spec.argv.push_back("-Xcheck:jni");
    spec.argv.insert(spec.argv.end(), GetParam().options.begin(), GetParam().options.end());
    spec.argv.insert(
        spec.argv.end(),
        {"-agentpath:" + s.library(), "-Dvorna.bootcache.dir=" + s.bootcache(),
         kRecordProperty + s.path("record"),
         // Widens the window in which the others arrive.
         std::string(kSleepProperty) + "1000", "-cp", paths::kAppJar, "e2e.app.Main", "greet"});
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + s.home()};
    // As Scenario::run: a sanitizer build of the agent needs its runtime
    // preloaded and its options.
    const char* preload = getenv("KESTORIN_E2E_PRELOAD");
    if (preload != nullptr && !GetParam().emulated) {
      spec.env.push_back(std::string("LD_PRELOAD=") + preload);
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) spec.env.push_back(std::string(name) + "=" + value);
    }
    // In the scenario's folder, which a chrooted JVM sees at the same path.
    spec.workingDir = s.path("");
    spec.stdoutPath = s.path("together" + std::to_string(i) + ".stdout");
    spec.stderrPath = s.path("together" + std::to_string(i) + ".stderr");
  }
  std::vector<ProcessResult> results(kJvms);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJvms; i++) {
    threads.emplace_back([&, i] { results[i] = runProcess(specs[i]); });
  }
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < kJvms; i++) {
    std::string out = readFile(specs[i].stdoutPath);
    std::string err = readFile(specs[i].stderrPath);
    EXPECT_TRUE(results[i].exited && results[i].exitStatus == 0) << results[i].describe() << "\n"
                                                                 << out << err;
    EXPECT_TRUE(contains(splitLines(out), "greeting=original")) << out << err;
    EXPECT_TRUE(jniWarnings(out + err).empty()) << err;
  }
  EXPECT_EQ(s.childRuns().size(), 1u);
  EXPECT_EQ(s.bootstrapJars().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, TamselTest, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
