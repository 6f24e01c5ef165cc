#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

// A JVM to run the scenarios on.
struct Jdk {
  std::string name;  // test name suffix: letters, digits, underscores
  std::string java;  // the launcher
  // The agent library its JVMs load; empty: the one this build made.
  std::string agent;
  // Where `agent` is named (environment or CMake cache) when it is another
  // build's; the JDK is skipped while that names no library.
  std::string agentVariable;
  // Options every JVM start on it gets, right after -Xcheck:jni -Xverify:all.
  std::vector<std::string> options;
  // Runs under an emulator: no sanitizer runtime.
  bool emulated = false;
  // The userland its JVMs run in, changed root into (chroot_run.cpp), with
  // the test folders and the build tree at their own paths; empty: this
  // machine's. `java` is then the launcher's path inside.
  std::string root;
  // The scenarios ("Suite.Test") it runs; empty: every one.
  std::vector<std::string> scenarios;
};

// JDK 17 always; Temurin 25 where it is installed; the i386 JDK 17 under
// qemu-i386 with the 32-bit agent, for a smoke set, where both are there;
// JDK 11 and JDK 17 of a Debian 11 userland, and JDK 8 and JDK 21 of a Debian
// unstable userland, with its i386 JDK 8 (a smoke set, 32-bit agent) and
// arm64 JDK 21 (aarch64 agent) under that userland's qemu-user
// (scripts/install-deps.sh builds both), where they are there and this
// machine lets a process chroot into them. Skipped otherwise.
std::vector<Jdk> allJdks();
std::string jdkName(const ::testing::TestParamInfo<Jdk>& info);
// Names the JDK in failure messages instead of dumping its bytes.
void PrintTo(const Jdk& jdk, std::ostream* out);

// The command that starts `java`, a launcher of `jdk` named as its JVMs see
// paths: the launcher itself, or the chroot run into its userland.
std::vector<std::string> javaCommand(const Jdk& jdk, const std::string& java);
// Where a file of `jdk`'s own userland lies on this machine (the test
// folders and the build tree are at the same paths in both).
std::string hostPath(const Jdk& jdk, const std::string& path);
// `path` with its symbolic links resolved as `jdk`'s JVMs resolve them; a
// part that does not exist is kept as it is.
std::string canonicalIn(const Jdk& jdk, const std::string& path);
// The "java.home" of a JVM started by `launcher` of `jdk`'s userland: the
// folder above its bin/, or that folder's jre/ where it has one (JDK 8).
std::string javaHomeOf(const Jdk& jdk, const std::string& launcher);
// The "java.home" of `jdk`'s JVMs.
std::string javaHome(const Jdk& jdk);
// `jdk`'s feature version: 8, 11, 17, 25; 0 (and a failure) when neither
// its release file nor its layout tells.
int featureVersion(const Jdk& jdk);
// Whether `jdk`'s JVMs publish "sun.boot.class.path" at load time (JDK 8),
// so a Tamsel jar is put on the boot class path instead of emulated.
bool patchesBootClassPath(const Jdk& jdk);

// Fixture for scenarios run once per JDK; skips a JDK that is not installed,
// a scenario outside the JDK's set, a JDK whose agent built elsewhere is not
// named, and a JDK of another userland where this machine cannot run it
// there.
class OnEachJdk : public ::testing::TestWithParam<Jdk> {
 protected:
  void SetUp() override;
};

// One JVM start. Defaults: one -agentpath without options, the test app's
// "greet" command, and the scenario's bootstrap folder by property.
struct JvmRun {
  // One -agentpath option per element; a value is its options text.
  std::vector<std::optional<std::string>> agents{std::nullopt};
  // The library as -agentpath names it; empty: its absolute path. The JVM
  // runs in the scenario's folder, so a relative path starts there.
  std::string libraryAs;
  std::vector<std::string> jvmArgs;
  std::string classPath;  // empty: the test app
  std::string mainClass = "e2e.app.Main";
  std::vector<std::string> appArgs{"greet"};
  std::vector<std::string> env;  // "NAME=value"; a PATH or HOME here replaces the default
  bool bootcacheProperty = true;
  std::string java;                  // empty: the scenario's JDK
  std::vector<std::string> wrapper;  // a command the JVM is started through
};

