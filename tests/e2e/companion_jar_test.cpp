// Finding and reading kestorin.jar, and the stops for a jar the agent cannot
// use: missing, unreadable, or not the Java side it expects.
#include <filesystem>
#include <functional>

#include "e2e_paths.h"
#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// Follows the FATAL line for a jar that cannot be opened; the tests for a missing or an
// incompatible jar require that it is absent.
const char kAdvice[] =
    "If this error persists, turn off Kestorin native agent and use -javaagent:kestorin.jar "
    "instead.";

class CompanionJar : public OnEachJdk {};

struct MissingCase {
  const char* label;
  std::function<void(Scenario&)> arrange;
};

// The library lies in agent/, so the search covers agent/ and the scenario's root. A directory of
// the right name must count as no jar.
TEST_P(CompanionJar, NoJarBesideOrAboveTheLibraryIsFatalWithoutAdvice) {
  const MissingCase cases[] = {
      {"no file at all", [](Scenario&) {}},
      {"a directory named kestorin.jar", [](Scenario& s) { s.makeDir("agent/kestorin.jar"); }},
  };
  for (const MissingCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    s.remove("agent/kestorin.jar");
    c.arrange(s);
    JvmResult r = s.run({});
    EXPECT_TRUE(r.exitedWith(3)) << r.summary();
    // Equality, not a search, so an advice text after this line would fail the test.
    EXPECT_EQ(r.err, agentLine("FATAL", "ERROR Locating kestorin.jar in " + s.library()) + "\n");
    EXPECT_EQ(r.out, "");

    Lines log = s.logLines();
    // Guards log.end() - 3 below, which would step before the start of a shorter log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.end() - 3, log.end()),
              (Lines{agentLine("DEBUG", "Searching for kestorin.jar in " + s.jar()),
                     agentLine("DEBUG", "Searching for kestorin.jar in " + s.path("kestorin.jar")),
                     agentLine("FATAL", "ERROR Locating kestorin.jar in " + s.library())}));
  }
}

// content is a function so that a case reads its file only when its turn comes.
struct UnreadableCase {
  const char* label;
  std::function<std::string()> content;
};

TEST_P(CompanionJar, JarThatIsNoZipArchiveIsFatalWithAdvice) {
  const UnreadableCase cases[] = {
      {"text file", [] { return std::string("this is not a zip archive\n"); }},
      {"empty file", [] { return std::string(); }},
      {"jar cut in half",
       [] {
         std::string jar = readFile(paths::kTestJar);
         // A zip archive's directory is at its end, so the first half starts like a valid jar but
         // has nothing to find the entries by.
         return jar.substr(0, jar.size() / 2);
       }},
  };
  for (const UnreadableCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    s.writeFile("agent/kestorin.jar", c.content());
    JvmResult r = s.run({});
    EXPECT_TRUE(r.exitedWith(3)) << r.summary();
    const std::string fatal = agentLine("FATAL", "Error opening .jar file " + s.jar());
    // An empty line separates the advice from the FATAL line on stderr; the log ends with the
    // FATAL line, as checked below.
    EXPECT_EQ(r.err, fatal + "\n\n" + kAdvice + "\n");
    EXPECT_EQ(r.out, "");
    Lines log = s.logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), fatal);
  }
}

struct PlacementCase {
  const char* label;
  std::function<void(Scenario&)> arrange;  // the library starts in agent/lib
  std::string expectedJar;                 // relative to the scenario
};

TEST_P(CompanionJar, JarBesideTheLibraryWinsOverOneFolderUp) {
  const PlacementCase cases[] = {
      {"only one folder up", [](Scenario&) {}, "agent/kestorin.jar"},
      {"beside and one folder up",
       [](Scenario& s) {
         s.copyFile(paths::kTestJar, "agent/lib/kestorin.jar");
         // The jar one folder up is made plain text, so an agent that picked it would not reach
         // the exit status 0 and greeting expected below.
         s.writeFile("agent/kestorin.jar", "not the jar to use");
       },
       "agent/lib/kestorin.jar"},
      {"directory named kestorin.jar beside",
       [](Scenario& s) { s.makeDir("agent/lib/kestorin.jar"); }, "agent/kestorin.jar"},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    // Moves only the library, before arrange runs, so agent/kestorin.jar is now one folder up and
    // the first case needs no files of its own.
    s.moveLibraryTo("agent/lib");
    c.arrange(s);
    JvmResult r = s.run({});
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_EQ(r.outLines(), Lines{"greeting=original"});

    const std::string jar = s.path(c.expectedJar);
    Lines premain = s.premainLines();
    // One path has to agree in four places: premain's jarPath, the vorna.native.jar value, the log
    // line that reports the find and the one about the bootstrap search.
    EXPECT_TRUE(contains(premain, "jarPath=" + jar)) << ::testing::PrintToString(premain);
    EXPECT_TRUE(contains(premain, "vorna.native.jar=" + jar));
    EXPECT_TRUE(contains(premain, "vorna.native.image=" + s.library()));
    Lines log = s.logLines();
    EXPECT_TRUE(contains(log, agentLine("DEBUG", "Found kestorin.jar in " + jar)));
    EXPECT_TRUE(
        contains(log, agentLine("DEBUG", "Added " + jar + " to bootstrap ClassLoader search")));
  }
}

