// Tamsel companion jars in real JVMs: the bootstrap run and its child JVM,
// the bootstrap jar cache and its key, and boot class path emulation (no JVM
// this runs on publishes "sun.boot.class.path" at load time).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_paths.h"
#include "tamsel_paths.h"
#include "tamsel_scenario.h"

namespace fs = std::filesystem;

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
  std::vector<Strings> runs = s.childCommands();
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
  Strings last = s.childCommands().back();
  EXPECT_TRUE(has(last, "-Dfoo=1"));
  EXPECT_FALSE(has(last, "-Djava.vm.extra=1"));
}

TEST_P(TamselTest, AwkwardPropertyValueReachesTheChildByteForByte) {
  TamselScenario s(GetParam());
  const std::string option =
      "-Dkestorin.test.tamsel.awkward=a b'c\"d$e`f;g\\h|*?(x)$(id)`id` & ~ #";
  JvmResult result = s.run(s.jvm({option}));
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  std::vector<Strings> runs = s.childCommands();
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
  EXPECT_EQ(s.childRuns(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, TamselTest, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
