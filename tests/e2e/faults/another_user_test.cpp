// A second user on the same host against the cached bootstrap jar, whose
// classes the boot class loader takes in place of any class: rewriting it
// under any umask, planting a jar of their own or a hard link to one,
// planting a link on the way to the folder, and a folder above it they can
// write. Each may make a start fail; none may get a class into the JVM.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "e2e_paths.h"
#include "fault_scenario.h"

namespace fs = std::filesystem;

namespace e2e::faults {
namespace {

// A user other than the one running the tests ("nobody" on Debian).
constexpr unsigned kNobody = 65534;
const char kSetpriv[] = "/usr/bin/setpriv";
const char kAdvice[] =
    "If this error persists, turn off Kestorin native agent and use -javaagent:kestorin.jar "
    "instead.";

struct Stat {
  unsigned mode = 0;  // permission bits
  unsigned owner = 0;
  bool exists = false;
};

Stat statOf(const std::string& path) {
  struct stat info;
  Stat result;
  if (lstat(path.c_str(), &info) != 0) return result;
  return {static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid), true};
}

std::string octal(unsigned mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

// Runs the shell command `script` as kNobody, with the supplementary group
// `group` when it is not negative; what it printed on standard output goes
// to *out when given.
ProcessResult asNobody(Scenario& s, const std::string& script, int group = -1,
                       std::string* out = nullptr) {
  static int runs = 0;
  std::string name = "nobody-" + std::to_string(++runs);
  ProcessSpec spec;
  spec.argv = {kSetpriv,
               "--reuid=" + std::to_string(kNobody),
               "--regid=" + std::to_string(kNobody),
               group < 0 ? std::string("--clear-groups") : "--groups=" + std::to_string(group),
               "/bin/sh",
               "-c",
               script};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.stdoutPath = s.path(name + ".out");
  spec.stderrPath = s.path(name + ".err");
  spec.timeout = std::chrono::seconds(60);
  ProcessResult result = runProcess(spec);
  if (out != nullptr) *out = readFile(spec.stdoutPath);
  return result;
}

// Who runs these must be able to act as another user.
bool cannotActAsAnotherUser(std::string* why) {
  if (geteuid() != 0) {
    *why = "only root can act as another user";
    return true;
  }
  if (access(kSetpriv, X_OK) != 0) {
    *why = std::string("no ") + kSetpriv;
    return true;
  }
  return false;
}

// A jar the other user would serve: a valid archive without the Greeting
// class, so a JVM that took it prints "greeting=original".
void plantForeignJar(Scenario& s, const std::string& relative) {
  s.copyFile(paths::kTestJar, relative);
  fs::permissions(s.path(relative), fs::perms(0644));
}

class AnotherUser : public OnEachJdk {
 protected:
  void SetUp() override {
    OnEachJdk::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (cannotActAsAnotherUser(&why)) GTEST_SKIP() << why;
  }
};

// The bootstrap run writes the jar into a file the agent made 0600 before,
// so under umask 000 (containers) and 002 (a private group per user, as on
// Debian) alike no one else can open it for writing; the next start serves
// the jar that was generated.
TEST_P(AnotherUser, CannotRewriteTheJarUnderAnyUmask) {
  struct Case {
    const char* label;
    const char* umask;
    bool inTheJarsGroup;  // the other user shares the JVM user's group
  };
  const Case cases[] = {{"umask 000", "000", false}, {"umask 002", "002", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    fs::permissions(s.path(""), fs::perms(0755));
    plantForeignJar(s, "foreign.jar");
    JvmRun run = s.jvm();
    run.wrapper = {"/bin/sh", "-c", std::string("umask ") + c.umask + " && exec \"$@\"", "sh"};
    JvmResult first = s.run(run);
    ASSERT_TRUE(first.exitedWith(0)) << first.summary();
    Strings jars = s.bootstrapJars();
    ASSERT_EQ(jars.size(), 1u);
    const std::string jar = jars[0];
    Stat made = statOf(jar);
    EXPECT_EQ(made.mode, 0600u) << octal(made.mode);
    EXPECT_EQ(made.owner, geteuid());

    struct stat info;
    ASSERT_EQ(stat(jar.c_str(), &info), 0);
    ProcessResult rewrite = asNobody(s, "cat '" + s.path("foreign.jar") + "' > '" + jar + "'",
                                     c.inTheJarsGroup ? static_cast<int>(info.st_gid) : -1);
    EXPECT_TRUE(rewrite.exited && rewrite.exitStatus != 0) << rewrite.describe();

    JvmResult second = s.run(run);
    ASSERT_TRUE(second.exitedWith(0)) << second.summary();
    EXPECT_TRUE(contains(second.outLines(), "greeting=replaced")) << second.summary();
    EXPECT_TRUE(second.agentErrLines().empty()) << second.summary();
    EXPECT_EQ(s.childRuns(), 1u) << "the second start found the jar";
  }
}

// A jar of another user at the jar's name, whether planted while the folder
// was open or a hard link to their own file, is named, its name removed
// (their file stays), and the jar generated anew.
TEST_P(AnotherUser, JarOfAnotherUserIsRefusedAndGeneratedAnew) {
  struct Case {
    const char* label;
    bool hardLink;
  };
  const Case cases[] = {{"another user's jar", false},
                        {"a hard link to another user's file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    fs::permissions(s.path(""), fs::perms(0755));
    JvmResult first = s.run(s.jvm());
    ASSERT_TRUE(first.exitedWith(0)) << first.summary();
    Strings jars = s.bootstrapJars();
    ASSERT_EQ(jars.size(), 1u);
    const std::string jar = jars[0];
    fs::remove(jar);
    const std::string theirs = s.path("theirs/foreign.jar");
    if (c.hardLink) {
      s.makeDir("theirs");
      ASSERT_EQ(lchown(s.path("theirs").c_str(), kNobody, kNobody), 0);
      ProcessResult made = asNobody(s, "cp '" + std::string(paths::kTestJar) + "' '" + theirs +
                                           "' && chmod 0644 '" + theirs + "'");
      ASSERT_TRUE(made.exited && made.exitStatus == 0) << made.describe();
      ASSERT_EQ(link(theirs.c_str(), jar.c_str()), 0);
    } else {
      s.copyFile(paths::kTestJar, fs::path(jar).lexically_relative(s.path("")).string());
      fs::permissions(jar, fs::perms(0644));
      ASSERT_EQ(lchown(jar.c_str(), kNobody, kNobody), 0);
    }

    JvmResult r = s.run(s.jvm());
    ASSERT_TRUE(r.exitedWith(0)) << r.summary();
    EXPECT_TRUE(contains(r.outLines(), "greeting=replaced")) << r.summary();
    EXPECT_EQ(r.agentErrLines(),
              Strings{agentLine("ERROR", "Not using bootstrap jar " + jar + ": owned by uid " +
                                             std::to_string(kNobody) + ", not uid " +
                                             std::to_string(geteuid()))})
        << r.summary();
    EXPECT_EQ(s.childRuns(), 2u);
    Stat now = statOf(jar);
    EXPECT_EQ(now.owner, geteuid());
    EXPECT_EQ(now.mode, 0600u) << octal(now.mode);
    EXPECT_EQ(readJar(jar).entries, expectedBootstrapEntries());
    if (c.hardLink) {
      EXPECT_EQ(readFile(theirs), readFile(paths::kTestJar)) << "their file stays";
      EXPECT_EQ(statOf(theirs).owner, kNobody);
    }
  }
}

// The other user plants a link in a sticky folder everyone may write (as
// /tmp) at the not yet existing "vorna.base" of the JVM's user, pointing
// into a folder of their own that everyone may write. The kernel would not
// follow a link of theirs there (fs.protected_symlinks), and the agent does
// not either: the start ends with the base's FATAL line, and nothing is
// made or written in their folder.
TEST_P(AnotherUser, LinkPlantedInAStickyFolderIsNotFollowed) {
  GreetingScenario s(GetParam());
  fs::permissions(s.path(""), fs::perms(0755));
  s.makeDir("sticky");
  fs::permissions(s.path("sticky"), fs::perms(01777));
  s.makeDir("theirs");
  ASSERT_EQ(lchown(s.path("theirs").c_str(), kNobody, kNobody), 0);
  fs::permissions(s.path("theirs"), fs::perms(0777));
  const std::string base = s.path("sticky") + "/base";
  ProcessResult planted = asNobody(s, "ln -s '" + s.path("theirs") + "' '" + base + "'");
  ASSERT_TRUE(planted.exited && planted.exitStatus == 0) << planted.describe();
  ASSERT_EQ(statOf(base).owner, kNobody);

  JvmRun run = s.jvm({"-Dvorna.base=" + base});
  run.bootcacheProperty = false;
  JvmResult r = s.run(run);
  EXPECT_TRUE(r.exitedWith(3)) << r.summary();
  const std::string folder = base + "/bootcache";
  EXPECT_EQ(r.agentErrLines(),
            (Strings{agentLine("ERROR", "Not using bootstrap folder " + folder + ": a link in " +
                                            s.path("sticky") +
                                            ", a sticky folder others can write, owned by uid " +
                                            std::to_string(kNobody)),
                     agentLine("FATAL", "Couldn't write to " + folder +
                                            ". Please make sure that this location exists and is "
                                            "writable, or specify another location by changing "
                                            "the 'vorna.base' system property.")}))
      << r.summary();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(s.path("theirs"))) << "nothing made or written through their link";
  EXPECT_EQ(s.childRuns(), 0u);
}

// Whoever can write a folder above the bootstrap folder can rename it away
// while a JVM starts and put their own in its place; the bootstrap run and
// JDK 8's boot class path name the jar and the run's log by path. So a
// folder above it that group or others may write (a "vorna.base" made 0777,
// a home made 0775 by a umask of 002) is refused before anything is made
// below it: the ERROR line names it, and the setting ends with its FATAL
// line. The other user (who shares the JVM user's group in the second case)
// finds nothing to swap.
TEST_P(AnotherUser, FolderAboveThatOthersCanWriteIsRefused) {
  struct Case {
    const char* label;
    const char* open;  // relative: the folder others may write
    unsigned mode;
    bool home;  // the home folder; else "vorna.base"
  };
  const Case cases[] = {{"a vorna.base everyone may write", "shared", 0777, false},
                        {"a home its group may write", "grouphome", 0775, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    fs::permissions(s.path(""), fs::perms(0755));
    s.makeDir(c.open);
    fs::permissions(s.path(c.open), fs::perms(c.mode));
    const std::string open = s.path(c.open);
    JvmRun run = s.jvm(c.home ? Strings{} : Strings{"-Dvorna.base=" + open});
    run.bootcacheProperty = false;
    if (c.home) run.env = {"HOME=" + open};
    JvmResult r = s.run(run);
    EXPECT_TRUE(r.exitedWith(3)) << r.summary();
    const std::string folder = open + (c.home ? "/.kestorin/bootcache" : "/bootcache");
    const std::string fatal =
        c.home ? "Couldn't write to " + open +
                     "/.kestorin. Please make sure that this location exists and is writable, or "
                     "specify another location by setting the 'VORNA_BASE' system environment "
                     "variable."
               : "Couldn't write to " + folder +
                     ". Please make sure that this location exists and is writable, or specify "
                     "another location by changing the 'vorna.base' system property.";
    std::string refusal = "Not using bootstrap folder ";
    refusal.append(folder).append(": ").append(open);
    refusal.append(" above it is writable by group or others (mode ").append(octal(c.mode)) += ")";
    EXPECT_EQ(r.agentErrLines(), (Strings{agentLine("ERROR", refusal), agentLine("FATAL", fatal)}))
        << r.summary();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(open)) << "nothing is made below it";
    EXPECT_EQ(s.childRuns(), 0u);
  }
}

// Earlier versions left "kestorin.boot.log" readable by everyone. Another
// user who opened it then keeps that descriptor whatever its mode becomes:
// each start makes the log a new file, so the descriptor reads nothing of
// it, not the bootstrap run's command line with its "-D" values.
TEST_P(AnotherUser, DescriptorOnAnOlderLogReadsNothingOfLaterStarts) {
  GreetingScenario s(GetParam());
  fs::permissions(s.path(""), fs::perms(0755));
  s.writeFile("bootcache/kestorin.boot.log", "a line of an earlier version\n");
  fs::permissions(s.logFile(), fs::perms(0644));
  const std::string go = s.path("go");
  s.makeDir("nobody");
  ASSERT_EQ(lchown(s.path("nobody").c_str(), kNobody, kNobody), 0);
  ProcessResult reader;
  std::string seen;
  std::thread reading([&] {
    reader = asNobody(s,
                      "exec 3< '" + s.logFile() + "' && : > '" + s.path("nobody/ready") +
                          "' && while [ ! -e '" + go + "' ]; do sleep 0.05; done && cat <&3",
                      -1, &seen);
  });
  bool opened =
      waitFor([&] { return fs::exists(s.path("nobody/ready")); }, std::chrono::seconds(60));
  JvmResult r;
  if (opened) r = s.run(s.jvm({"-Dapi.token=s3cr3t-t0ken"}));
  s.writeFile("go", "");
  reading.join();
  ASSERT_TRUE(opened) << "the other user never opened the log: " << reader.describe();
  ASSERT_TRUE(r.exitedWith(0)) << r.summary();
  ASSERT_TRUE(reader.exited && reader.exitStatus == 0) << reader.describe();
  EXPECT_EQ(seen, "a line of an earlier version\n");
  std::string log = readFile(s.logFile());
  EXPECT_NE(log.find("s3cr3t-t0ken"), std::string::npos) << "the new log has the command line";
  EXPECT_EQ(statOf(s.logFile()).mode, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, AnotherUser, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e::faults
