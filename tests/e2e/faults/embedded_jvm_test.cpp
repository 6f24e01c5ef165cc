// A JVM embedded by a native program (JNI_CreateJavaVM on the libjvm.so that
// LD_LIBRARY_PATH finds through a link to the JDK's home) passes that
// LD_LIBRARY_PATH on to the bootstrap run, whose launcher then starts itself
// again: whatever it was given through argument files lands on the new
// command line, which every local user can read while the run lasts.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "embedding_host_paths.h"
#include "fault_scenario.h"

namespace fs = std::filesystem;

namespace e2e::faults {
namespace {

// A user other than the one running the tests ("nobody" on Debian).
constexpr unsigned kNobody = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

class EmbeddedJvm : public OnEachJdk {};

// The parent process of `pid`, or 0.
pid_t parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// `root` and every process descending from it.
std::set<pid_t> processTree(pid_t root) {
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (tree.count(pid) == 0 && tree.count(parentOf(pid)) != 0) grew = tree.insert(pid).second;
    }
  }
  return tree;
}

// /proc/PID/cmdline as user nobody reads it.
std::string cmdlineAsNobody(Scenario& s, pid_t pid) {
  ProcessSpec watcher;
  watcher.argv = {kSetpriv,
                  "--reuid=" + std::to_string(kNobody),
                  "--regid=" + std::to_string(kNobody),
                  "--clear-groups",
                  "/bin/cat",
                  "/proc/" + std::to_string(pid) + "/cmdline"};
  watcher.env = {"PATH=/usr/bin:/bin"};
  watcher.stdoutPath = s.path("watcher.out");
  watcher.stderrPath = s.path("watcher.err");
  watcher.timeout = std::chrono::seconds(30);
  ProcessResult watched = runProcess(watcher);
  EXPECT_TRUE(watched.exited && watched.exitStatus == 0)
      << watched.describe() << ": " << readFile(s.path("watcher.err"));
  return readFile(watcher.stdoutPath);
}

// The value of `name` in the environment of process `pid` (read as root).
std::string environmentOf(pid_t pid, const std::string& name) {
  for (const std::string& entry : splitNul(readFile("/proc/" + std::to_string(pid) + "/environ"))) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "(unset)";
}

// The embedding program, whose libjvm.so LD_LIBRARY_PATH finds through a
// link to the JDK's home (the text differs from the JDK's own folder), is
// given a secret through JAVA_TOOL_OPTIONS only. While its bootstrap run is
// held halfway, user nobody reads the command line of every process of the
// run: the launcher has started itself again (it changed LD_LIBRARY_PATH),
// and still no "-D" option and no part of the secret is there, since the
// run's options went through a VM options file the JVM reads itself. A
// start after that generates the jar through the same launcher and uses it,
// the secret having reached the run's JVM. JDK 8 reads no VM options file
// and keeps its command line: the threat model's residual.
TEST_P(EmbeddedJvm, AnotherUserReadsNoPropertyFromARunWhoseLauncherStartsAgain) {
  const Jdk& jdk = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  if (jdk.emulated) GTEST_SKIP() << "the embedding host is built for this machine only";
  if (featureVersion(jdk) < 9) GTEST_SKIP() << "JDK 8 keeps the run's command line";
  // A userland's glibc may be older than this machine's.
  std::string hostProgram = embedding::kHost;
  if (!jdk.root.empty()) {
    hostProgram = embedding::kHostForOldGlibc;
    if (access(hostProgram.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no " << hostProgram << " (Zig builds it for glibc 2.17)";
    }
  }
  GreetingScenario s(jdk);
  const std::string home = javaHome(jdk);
  // The link is read in the JDK's own userland, where the scenario's folder
  // is at the same path.
  fs::create_directory_symlink(home, s.path("jdk-link"));
  const std::string libraryPath = s.path("jdk-link") + "/lib/server";
  const std::string secret = "db-password-7c21";
  const std::string pidFile = s.path("hung.pid");
  JvmRun hung = s.jvm();
  hung.java = hostProgram;
  hung.env = {"LD_LIBRARY_PATH=" + libraryPath,
              "JAVA_TOOL_OPTIONS=-Dkestorin.test.secret=" + secret,
              "KESTORIN_TEST_TAMSEL_HANG=" + pidFile};
  ProcessSpec hungSpec = s.processFor(hung);
  hungSpec.timeout = std::chrono::seconds(150);
  ProcessResult hungResult;
  std::thread hungThread([&] { hungResult = runProcess(hungSpec); });
  bool running = waitFor([&] { return fs::exists(pidFile); }, std::chrono::seconds(90));
  std::map<pid_t, std::string> seen;
  pid_t run = 0;
  pid_t host = 0;
  std::string runLibraryPath;
  if (running) {
    run = std::stoi(readFile(pidFile));
    host = parentOf(run);
    runLibraryPath = environmentOf(run, "LD_LIBRARY_PATH");
    for (pid_t pid : processTree(run)) seen[pid] = cmdlineAsNobody(s, pid);
    seen[host] = cmdlineAsNobody(s, host);
    kill(-getpgid(run), SIGKILL);
  } else {
    ADD_FAILURE() << "the bootstrap run never started: " << readFile(hungSpec.stderrPath);
  }
  hungThread.join();
  if (!running) return;
  EXPECT_NE(runLibraryPath, libraryPath) << "the launcher did not start itself again";
  EXPECT_NE(runLibraryPath.find(libraryPath), std::string::npos) << runLibraryPath;
  for (const auto& [pid, cmdline] : seen) {
    Strings arguments = splitNul(cmdline);
    EXPECT_EQ(cmdline.find(secret), std::string::npos)
        << pid << ": " << ::testing::PrintToString(arguments);
    if (pid == host) continue;
    ASSERT_FALSE(arguments.empty()) << pid;
    EXPECT_EQ(arguments[0], home + "/bin/java");
    for (const std::string& argument : arguments) {
      EXPECT_NE(argument.rfind("-D", 0), 0u) << pid << ": " << argument;
    }
  }

  // Held no longer: the run completes and its jar serves the start.
  JvmRun whole = hung;
  whole.env.pop_back();
  JvmResult result = s.run(whole);
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  EXPECT_TRUE(contains(result.outLines(), "greeting=replaced")) << result.summary();
  std::vector<Strings> options = s.childOptions();
  ASSERT_FALSE(options.empty());
  EXPECT_NE(
      std::find(options.back().begin(), options.back().end(), "-Dkestorin.test.secret=" + secret),
      options.back().end())
      << ::testing::PrintToString(options.back());
  std::vector<Strings> commands = s.childCommands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& argument : commands.back()) {
    EXPECT_NE(argument.rfind("-D", 0), 0u) << argument;
  }
}

INSTANTIATE_TEST_SUITE_P(Jdks, EmbeddedJvm, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e::faults
