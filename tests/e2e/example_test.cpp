// The example Java side the demo shows, run as the demo runs it.
#include <cctype>

#include "e2e_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

constexpr char kAgentPrefix[] = "[example agent] ";

// The build puts the second version of the example app's Greeter beside the
// app's jar, in v2/.
std::string greeterVersion2() {
  std::string appJar = paths::kExampleAppJar;
  return appJar.substr(0, appJar.rfind('/')) + "/v2/com/example/app/Greeter.class";
}

// `line` with the number after "among " (the loaded class count) replaced by "N".
std::string maskClassCount(std::string line) {
  size_t start = line.find("among ");
  if (start == std::string::npos) return line;
  start += 6;
  size_t end = start;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) end++;
  if (end > start) line.replace(start, end - start, "N");
  return line;
}

// `lines` with each run of equal lines reduced to one.
Lines runs(const Lines& lines) {
  Lines result;
  for (const std::string& line : lines) {
    if (result.empty() || result.back() != line) result.push_back(line);
  }
  return result;
}

class Example : public OnEachJdk {};

TEST_P(Example, AppAloneGreetsWithItsOwnText) {
  Scenario s(GetParam());
  JvmRun run;
  run.agents = {};
  run.classPath = paths::kExampleAppJar;
  run.mainClass = "com.example.app.DemoApp";
  run.appArgs = {"2"};
  JvmResult result = s.run(run);
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  EXPECT_EQ(result.outLines(), (Lines{"Greeter says: Hello from the example app",
                                      "Greeter says: Hello from the example app"}));
}

// The demo's run: Greeter is rewritten while it loads, then, while the app
// greets every 300 ms, redefined with its second version and retransformed.
// Each change passes through transform exactly once and shows in the
// greetings that follow it.
TEST_P(Example, JavaSideRewritesGreeterWhileItLoadsThenRedefinesAndRetransformsItWhileTheAppRuns) {
  Scenario s(GetParam());
  s.copyFile(paths::kExampleJar, "agent/kestorin.jar");
  JvmRun run;
  run.agents = {"Hello from the agent options"};
  run.jvmArgs = {"-Dexample.greeter.v2=" + greeterVersion2()};
  run.classPath = paths::kExampleAppJar;
  run.mainClass = "com.example.app.DemoApp";
  // Twice the demo's rounds: the reloads come from a thread paced by its own
  // sleeps, and a loaded CI machine must not let the app finish first.
  run.appArgs = {"30"};
  JvmResult result = s.run(run);
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  EXPECT_EQ(result.err, "");

  // The reloading thread's lines interleave with the app's greetings.
  Lines agent;
  Lines greetings;
  for (const std::string& line : result.outLines()) {
    if (line.rfind(kAgentPrefix, 0) == 0) {
      agent.push_back(maskClassCount(line.substr(sizeof(kAgentPrefix) - 1)));
    } else {
      greetings.push_back(line);
    }
  }
  const std::string v1 = "Hello from the example app";
  const std::string v2 = "Hello from Greeter version 2, a new class file";
  EXPECT_EQ(agent,
            (Lines{"premain: options=Hello from the agent options, kestorin.jar=" + s.jar(),
                   "transforming com/example/app/Greeter while it loads: \"" + v1 +
                       "\" becomes \"Hello from the agent options\"",
                   "found com.example.app.Greeter among N loaded classes; redefining it with " +
                       greeterVersion2(),
                   "transforming com/example/app/Greeter as it is reloaded: no \"" + v1 +
                       "\" in it, left as it is",
                   "retransforming com.example.app.Greeter",
                   "transforming com/example/app/Greeter as it is reloaded: \"" + v2 +
                       "\" becomes \"Hello from Greeter version 2, rewritten by transform\""}))
      << result.summary();
  EXPECT_EQ(greetings.size(), 30u) << result.summary();
  EXPECT_EQ(runs(greetings),
            (Lines{"Greeter says: Hello from the agent options", "Greeter says: " + v2,
                   "Greeter says: Hello from Greeter version 2, rewritten by transform"}))
      << result.summary();
}

INSTANTIATE_TEST_SUITE_P(Jdks, Example, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
