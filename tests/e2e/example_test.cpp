// The example Java side the demo shows, run as the demo runs it.
#include "e2e_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

class Example : public OnEachJdk {};

TEST_P(Example, JavaSideRewritesTheGreetingWhileTheClassLoads) {
  Scenario s(GetParam());
  s.copyFile(paths::kExampleJar, "agent/kestorin.jar");
  JvmRun run;
  run.classPath = paths::kExampleAppJar;
  run.mainClass = "com.example.app.DemoApp";
  run.appArgs = {};

  run.agents = {};
  JvmResult without = s.run(run);
  ASSERT_TRUE(without.exitedWith(0)) << without.summary();
  EXPECT_EQ(without.outLines(), Lines{"Greeter says: Hello from the example app"});

  run.agents = {"Hello from the agent options"};
  JvmResult with = s.run(run);
  ASSERT_TRUE(with.exitedWith(0)) << with.summary();
  EXPECT_EQ(with.outLines(),
            (Lines{"[example agent] premain: options=Hello from the agent options, kestorin.jar=" +
                       s.jar(),
                   "[example agent] transforming com/example/app/Greeter",
                   "Greeter says: Hello from the agent options"}));
  EXPECT_EQ(with.err, "");
}

INSTANTIATE_TEST_SUITE_P(Jdks, Example, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
