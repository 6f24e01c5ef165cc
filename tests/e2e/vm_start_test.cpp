// The hand-off to the Java side at VM start.
#include "e2e_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

class VmStart : public OnEachJdk {};

TEST_P(VmStart, PremainGetsManifestClassAndJarPathWithPropertiesAlreadySet) {
  Scenario s(GetParam());
  // The run has no options of its own, which is why the premain below reports null options.
  JvmResult r = s.run({});
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  // The lists are compared whole, so the order counts too. The jar path handed to premain and the
  // one in the property must be the same file.
  EXPECT_EQ(s.premainLines(),
            (Lines{"premainClass=com.tovalinex.reload.testside.TestAgent", "options-null",
                   "jarPath=" + s.jar(), "vorna.native.jar=" + s.jar(),
                   "vorna.native.image=" + s.library(), "premain ran on thread main"}));
  // transform is in place before premain runs: the premain class's own
  // load, from the jar on the bootstrap search, already went through it.
  std::optional<TransformCall> premainClass =
      s.transformRecord().find("com/tovalinex/reload/testside/TestAgent");
  ASSERT_TRUE(premainClass.has_value());
  EXPECT_EQ(premainClass->loader, "bootstrap");
}

TEST_P(VmStart, ThrowingPremainIsPrintedAndClassesStillGoThroughTransform) {
  Scenario s(GetParam());
  JvmRun run;
  // Both properties are needed: one makes premain throw, and the other makes a later transform
  // visible in the program's output.
  run.jvmArgs = {"-Dkestorin.test.failPremain=true", "-Dkestorin.test.replace=e2e/app/Greeting=" +
                                                         std::string(paths::kReplacementClasses) +
                                                         "/e2e/app/Greeting.class"};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  // The replaced greeting is the proof that transform kept working after premain had failed.
  EXPECT_EQ(r.outLines(), Lines{"greeting=replaced"});

  EXPECT_NE(r.err.find("java.lang.IllegalStateException: kestorin-test: premain failure requested"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\tat com.tovalinex.reload.testside.TestAgent.premain("), std::string::npos)
      << r.err;
  // The exception's trace belongs in stderr, but the agent must add no error line of its own.
  EXPECT_EQ(r.agentErrLines(), Lines{});

  Lines log = s.logLines();
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Calling premain of Java agent.")));
  // The log has the line from before the call but not the success line, which places the failure
  // inside premain. The unload line below shows that the agent still went through its normal end.
  EXPECT_FALSE(contains(log, agentLine("DEBUG", "Java agent successfully initialized.")));
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Agent unloaded.")));
}

INSTANTIATE_TEST_SUITE_P(Jdks, VmStart, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
