// Where the log file lands: the bootstrap folder from vorna.bootcache.dir,
// vorna.base, VORNA_BASE or HOME, and the stops when the chosen base is
// unusable.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "scenario.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

// Each TEST_P below runs once for every JDK that allJdks() returns, and hands that JDK to its
// Scenario through GetParam().
class BootstrapFolder : public OnEachJdk {};

// Every place a log file could land in these scenarios, relative to the root.
const char* const kCandidateFolders[] = {"bootcache", "explicit/a/b", "base/bootcache",
                                         "envbase/bootcache", "home/.kestorin/bootcache"};

// One row of the precedence table. arrange fills in the run and may put files in the scenario
// before the JVM starts; folder is relative to the scenario's root.
struct FolderCase {
  const char* label;
  std::function<void(Scenario&, JvmRun&)> arrange;
  std::string folder;  // where the log file must land
};

// Each case starts a JVM and expects the log in one folder and in none of the other candidates, so
// a setting that is followed but ranked wrongly shows up too.
TEST_P(BootstrapFolder, LogFileLandsInTheFolderChosenByPropertyEnvironmentOrHome) {
  const FolderCase cases[] = {
      {"vorna.bootcache.dir, created with its parents",
       [](Scenario& s, JvmRun& run) {
         run.jvmArgs = {"-Dvorna.bootcache.dir=" + s.path("explicit/a/b")};
       },
       "explicit/a/b"},
      {"vorna.bootcache.dir that cannot be made is passed over",
       [](Scenario& s, JvmRun& run) {
         // A regular file cannot have children, so creating blocker/sub fails for root as well,
         // where a folder without write permission would not stop root.
         s.writeFile("blocker", "");
         run.jvmArgs = {"-Dvorna.bootcache.dir=" + s.path("blocker/sub"),
                        "-Dvorna.base=" + s.path("base")};
       },
       "base/bootcache"},
      {"vorna.bootcache.dir before vorna.base",
       [](Scenario& s, JvmRun& run) {
         run.jvmArgs = {"-Dvorna.bootcache.dir=" + s.path("explicit/a/b"),
                        "-Dvorna.base=" + s.path("base")};
       },
       "explicit/a/b"},
      {"vorna.base",
       [](Scenario& s, JvmRun& run) { run.jvmArgs = {"-Dvorna.base=" + s.path("base")}; },
       "base/bootcache"},
      {"VORNA_BASE",
       [](Scenario& s, JvmRun& run) { run.env = {"VORNA_BASE=" + s.path("envbase")}; },
       "envbase/bootcache"},
      {"vorna.base before VORNA_BASE",
       [](Scenario& s, JvmRun& run) {
         // Both settings name usable folders, so only their order can decide; envbase/bootcache
         // must then hold no log.
         run.jvmArgs = {"-Dvorna.base=" + s.path("base")};
         run.env = {"VORNA_BASE=" + s.path("envbase")};
       },
       "base/bootcache"},
      {"HOME", [](Scenario&, JvmRun&) {}, "home/.kestorin/bootcache"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new Scenario for each case, since a log left by an earlier case would break the check of
    // the other folders.
    Scenario s(GetParam());
    JvmRun run;
    run.bootcacheProperty = false;
    c.arrange(s, run);
    JvmResult r = s.run(run);
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_EQ(r.err, "");

    Lines log = s.logLinesAt(s.path(c.folder) + "/kestorin.boot.log");
    ASSERT_FALSE(log.empty());
    // rfind with position 0 is a prefix test: the line may go on after the dots, and that rest is
    // not pinned here.
    EXPECT_EQ(log.front().rfind(agentLine("DEBUG", "Initializing agent... "), 0), 0u)
        << log.front();
    EXPECT_EQ(log.back(), agentLine("DEBUG", "Agent unloaded."));
    // Looks only where kCandidateFolders says, so a case with a new folder needs an entry there
    // too, or stray logs in it go unnoticed by the other cases.
    for (const char* other : kCandidateFolders) {
      if (c.folder == other) continue;
      EXPECT_FALSE(std::filesystem::exists(s.path(other) + "/kestorin.boot.log")) << other;
    }
  }
}

// fatal is no printf format: the test itself swaps the first %s for the folder.
struct UnusableBaseCase {
  const char* label;
  std::function<void(Scenario&, JvmRun&)> arrange;
  std::string fatal;  // with %s for the candidate folder
};

TEST_P(BootstrapFolder, UnusableBaseIsFatalAndHomeIsNotTried) {
  const UnusableBaseCase cases[] = {
      {"vorna.base",
       [](Scenario& s, JvmRun& run) {
         // The property is unusable while VORNA_BASE names a folder that could be made; the agent
         // must stop and not fall through to it.
         run.jvmArgs = {"-Dvorna.base=" + s.path("blocker")};
         run.env = {"VORNA_BASE=" + s.path("envbase")};
       },
       "Couldn't write to %s. Please make sure that this location exists and is writable, or "
       "specify another location by changing the 'vorna.base' system property."},
      {"VORNA_BASE",
       [](Scenario& s, JvmRun& run) { run.env = {"VORNA_BASE=" + s.path("blocker")}; },
       "Couldn't write to %s. Please make sure that this location exists and is writable, or "
       "specify another location by changing the 'VORNA_BASE' system environment variable."},
  };
  for (const UnusableBaseCase& c : cases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    s.writeFile("blocker", "a file where a folder should be");
    JvmRun run;
    run.bootcacheProperty = false;
    c.arrange(s, run);
    JvmResult r = s.run(run);
    EXPECT_TRUE(r.exitedWith(3)) << r.summary();
    std::string fatal = c.fatal;
    // Replaces the two characters of %s. A text without it makes find return npos and replace
    // throw std::out_of_range.
    fatal.replace(fatal.find("%s"), 2, s.path("blocker") + "/bootcache");
    // No advice line: nothing the -javaagent route would change.
    EXPECT_EQ(r.err, agentLine("FATAL", fatal) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(s.path("home/.kestorin")));
    EXPECT_FALSE(std::filesystem::exists(s.path("envbase")));
  }
}

// A bootstrap folder others could write is refused, whichever setting named
// it, with an ERROR line that says why; then "vorna.bootcache.dir" is passed
// over, and "vorna.base" and the home folder end the JVM as a folder that
// cannot be written does.
TEST_P(BootstrapFolder, FolderOthersCouldWriteIsRefusedWithItsReason) {
  struct Case {
    const char* label;
    std::string folder;  // relative; made 0755, then set to `mode`
    mode_t mode;
    std::function<void(Scenario&, JvmRun&)> arrange;
    // Expected exit status; 0 means the folder is passed over, and then fatal is not read.
    int status;
    std::string fatal;  // "%s": the home folder in its own stop, else the folder
  };
  const Case cases[] = {
      {"vorna.bootcache.dir, passed over for HOME", "explicit", 0777,
       [](Scenario& s, JvmRun& run) {
         run.jvmArgs = {"-Dvorna.bootcache.dir=" + s.path("explicit")};
       },
       0, ""},
      {"vorna.base", "base/bootcache", 0777,
       [](Scenario& s, JvmRun& run) { run.jvmArgs = {"-Dvorna.base=" + s.path("base")}; }, 3,
       "Couldn't write to %s. Please make sure that this location exists and is writable, or "
       "specify another location by changing the 'vorna.base' system property."},
      {"HOME's .kestorin/bootcache", "home/.kestorin/bootcache", 0770, [](Scenario&, JvmRun&) {}, 3,
       "Couldn't write to %s/.kestorin. Please make sure that this location exists and is "
       "writable, or specify another location by setting the 'VORNA_BASE' system environment "
       "variable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scenario s(GetParam());
    s.makeDir(c.folder);
    // Set after creation because the umask would clear bits such as group write from a mode given
    // to mkdir, but does not touch chmod.
    std::filesystem::permissions(s.path(c.folder), std::filesystem::perms(c.mode));
    JvmRun run;
    run.bootcacheProperty = false;
    c.arrange(s, run);
    JvmResult r = s.run(run);
    char mode[8];
    // The mode as four octal digits, as the message shows it: 0770 prints as "0770", which with
    // its terminator fits the eight bytes.
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    std::string expected =
        agentLine("ERROR", "Not using bootstrap folder " + s.path(c.folder) +
                               ": writable by group or others (mode " + mode + ")") +
        "\n";
    if (c.status == 0) {
      ASSERT_TRUE(r.exitedWith(0)) << r.summary();
      EXPECT_FALSE(s.logLinesAt(s.home() + "/.kestorin/bootcache/kestorin.boot.log").empty());
    } else {
      EXPECT_TRUE(r.exitedWith(c.status)) << r.summary();
      std::string fatal = c.fatal;
      // The home stop's text already ends the path with /.kestorin, so %s takes the home folder
      // there; for base/bootcache it takes the refused folder itself.
      bool home = c.folder.rfind("home/", 0) == 0;
      fatal.replace(fatal.find("%s"), 2, home ? s.home() : s.path(c.folder));
      expected += agentLine("FATAL", fatal) + "\n";
      EXPECT_EQ(r.out, "");
    }
    // Compares all of stderr, so the ERROR line must come first, then the FATAL line if the JVM
    // stops, and nothing else.
    EXPECT_EQ(r.err, expected);
    EXPECT_FALSE(std::filesystem::exists(s.path(c.folder) + "/kestorin.boot.log"));
  }
}

INSTANTIATE_TEST_SUITE_P(Jdks, BootstrapFolder, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
