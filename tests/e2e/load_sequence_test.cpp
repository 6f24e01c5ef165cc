// The agent's start in a real JVM: options text, logging to standard error
// and to the log file, a second load of the same library.
#include <algorithm>
#include <regex>

#include "e2e_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// What the log file holds after a clean run with the test Java side.
Lines cleanRunLog(const Scenario& s, const std::string& initializing) {
  // The first line varies with the build, so the caller passes in the one it read. The rest is
  // compared exactly, which makes the order of these entries part of the expectation.
  return {initializing,
          agentLine("DEBUG", "Agent loaded from " + s.library()),
          agentLine("DEBUG", "Searching for kestorin.jar in " + s.jar()),
          agentLine("DEBUG", "Found kestorin.jar in " + s.jar()),
          agentLine("DEBUG", "Added " + s.jar() + " to bootstrap ClassLoader search"),
          agentLine("DEBUG", "Agent initialization completed."),
          agentLine("DEBUG", "callback_VMInit"),
          agentLine("DEBUG", "Calling premain of Java agent."),
          agentLine("DEBUG", "Java agent successfully initialized."),
          agentLine("DEBUG", "Agent unloaded.")};
}

// Puts a backslash before each character that has a meaning in a regular expression. "1.2" becomes
// "1\.2"; without that the dot would also accept "1x2". The brackets around the level in a log
// line would otherwise be read as a character class.
std::string quotedForRegex(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (std::string(R"(\^$.|?*+()[]{})").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

// The first log line carries the build identifier: version, "-", UTC time.
void expectInitializingLine(const std::string& line) {
  // Only the time stamp is a real pattern, and it checks digits and separators, not whether the
  // month or hour is in range. regex_match must cover the whole line, so extra text at either end
  // fails.
  std::regex pattern(
      quotedForRegex(agentLine("DEBUG", "Initializing agent... ") + paths::kVersion) +
      R"(-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

class LoadSequence : public OnEachJdk {};

TEST_P(LoadSequence, CleanRunLogsEveryStepToTheFileAndNothingToStandardError) {
  Scenario s(GetParam());
  JvmResult r = s.run({});
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), Lines{"greeting=original"});
  EXPECT_EQ(r.err, "");
  Lines log = s.logLines();
  ASSERT_FALSE(log.empty());
  // The comparison below takes its first element from the log itself and so can't fail on it; this
  // check is what covers that line.
  expectInitializingLine(log.front());
  EXPECT_EQ(log, cleanRunLog(s, log.front()));
}

struct OptionsCase {
  const char* label;
  // No value and an empty string are different cases: premain is expected to report "options-null"
  // for the first and "options=" for the second.
  std::optional<std::string> options;
  std::string premainLine;
  bool debugOnStderr;
};

const OptionsCase kOptionsCases[] = {
    {"no options", std::nullopt, "options-null", false},
    {"exactly debug", "debug", "options=debug", true},
    {"other letter case", "Debug", "options=Debug", false},
    {"debug with more characters", "debugx", "options=debugx", false},
    {"empty text", "", "options=", false},
    {"text with separators", "a=b,c d,debug", "options=a=b,c d,debug", false},
};

TEST_P(LoadSequence, OptionsTextReachesPremainAndOnlyDebugRaisesStandardError) {
  // Each case gets a fresh Scenario, so its log and premain lines come from one JVM only. A failed
  // ASSERT leaves the whole test and skips the remaining cases, while a failed EXPECT lets them
  // run; the trace names the case in both.
  for (const OptionsCase& c : kOptionsCases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    JvmRun run;
    run.agents = {c.options};
    JvmResult r = s.run(run);
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_TRUE(contains(s.premainLines(), c.premainLine))
        << ::testing::PrintToString(s.premainLines());

    Lines log = s.logLines();
    if (c.debugOnStderr) {
      // Every line of the file, after the one written before the file opened.
      Lines expected{agentLine("DEBUG", "Native agent is logging to file: " + s.logFile())};
      expected.insert(expected.end(), log.begin(), log.end());
      EXPECT_EQ(r.agentErrLines(), expected);
    } else {
      EXPECT_EQ(r.agentErrLines(), Lines{});
    }
    // This holds for every case: the announcement of the log file may go to standard error but
    // must not turn up in the file.
    EXPECT_FALSE(
        contains(log, agentLine("DEBUG", "Native agent is logging to file: " + s.logFile())));
  }
}

struct SecondLoadCase {
  const char* label;
  std::optional<std::string> first;
  std::optional<std::string> second;
  bool reportedOnStderr;
};

// The two rows differ only in which load carries "debug". Together they show that the first load's
// options decide whether the message reaches standard error; the log file must hold it in both
// cases.
const SecondLoadCase kSecondLoadCases[] = {
    // The second load returns before it looks at its options.
    {"debug on the second load only", std::nullopt, "debug", false},
    {"debug on the first load", "debug", std::nullopt, true},
};

TEST_P(LoadSequence, SecondLoadOfTheSameLibraryOnlyLogsMultipleAgents) {
  const std::string multiple = agentLine("DEBUG", "Multiple Kestorin agents found!");
  for (const SecondLoadCase& c : kSecondLoadCases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    JvmRun run;
    run.agents = {c.first, c.second};
    JvmResult r = s.run(run);
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_EQ(r.outLines(), Lines{"greeting=original"});
    // Comparing with the flag checks both directions: the message must be present in one case and
    // absent in the other.
    EXPECT_EQ(contains(r.agentErrLines(), multiple), c.reportedOnStderr) << r.err;

    Lines log = s.logLines();
    ASSERT_FALSE(log.empty());
    // One start, with the second load's line right after it, in the file
    // the first load opened.
    Lines expected = cleanRunLog(s, log.front());
    auto completed = std::find(expected.begin(), expected.end(),
                               agentLine("DEBUG", "Agent initialization completed."));
    // cleanRunLog always supplies the line searched for, so completed is a valid position and
    // completed + 1 is the place just behind it. The insertion may move the vector's storage, so
    // the iterator must not be used afterwards.
    expected.insert(completed + 1, multiple);
    EXPECT_EQ(log, expected);

    // One VMInit handler and one hook per environment pair.
    Lines premain = s.premainLines();
    // Exact counts matter here: a second handler would run premain twice, and a second hook would
    // pass the class through transform twice, though the greeting would look the same.
    EXPECT_EQ(std::count(premain.begin(), premain.end(), "premain ran on thread main"), 1);
    EXPECT_EQ(s.transformRecord().count("e2e/app/Greeting"), 1u);
  }
}

TEST_P(LoadSequence, EachStartEmptiesTheLogFile) {
  Scenario s(GetParam());
  std::string stale;
  // 500 lines of 31 bytes make 15,500 bytes, far more than the ten lines of a clean run. A start
  // that overwrote the file without emptying it would leave stale lines at the end, and the exact
  // comparison below would fail.
  for (int i = 0; i < 500; i++) stale += "stale line from an earlier JVM\n";
  s.writeFile("bootcache/kestorin.boot.log", stale);

  JvmResult r = s.run({});
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  Lines log = s.logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log, cleanRunLog(s, log.front()));
}

TEST_P(LoadSequence, UnopenableLogFileIsReportedAndTheAgentKeepsWorking) {
  Scenario s(GetParam());
  // A folder in the log file's place can't be opened for writing even by root, whom permission
  // bits would not stop.
  s.makeDir("bootcache/kestorin.boot.log");
  JvmRun run;
  run.jvmArgs = {"-Dkestorin.test.replace=e2e/app/Greeting=" +
                 std::string(paths::kReplacementClasses) + "/e2e/app/Greeting.class"};
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  // This run doesn't ask for debug output, so the error line must reach standard error without it,
  // and it must be the only agent line there.
  EXPECT_EQ(r.agentErrLines(),
            Lines{agentLine("ERROR", "Unable to start logging to file " + s.logFile())});
  // The replaced greeting shows that classes still pass through the agent's hook after logging has
  // failed, not merely that the JVM survived.
  EXPECT_EQ(r.outLines(), Lines{"greeting=replaced"});
  EXPECT_TRUE(contains(s.premainLines(), "premain ran on thread main"));
}

// Each test above runs once for every JDK that allJdks() returns, and jdkName supplies the suffix
// that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Jdks, LoadSequence, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