TEST_P(CompanionJar, RelativeLibraryPathIsSearchedAndPublishedAsGiven) {
  Scenario s(GetParam());
  s.moveLibraryTo("agent/lib");
  const std::string library = "agent/lib/" + std::filesystem::path(s.library()).filename().string();
  JvmRun run;
  run.libraryAs = library;
  JvmResult r = s.run(run);
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), Lines{"greeting=original"});

  // The dynamic loader reports the path as given; the JVM's folder resolves it.
  Lines premain = s.premainLines();
  // One folder up must read agent/kestorin.jar, not an absolute path or agent/lib/../kestorin.jar:
  // the result is agent/lib with its last folder cut off.
  EXPECT_TRUE(contains(premain, "jarPath=agent/kestorin.jar")) << ::testing::PrintToString(premain);
  EXPECT_TRUE(contains(premain, "vorna.native.image=" + library));
  Lines log = s.logLines();
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Agent loaded from " + library)));
  EXPECT_TRUE(
      contains(log, agentLine("DEBUG", "Searching for kestorin.jar in agent/lib/kestorin.jar")));
  EXPECT_TRUE(contains(log, agentLine("DEBUG", "Found kestorin.jar in agent/kestorin.jar")));
}

// The JDK's jar tool flags every entry it writes as UTF-8, and a name may
// hold control characters; the JDK reads such a jar, and the agent uses it.
TEST_P(CompanionJar, EntryNamesWithControlCharactersAreRead) {
  Scenario s(GetParam());
  s.makeDir("added/acc");
  // A hex escape takes every hex digit that follows: \x01 ends at n and \xa4 at m. The form feed
  // below is written \f because \x0c would swallow the "feed" after it.
  s.writeFile("added/acc/odd\x01n\xc3\xa4me.txt", "1");
  s.writeFile("added/acc/f\xc3\xb6rm\ffeed.txt", "2");
  ProcessSpec update;
  // -C makes the tool change to the added folder first, so entries are stored as acc/..., without
  // added/ in front.
  update.argv = {paths::kJarTool, "uf", s.jar(), "-C", s.path("added"), "acc"};
  // The JDK names non-ASCII files only in a UTF-8 locale.
  update.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  update.stdoutPath = s.path("jar.out");
  update.stderrPath = s.path("jar.err");
  ProcessResult updated = runProcess(update);
  ASSERT_TRUE(updated.exited && updated.exitStatus == 0) << updated.describe() << "\n"
                                                         << readFile(update.stderrPath);

  JvmResult r = s.run({});
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_EQ(r.outLines(), Lines{"greeting=original"});
  EXPECT_EQ(r.agentErrLines(), Lines{});
  EXPECT_TRUE(contains(s.premainLines(), "jarPath=" + s.jar()));
}

struct IncompatibleCase {
  const char* label;
  const char* jar;
  std::vector<std::string> jvmArgs;
  std::string what;  // the DEBUG line naming the fault, up to the exception
  // How the exception in parentheses after `what` begins (HotSpot's
  // NoSuchMethodError message names the class and signature from JDK 17 on).
  std::string cause;
  std::vector<std::string> trace;  // texts of the exception printed first, if any
};

TEST_P(CompanionJar, IncompatibleJavaSideStopsTheJvmWithoutAdvice) {
  const IncompatibleCase cases[] = {
      {"no MinimalInstrumentation class",
       paths::kNoClassJar,
       {},
       "com.tovalinex.reload.jvmti.MinimalInstrumentation not found",
       "java.lang.NoClassDefFoundError: com/tovalinex/reload/jvmti/MinimalInstrumentation",
       {}},
      {"no no-argument constructor",
       paths::kNoConstructorJar,
       {},
       "MinimalInstrumentation constructor not found",
       "java.lang.NoSuchMethodError: ",
       {}},
      {"constructor throws",
       paths::kTestJar,
       {"-Dkestorin.test.failConstructor=true"},
       "Instantiating MinimalInstrumentation failed",
       "java.lang.IllegalStateException: kestorin-test: constructor failure requested",
       {"java.lang.IllegalStateException: kestorin-test: constructor failure requested"}},
      {"loadClassAndCallPremain of another signature",
       paths::kNoPremainMethodJar,
       {},
       "MinimalInstrumentation.loadClassAndCallPremain not found",
       "java.lang.NoSuchMethodError: ",
       {"java.lang.NoSuchMethodError", "loadClassAndCallPremain"}},
  };
  for (const IncompatibleCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    s.copyFile(c.jar, "agent/kestorin.jar");
    JvmRun run;
    run.jvmArgs = c.jvmArgs;
    JvmResult r = s.run(run);
    EXPECT_TRUE(r.exitedWith(3)) << r.summary();

    const Lines verdict{
        agentLine("ERROR",
                  "You're using an incompatible 'kestorin.jar' with the Kestorin 6 Agent."),
        agentLine("FATAL",
                  "Please make sure that '" + s.jar() +
                      "' is a copy of lib/kestorin.jar from the Kestorin ZIP distribution.")};
    EXPECT_EQ(r.agentErrLines(), verdict);
    EXPECT_EQ(r.err.find(kAdvice), std::string::npos) << r.err;
    for (const std::string& text : c.trace) {
      EXPECT_NE(r.err.find(text), std::string::npos) << "missing " << text << " in\n" << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(contains(s.premainLines(), "premain ran on thread main"));

    Lines log = s.logLines();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.end() - 2, log.end()), verdict);
    const std::string& debug = *(log.end() - 3);
    const std::string begins = agentLine("DEBUG", c.what + " (" + c.cause);
    EXPECT_EQ(debug.rfind(begins, 0), 0u) << debug;
    EXPECT_EQ(debug.back(), ')') << debug;
  }
}

// Supplies the JDKs as parameters; without it the TEST_P bodies above would never be run.
INSTANTIATE_TEST_SUITE_P(Jdks, CompanionJar, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