struct JvmResult {
  ProcessResult process;
  std::string out;
  std::string err;

  bool exitedWith(int status) const;
  std::vector<std::string> outLines() const;
  std::vector<std::string> errLines() const;
  // Standard error lines written by the agent's logger.
  std::vector<std::string> agentErrLines() const;
  // How it ended and what it printed, for failure messages.
  std::string summary() const;
};

struct TransformCall {
  std::string name;
  std::string kind;  // "load" or "redefine"
  long length = 0;
  std::string loader;  // the loader's class, or "bootstrap"
};

// What the test Java side's transform saw (kestorin.test.record).
struct TransformRecord {
  std::vector<TransformCall> calls;
  std::vector<std::string> notes;  // lines beginning with "#"

  size_t count(const std::string& name) const;
  // The first call for `name`, if any.
  std::optional<TransformCall> find(const std::string& name) const;
};

// A private folder for one or more JVM starts:
//   agent/libkestorin64.so and agent/kestorin.jar (the test Java side)
//   home/       HOME of every JVM
//   bootcache/  the bootstrap folder named by -Dvorna.bootcache.dir
// The folder is removed afterwards unless the test failed.
class Scenario {
 public:
  explicit Scenario(Jdk jdk);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  std::string path(const std::string& relative) const;
  const std::string& library() const { return library_; }
  std::string agentDir() const { return path("agent"); }
  std::string jar() const { return path("agent/kestorin.jar"); }
  std::string home() const { return path("home"); }
  std::string bootcache() const { return path("bootcache"); }
  std::string logFile() const { return bootcache() + "/kestorin.boot.log"; }

  // Moves the agent library into `relativeDir` (created as needed).
  void moveLibraryTo(const std::string& relativeDir);
  // Puts a copy of `source` at `relativePath`, e.g. "agent/kestorin.jar".
  void copyFile(const std::string& source, const std::string& relativePath);
  void writeFile(const std::string& relativePath, const std::string& content);
  void makeDir(const std::string& relativePath);
  void remove(const std::string& relativePath);

  // Starts the JVM and waits for it. Fails the test on any -Xcheck:jni
  // warning in either output.
  JvmResult run(const JvmRun& run);
  // Starts every JVM of `runs` at once and waits for all of them; the
  // results in the same order, each checked as run() checks it.
  std::vector<JvmResult> runTogether(const std::vector<JvmRun>& runs);
  // The two halves of run(), for callers that start several JVMs at once:
  // the process to start (with output files of its own), and what it left.
  ProcessSpec processFor(const JvmRun& run);
  JvmResult resultOf(const ProcessSpec& spec, const ProcessResult& process) const;

  std::vector<std::string> logLines() const { return logLinesAt(logFile()); }
  std::vector<std::string> logLinesAt(const std::string& file) const;
  // What loadClassAndCallPremain and the premain class wrote.
  std::vector<std::string> premainLines() const;
  TransformRecord transformRecord() const;

 private:
  Jdk jdk_;
  std::string root_;
  std::string library_;
  int runs_ = 0;
  // JDK 8 draws -Xcheck:jni warnings of its own, its launcher one per
  // application argument: how many each run's standard output may hold.
  bool jdk8Warnings_ = false;
  std::map<std::string, size_t> launcherWarnings_;
};

std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);
// The texts of `bytes`, each ended by a NUL byte, as a command-line record
// holds them; a last text without its NUL counts too.
std::vector<std::string> splitNul(const std::string& bytes);
bool contains(const std::vector<std::string>& lines, const std::string& line);
// Lines of HotSpot's -Xcheck:jni reports, told apart from the other
// "WARNING:" notices newer JDKs print (restricted native access).
std::vector<std::string> jniWarnings(const std::string& output);

// The agent's log line for `level` and `message`.
std::string agentLine(const std::string& level, const std::string& message);

}  // namespace e2e
