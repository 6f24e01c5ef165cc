// The bootstrap jar cache under load and after a crash: many JVMs starting at
// once on a cold cache share one bootstrap run, and a bootstrap run killed
// halfway leaves nothing a later start takes for a cached jar.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "fault_scenario.h"

namespace fs = std::filesystem;

namespace e2e::faults {
namespace {

const std::string kGenerating = "No cached bootstrap jar, generating new one...";
// A user other than the one running the tests ("nobody" on Debian).
constexpr unsigned kNobody = 65534;

bool hasLine(const std::string& text, const std::string& line) {
  return contains(splitLines(text), line);
}

// True when /proc/locks shows a process waiting for the flock on `file`.
bool someoneWaitsFor(const std::string& file) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return false;
  std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (const std::string& line : splitLines(readFile("/proc/locks"))) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// True when /proc/locks shows a process holding the flock on `file`.
bool someoneHolds(const std::string& file) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return false;
  std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (const std::string& line : splitLines(readFile("/proc/locks"))) {
    if (line.find(" FLOCK ") != std::string::npos && line.find("->") == std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The permission bits of `path` itself, or -1 when there is nothing there.
int modeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

class ColdCache : public OnEachJdk {};

TEST_P(ColdCache, EightJvmsStartedAtOnceRunOneChildAndAllUseItsCompleteJar) {
  GreetingScenario s(GetParam());
  constexpr int kJvms = 8;
  // The bootstrap run waits a second, so that every JVM arrives while it runs.
  std::vector<JvmResult> results =
      s.runTogether(std::vector<JvmRun>(kJvms, s.jvm({"-Dkestorin.test.tamsel.sleepMs=1000"})));
  for (int i = 0; i < kJvms; i++) {
    const JvmResult& r = results[i];
    EXPECT_TRUE(r.exitedWith(0)) << "JVM " << i << ": " << r.summary();
    EXPECT_TRUE(contains(r.outLines(), "greeting=replaced")) << "JVM " << i << ": " << r.summary();
  }
  EXPECT_EQ(s.childRuns(), 1u);
  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  JarContents jar = readJar(jars[0]);
  EXPECT_EQ(jar.error, "");
  EXPECT_EQ(jar.entries, expectedBootstrapEntries());
  // The jar, its lock file, its run's log and the log; no stray part files.
  std::string name = fs::path(jars[0]).filename().string();
  Strings files;
  for (const auto& entry : fs::directory_iterator(s.bootcache())) {
    files.push_back(entry.path().filename().string());
  }
  Strings expected = {"kestorin.boot.log", name, name + ".lock", name + ".log"};
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

enum class Killed { kChild, kJvm, kBoth };

struct KillCase {
  const char* label;
  Killed killed;
};

// A first JVM's bootstrap run writes half the jar and hangs; a second JVM with
// the same cache key waits for the lock; then the run is killed.
TEST_P(ColdCache, BootstrapRunKilledHalfwayLeavesNoCacheHit) {
  const KillCase cases[] = {{"the bootstrap run is killed", Killed::kChild},
                            // Its child lives on, holding the half jar open, and never finishes.
                            {"the generating JVM is killed", Killed::kJvm},
                            {"the generating JVM is killed with its bootstrap run", Killed::kBoth}};
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.label);
    GreetingScenario s(GetParam());
    const std::string pidFile = s.path("hung.pid");
    // DEBUG lines on standard error: the two JVMs share one log file.
    JvmRun hung = s.jvm();
    hung.agents = {std::string("debug")};
    hung.env = {"KESTORIN_TEST_TAMSEL_HANG=" + pidFile};
    JvmRun waiting = s.jvm();
    waiting.agents = {std::string("debug")};
    ProcessSpec hungSpec = s.processFor(hung);
    ProcessSpec waitingSpec = s.processFor(waiting);
    // Whatever goes wrong below, these end the JVMs in the end.
    hungSpec.timeout = std::chrono::seconds(150);
    waitingSpec.timeout = std::chrono::seconds(150);

    ProcessResult hungResult;
    ProcessResult waitingResult;
    std::thread hungThread([&] { hungResult = runProcess(hungSpec); });
    bool halfWritten = waitFor([&] { return fs::exists(pidFile); }, std::chrono::seconds(90));
    std::thread waitingThread;
    std::string jarPath;
    pid_t child = 0;
    if (halfWritten) {
      waitingThread = std::thread([&] { waitingResult = runProcess(waitingSpec); });
      Strings jars = s.bootstrapJars();
      EXPECT_EQ(jars.size(), 1u);
      if (!jars.empty()) jarPath = jars[0];
      std::string lock = jarPath + ".lock";
      EXPECT_TRUE(waitFor([&] { return someoneWaitsFor(lock); }, std::chrono::seconds(90)))
          << "the second JVM never waited for " << lock;
      child = std::stoi(readFile(pidFile));
      // The generating JVM is the child's parent and leads its process group.
      pid_t jvm = getpgid(child);
      switch (c.killed) {
        case Killed::kChild:
          EXPECT_EQ(kill(child, SIGKILL), 0);
          break;
        case Killed::kJvm:
          EXPECT_EQ(kill(jvm, SIGKILL), 0);
          break;
        case Killed::kBoth:
          EXPECT_EQ(kill(-jvm, SIGKILL), 0);
          break;
      }
    } else {
      ADD_FAILURE() << "the bootstrap run never wrote half a jar";
    }
    hungThread.join();
    if (waitingThread.joinable()) waitingThread.join();
    if (c.killed == Killed::kJvm && child != 0) kill(child, SIGKILL);
    if (!halfWritten) continue;

    JvmResult h = s.resultOf(hungSpec, hungResult);
    if (c.killed != Killed::kChild) {
      EXPECT_TRUE(!h.process.exited && h.process.signal == SIGKILL) << h.summary();
    } else {
      // The child's end by signal 9 is its exit code; what it wrote goes.
      EXPECT_TRUE(h.exitedWith(SIGKILL)) << h.summary();
      EXPECT_TRUE(hasLine(h.err, agentLine("ERROR", "Process finished with exit code 9")))
          << h.summary();
      EXPECT_TRUE(hasLine(h.err, agentLine("DEBUG", "Removed bootstrap jar " + jarPath)))
          << h.summary();
    }
    EXPECT_FALSE(contains(h.outLines(), "greeting=replaced")) << h.summary();

    JvmResult w = s.resultOf(waitingSpec, waitingResult);
    ASSERT_TRUE(w.exitedWith(0)) << w.summary();
    EXPECT_TRUE(contains(w.outLines(), "greeting=replaced")) << w.summary();
    EXPECT_TRUE(hasLine(w.err, agentLine("DEBUG", kGenerating))) << w.summary();
    EXPECT_EQ(s.bootstrapJars(), Strings{jarPath});
    // The half jar, left when its JVM died, is removed first.
    EXPECT_EQ(hasLine(w.err, agentLine("DEBUG", "Removed bootstrap jar " + jarPath)),
              c.killed != Killed::kChild)
        << w.summary();
    EXPECT_EQ(s.childRuns(), 2u);
    JarContents jar = readJar(jarPath);
    EXPECT_EQ(jar.error, "");
    EXPECT_EQ(jar.entries, expectedBootstrapEntries());

    JvmResult later = s.run(s.jvm());
    ASSERT_TRUE(later.exitedWith(0)) << later.summary();
    EXPECT_TRUE(contains(later.outLines(), "greeting=replaced")) << later.summary();
    EXPECT_TRUE(contains(s.logLines(),
                         agentLine("DEBUG", "Bootstrap jar found from bootcache: " + jarPath)));
    EXPECT_EQ(s.childRuns(), 2u) << "a cache hit runs no child";
  }
}

// The lock's wait has no bound, so the lock file is this user's alone
// (0600): another user who can reach the folder cannot open it, and so
// cannot take the lock and hold every start up. The log files are 0600 too:
// they hold every system property.
TEST_P(ColdCache, AnotherUserCannotHoldTheStartsUp) {
  const char* const setpriv = "/usr/bin/setpriv";
  const char* const flock = "/usr/bin/flock";
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  if (access(setpriv, X_OK) != 0 || access(flock, X_OK) != 0) {
    GTEST_SKIP() << "no " << setpriv << " or " << flock;
  }
  GreetingScenario s(GetParam());
  JvmResult first = s.run(s.jvm());
  ASSERT_TRUE(first.exitedWith(0)) << first.summary();
  Strings jars = s.bootstrapJars();
  ASSERT_EQ(jars.size(), 1u);
  const std::string lock = jars[0] + ".lock";
  for (const std::string& file : {s.logFile(), lock, jars[0] + ".log"}) {
    EXPECT_EQ(modeOf(file), 0600) << file;
  }

  // Every folder on the way is open to the other user: only the lock file's
  // own mode keeps it out.
  fs::permissions(s.path(""), fs::perms(0755));
  ProcessSpec holder;
  holder.argv = {setpriv,
                 "--reuid=" + std::to_string(kNobody),
                 "--regid=" + std::to_string(kNobody),
                 "--clear-groups",
                 flock,
                 "-x",
                 lock,
                 "/bin/sleep",
                 "600"};
  holder.env = {"PATH=/usr/bin:/bin"};
  holder.stdoutPath = s.path("holder.out");
  holder.stderrPath = s.path("holder.err");
  holder.timeout = std::chrono::seconds(60);
  ProcessResult held;
  std::atomic<bool> holderDone{false};
  std::thread holding([&] {
    held = runProcess(holder);
    holderDone = true;
  });
  waitFor([&] { return holderDone || someoneHolds(lock); }, std::chrono::seconds(30));
  EXPECT_FALSE(someoneHolds(lock)) << "another user holds the lock";

  ProcessSpec second = s.processFor(s.jvm());
  second.timeout = std::chrono::seconds(45);
  JvmResult r = s.resultOf(second, runProcess(second));
  EXPECT_TRUE(r.exitedWith(0)) << r.summary();
  EXPECT_TRUE(hasLine(r.out, "greeting=replaced")) << r.summary();
  holding.join();
  EXPECT_TRUE(held.exited && held.exitStatus != 0) << held.describe();
  EXPECT_NE(readFile(holder.stderrPath).find("Permission denied"), std::string::npos)
      << readFile(holder.stderrPath);
}

// A process's command line is readable by every local user. While a
// bootstrap run works, another user reads its command line: on JDK 9 and
// later it names no system property (they went through a VM options file),
// so a secret given as "-D" stays private; JDK 8's JVM reads no VM options
// files, and there the secret is on the command line, the exposure
// the threat model names.
TEST_P(ColdCache, AnotherUserReadsNoPropertyFromTheBootstrapRunsCommandLine) {
  const char* const setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  if (access(setpriv, X_OK) != 0) GTEST_SKIP() << "no " << setpriv;
  GreetingScenario s(GetParam());
  const std::string secret = "db-password-3f9a";
  const std::string pidFile = s.path("hung.pid");
  JvmRun hung = s.jvm({"-Dkestorin.test.secret=" + secret});
  hung.env = {"KESTORIN_TEST_TAMSEL_HANG=" + pidFile};
  ProcessSpec hungSpec = s.processFor(hung);
  hungSpec.timeout = std::chrono::seconds(150);
  ProcessResult hungResult;
  std::thread hungThread([&] { hungResult = runProcess(hungSpec); });
  bool running = waitFor([&] { return fs::exists(pidFile); }, std::chrono::seconds(90));
  std::string seen;
  ProcessResult watched;
  if (running) {
    pid_t child = std::stoi(readFile(pidFile));
    ProcessSpec watcher;
    watcher.argv = {setpriv,
                    "--reuid=" + std::to_string(kNobody),
                    "--regid=" + std::to_string(kNobody),
                    "--clear-groups",
                    "/bin/cat",
                    "/proc/" + std::to_string(child) + "/cmdline"};
    watcher.env = {"PATH=/usr/bin:/bin"};
    watcher.stdoutPath = s.path("watcher.out");
    watcher.stderrPath = s.path("watcher.err");
    watcher.timeout = std::chrono::seconds(30);
    watched = runProcess(watcher);
    seen = readFile(watcher.stdoutPath);
    // The generating JVM leads the child's process group.
    kill(-getpgid(child), SIGKILL);
  } else {
    ADD_FAILURE() << "the bootstrap run never started";
  }
  hungThread.join();
  if (!running) return;
  ASSERT_TRUE(watched.exited && watched.exitStatus == 0)
      << watched.describe() << ": " << readFile(s.path("watcher.err"));
  Strings arguments = splitNul(seen);
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments[0], javaHome(GetParam()) + "/bin/java");
  const bool optionsFile = featureVersion(GetParam()) >= 9;
  EXPECT_EQ(seen.find(secret) != std::string::npos, !optionsFile)
      << ::testing::PrintToString(arguments);
  if (optionsFile) {
    // The launcher, the class path, the options file, the main class.
    EXPECT_EQ(arguments.size(), 5u) << ::testing::PrintToString(arguments);
    for (const std::string& argument : arguments) {
      EXPECT_NE(argument.rfind("-D", 0), 0u) << argument;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Jdks, ColdCache, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e::faults
