#include "scenario.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_paths.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

// HotSpot under qemu-user: the JIT compilers, the parallel collectors, the
// shared archive and the perf data file make JVM starts slow and shutdown
// flaky, so the emulated 32-bit JVMs run interpreted with the serial
// collector.
const std::vector<std::string> kEmulationOptions = {"-Xint", "-XX:+UseSerialGC", "-Xshare:off",
                                                    "-XX:-UsePerfData"};

// The arm64 HotSpot under the newer qemu-user of the Debian unstable
// userland maps its shared archive and shuts down cleanly; interpreted, it
// starts in half the time it takes with its compilers.
const std::vector<std::string> kArm64EmulationOptions = {"-Xint", "-XX:+UseSerialGC",
                                                         "-XX:-UsePerfData"};

// A JVM start under emulation takes seconds, so the emulated 32-bit JDKs run
// one scenario per step of the agent's life: load and log, premain, a class
// transformed while it loads, a redefinition, Tamsel starts with their child
// JVM and the bootstrap jar put on the boot class path (JDK 8) or emulated.
const std::vector<std::string> kEmulatedSmokeSet = {
    "LoadSequence.CleanRunLogsEveryStepToTheFileAndNothingToStandardError",
    "VmStart.PremainGetsManifestClassAndJarPathWithPropertiesAlreadySet",
    "Transform.ReturnedBytesDefineTheClass",
    "Natives.RedefinitionDefinesTheBytesAfterTransformAndThrowsForEveryRefusal",
    "TamselTest.FirstStartRunsTheChildAndTheSecondUsesTheCache",
    "TamselTest.ClassWithAnEntryInTheBootstrapJarIsDefinedFromIt",
};

// The arm64 JDK: the smoke set, the natives (but the native method prefix,
// whose library this tree builds for x86-64 only), a failing bootstrap run,
// and the fault scenarios (but a launcher that cannot be executed: qemu-user
// runs posix_spawn as a plain fork, so every such launcher exits with 127).
// Its JVMs start in 2 to 3 s: every scenario but the load ones took over 6
// minutes of processor time.
const std::vector<std::string> kEmulatedArm64Set = [] {
  std::vector<std::string> set = kEmulatedSmokeSet;
  set.insert(set.end(),
             {"TamselTest.FailingChildEndsTheJvmWithItsExitCodeAndLeavesNoJar",
              "Natives.AllLoadedClassesAfterStartHoldTheAppsClasses",
              "Natives.RetransformationPassesTheClassThroughTransformOnceAndDefinesTheResult",
              "Natives.RetransformationErrorsBecomeTheirExceptions",
              "Natives.RedefinitionFromInsideTransformStaysOutOfTransform",
              "Natives.ManyClassesInOneCallEachPassTransformOnce",
              "Natives.TwoThreadsRetransformWhileTwoLoadEachEventHandledOnce",
              "ColdCache.EightJvmsStartedAtOnceRunOneChildAndAllUseItsCompleteJar",
              "ColdCache.BootstrapRunKilledHalfwayLeavesNoCacheHit",
              "ColdCache.AnotherUserCannotHoldTheStartsUp",
              "BadInput.DamagedCompanionJarIsFatalWithAdviceAndTheCachedJarStaysIntact",
              "BadInput.DamagedCachedJarIsRemovedAndGeneratedAnew",
              "BadInput.ManifestOfTenMegabytesIsRead", "BadInput.BlanksAndNonAsciiInPathsWork",
              "BadInput.CompanionJarPathOutsideTheBmpReachesTheJavaSideIntact",
              "BadInput.ReadOnlyBootstrapFolderIsPassedOverOrFatalAndStaysIntact",
              "BadInput.BootstrapFolderVanishingDuringTheBootstrapRunEndsTheJvmWithItsExitCode"});
  return set;
}();

// "Suite.Test" of the running test, without the instantiation prefix and
// the parameter suffix gtest adds.
std::string currentScenario() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string suite = info->test_suite_name();
  std::string test = info->name();
  suite = suite.substr(suite.find('/') + 1);
  test = test.substr(0, test.find('/'));
  return suite + "." + test;
}

}  // namespace

std::vector<Jdk> allJdks() {
  // The 32-bit and aarch64 agents are built in trees of their own; the
  // environment may name them instead of the build's cache.
  auto agent = [](const char* variable, const char* cached) {
    const char* named = getenv(variable);
    return std::string(named != nullptr ? named : cached);
  };
  const std::string agent32 = agent("KESTORIN_E2E_AGENT32", paths::kAgent32);
  const std::string agentAarch64 = agent("KESTORIN_E2E_AGENT_AARCH64", paths::kAgentAarch64);
  // JDKs of other userlands, named by their paths inside.
  auto chrooted = [](const char* name, const char* root, const char* java) {
    return Jdk{name, java, "", "", {}, false, root, {}};
  };
  return {
      {"jdk17", paths::kJdk17, "", "", {}, false, "", {}},
      {"temurin25", paths::kTemurin25, "", "", {}, false, "", {}},
      {"jdk17_i386", paths::kJdk17I386, agent32, "KESTORIN_E2E_AGENT32", kEmulationOptions, true,
       "", kEmulatedSmokeSet},
      chrooted("bullseye_jdk11", paths::kBullseye, "/usr/lib/jvm/java-11-openjdk-amd64/bin/java"),
      chrooted("bullseye_jdk17", paths::kBullseye, "/usr/lib/jvm/java-17-openjdk-amd64/bin/java"),
      chrooted("sid_jdk8", paths::kSid, "/usr/lib/jvm/java-8-openjdk-amd64/bin/java"),
      chrooted("sid_jdk21", paths::kSid, "/usr/lib/jvm/java-21-openjdk-amd64/bin/java"),
      {"sid_jdk8_i386", paths::kJdk8I386, agent32, "KESTORIN_E2E_AGENT32", kEmulationOptions, true,
       paths::kSid, kEmulatedSmokeSet},
      {"sid_jdk21_arm64", paths::kJdk21Arm64, agentAarch64, "KESTORIN_E2E_AGENT_AARCH64",
       kArm64EmulationOptions, true, paths::kSid, kEmulatedArm64Set},
  };
}

std::string jdkName(const ::testing::TestParamInfo<Jdk>& info) {
  return info.param.name;
}

void PrintTo(const Jdk& jdk, std::ostream* out) {
  *out << jdk.name << " (" << jdk.java << (jdk.root.empty() ? "" : " in " + jdk.root) << ")";
}

namespace {

// The chroot run of `command` in `root`: the folders the scenarios name by
// absolute path (their own under the test temporary folder, and the build
// tree with the agent, the jars and the class files) at the same paths.
std::vector<std::string> chrootCommand(const std::string& root, const std::string& command) {
  return {paths::kChrootRun, root, ::testing::TempDir(), paths::kBuildTree, "--", command};
}

// Why no process can be run in `root` here (not root, no mount namespace, no
// chroot), or nothing. Tried once per userland and test process.
std::string chrootRefusal(const std::string& root) {
  static std::map<std::string, std::string> refusals;
  auto known = refusals.find(root);
  if (known != refusals.end()) return known->second;
  std::string pattern = ::testing::TempDir() + "kestorin-chroot-probe-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  std::string refusal;
  if (mkdtemp(buffer.data()) == nullptr) {
    refusal = "cannot make a probe folder from " + pattern;
  } else {
    std::string probe = buffer.data();
    ProcessSpec spec;
    spec.argv = chrootCommand(root, "/bin/true");
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.workingDir = probe;
    spec.stdoutPath = probe + "/out";
    spec.stderrPath = probe + "/err";
    spec.timeout = std::chrono::seconds(60);
    ProcessResult result = runProcess(spec);
    if (!(result.exited && result.exitStatus == 0)) {
      refusal = "cannot run a process chrooted into " + root + " here (" + result.describe() +
                "): " + readFile(spec.stderrPath);
    }
    std::error_code ignored;
    fs::remove_all(probe, ignored);
  }
  refusals[root] = refusal;
  return refusal;
}

}  // namespace

std::vector<std::string> javaCommand(const Jdk& jdk, const std::string& java) {
  if (jdk.root.empty()) return {java};
  return chrootCommand(jdk.root, java);
}

namespace {

bool isUnder(const std::string& path, const std::string& folder) {
  std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path == folder || path.rfind(prefix, 0) == 0;
}

}  // namespace

std::string hostPath(const Jdk& jdk, const std::string& path) {
  if (jdk.root.empty() || isUnder(path, ::testing::TempDir()) || isUnder(path, paths::kBuildTree)) {
    return path;
  }
  return jdk.root + path;
}

std::string canonicalIn(const Jdk& jdk, const std::string& path) {
  if (jdk.root.empty()) return fs::weakly_canonical(path).string();
  // Resolved by hand: an absolute link target starts again at the userland's
  // root, not this machine's.
  std::vector<std::string> pending;  // components still to walk, last first
  auto push = [&pending](const fs::path& from) {
    std::vector<std::string> components;
    for (const fs::path& component : from.relative_path()) components.push_back(component.string());
    pending.insert(pending.end(), components.rbegin(), components.rend());
  };
  push(path);
  fs::path resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string component = pending.back();
    pending.pop_back();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / component;
    fs::path onHost = hostPath(jdk, next.string());
    if (!fs::is_symlink(onHost)) {
      resolved = next;
      continue;
    }
    if (++links > 40) {
      ADD_FAILURE() << "too many symbolic links resolving " << path << " in " << jdk.root;
      return path;
    }
    fs::path target = fs::read_symlink(onHost);
    if (target.is_absolute()) resolved = "/";
    push(target);
  }
  return resolved.string();
}

std::string javaHomeOf(const Jdk& jdk, const std::string& launcher) {
  fs::path home = fs::path(canonicalIn(jdk, launcher)).parent_path().parent_path();
  fs::path jre = home / "jre";
  bool hasJre = fs::is_directory(hostPath(jdk, canonicalIn(jdk, (jre / "lib").string())));
  return hasJre ? jre.string() : home.string();
}

std::string javaHome(const Jdk& jdk) {
  return javaHomeOf(jdk, jdk.java);
}

namespace {

// The value of `key` (e.g. "JAVA_VERSION") in `jdk`'s release file; nothing
// when the file or the key is missing.
std::optional<std::string> jdkRelease(const Jdk& jdk, const std::string& key) {
  // The release file is in the JDK's folder, above a JDK 8's jre/.
  fs::path home = fs::path(canonicalIn(jdk, jdk.java)).parent_path().parent_path();
  if (home.filename() == "jre") home = home.parent_path();
  // KEY="value" lines.
  const std::string prefix = key + "=\"";
  std::string release = hostPath(jdk, canonicalIn(jdk, (home / "release").string()));
  for (const std::string& line : splitLines(readFile(release))) {
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() && line.back() == '"') {
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

int featureVersion(const Jdk& jdk) {
  // "1.8.0_504" up to JDK 8, "17.0.12" later.
  std::optional<std::string> version = jdkRelease(jdk, "JAVA_VERSION");
  if (version) {
    if (version->rfind("1.", 0) == 0) version->erase(0, 2);
    return std::atoi(version->c_str());
  }
  // Debian's JDK 8 has no release file; its rt.jar went with JDK 9.
  if (fs::is_regular_file(hostPath(jdk, canonicalIn(jdk, javaHome(jdk) + "/lib/rt.jar")))) {
    return 8;
  }
  ADD_FAILURE() << "no JAVA_VERSION in the release file of " << jdk.name << ", and no lib/rt.jar";
  return 0;
}

bool patchesBootClassPath(const Jdk& jdk) {
  return featureVersion(jdk) == 8;
}

void OnEachJdk::SetUp() {
  const Jdk& jdk = GetParam();
  if (!jdk.root.empty()) {
    if (!fs::is_directory(jdk.root)) {
      GTEST_SKIP() << jdk.name << ": no userland at " << jdk.root
                   << " (scripts/install-deps.sh builds it)";
    }
    // The sanitizer runtime is this machine's: not in the userland, and
    // built for a newer C library than Debian 11's.
    if (getenv("KESTORIN_E2E_PRELOAD") != nullptr) {
      GTEST_SKIP() << jdk.name
                   << ": a sanitizer runtime is preloaded (KESTORIN_E2E_PRELOAD), and this "
                      "machine's is not there to load in "
                   << jdk.root;
    }
  }
  if (access(hostPath(jdk, jdk.java).c_str(), X_OK) != 0) {
    GTEST_SKIP() << jdk.name << " is not installed at " << hostPath(jdk, jdk.java)
                 << (jdk.emulated ? " (laid out by the build and by the test e2e_emulated_jdks "
                                    "where its JDK and its emulator are installed)"
                                  : "");
  }
  if (!jdk.root.empty()) {
    std::string refusal = chrootRefusal(jdk.root);
    if (!refusal.empty()) GTEST_SKIP() << jdk.name << ": " << refusal;
  }
  if (!jdk.scenarios.empty()) {
    std::string scenario = currentScenario();
    if (std::find(jdk.scenarios.begin(), jdk.scenarios.end(), scenario) == jdk.scenarios.end()) {
      GTEST_SKIP() << scenario << " is not in the set run on " << jdk.name;
    }
  }
  if (!jdk.agentVariable.empty() && (jdk.agent.empty() || access(jdk.agent.c_str(), R_OK) != 0)) {
    GTEST_SKIP() << "no agent for " << jdk.name << ": set " << jdk.agentVariable
                 << " (environment or CMake cache) to the library its tree built";
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// The pieces of `text`, each ended by `end` (the last one may lack it).
std::vector<std::string> piecesEndedBy(const std::string& text, char end) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type at = text.find(end, start);
    if (at == std::string::npos) at = text.size();
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return pieces;
}

// The text JDK 8's -Xcheck:jni reports a JNI call with after a call into
// Java that no exception check followed.
const std::string kUncheckedCallWarning =
    "WARNING in native method: JNI call made without checking exceptions when required to from "
    "CallStaticObjectMethod";

// Drops from `out` (a JDK 8 JVM's standard output) the -Xcheck:jni warnings
// JDK 8 draws by itself, with no agent loaded:
//   - its launcher turns each application argument into a Java string by a
//     call into Java and checks no exception after it, so its next JNI call
//     is reported: one warning per argument, with no Java frame on the
//     thread, after the JVM has started (and the agent's premain has run);
//     at most `launcherWarnings` of those go;
//   - its management library's native that lists the diagnostic commands
//     draws a string of them: every warning on a stack that native is on
//     top of goes.
// Every other warning stays, the agent's among them.
void dropJdk8OwnWarnings(std::string* out, size_t launcherWarnings) {
  static const std::string diagnosticCommands =
      "\tat sun.management.DiagnosticCommandImpl.getDiagnosticCommandInfo(Native Method)";
  std::vector<std::string> lines = piecesEndedBy(*out, '\n');
  std::string kept;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i] == kUncheckedCallWarning) {
      bool frames = i + 1 < lines.size() && lines[i + 1].rfind("\tat ", 0) == 0;
      bool launcher = !frames && launcherWarnings > 0;
      if (launcher || (frames && lines[i + 1] == diagnosticCommands)) {
        launcherWarnings -= launcher ? 1 : 0;
        // The stack the warning printed: "\tat" frames and "\t-" locks.
        while (i + 1 < lines.size() && lines[i + 1].rfind('\t', 0) == 0) i++;
        continue;
      }
    }
    kept += lines[i];
    if (i + 1 < lines.size() || out->back() == '\n') kept += '\n';
  }
  *out = kept;
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  return piecesEndedBy(text, '\n');
}

std::vector<std::string> splitNul(const std::string& bytes) {
  return piecesEndedBy(bytes, '\0');
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& candidate : lines) {
    if (candidate == line) return true;
  }
  return false;
}

std::vector<std::string> jniWarnings(const std::string& output) {
  // JDK 24 and later warn about restricted methods in four lines of their
  // own; everything else that starts with WARNING comes from -Xcheck:jni.
  static const std::regex restrictedAccess(
      "WARNING: (A restricted method in .* has been called"
      "|.*::.* has been called by .*"
      "|Use --enable-native-access=.* to avoid a warning.*"
      "|Restricted methods will be blocked in a future release.*)");
  std::vector<std::string> warnings;
  for (const std::string& line : splitLines(output)) {
    bool checkJni = line.rfind("WARNING", 0) == 0 && !std::regex_match(line, restrictedAccess);
    bool jniFatal = line.rfind("FATAL ERROR in native method", 0) == 0;
    if (checkJni || jniFatal) warnings.push_back(line);
  }
  return warnings;
}

std::string agentLine(const std::string& level, const std::string& message) {
  return "Kestorin-JVMTI [" + level + "] " + message;
}

bool JvmResult::exitedWith(int status) const {
  return process.started && !process.timedOut && process.exited && process.exitStatus == status;
}

std::vector<std::string> JvmResult::outLines() const {
  return splitLines(out);
}
std::vector<std::string> JvmResult::errLines() const {
  return splitLines(err);
}

std::vector<std::string> JvmResult::agentErrLines() const {
  std::vector<std::string> lines;
  for (const std::string& line : errLines()) {
    if (line.rfind("Kestorin-JVMTI [", 0) == 0) lines.push_back(line);
  }
  return lines;
}

std::string JvmResult::summary() const {
  return process.describe() + "\n--- stdout\n" + out + "--- stderr\n" + err + "---";
}

size_t TransformRecord::count(const std::string& name) const {
  size_t n = 0;
  for (const TransformCall& call : calls) n += call.name == name ? 1 : 0;
  return n;
}

std::optional<TransformCall> TransformRecord::find(const std::string& name) const {
  for (const TransformCall& call : calls) {
    if (call.name == name) return call;
  }
  return std::nullopt;
}

Scenario::Scenario(Jdk jdk) : jdk_(std::move(jdk)) {
  std::string pattern = ::testing::TempDir() + "kestorin-e2e-" + jdk_.name + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a folder from " << pattern;
    return;
  }
  root_ = buffer.data();
  jdk8Warnings_ = featureVersion(jdk_) == 8;
  makeDir("agent");
  makeDir("home");
  makeDir("bootcache");
  // The agent takes a bootstrap folder only when no one else may write in
  // it, whatever the umask made it.
  fs::permissions(path("bootcache"), fs::perms(0755));
  // Another build of the agent (e.g. with sanitizers) may stand in, except
  // on a JDK with an agent of its own.
  const char* agent = getenv("KESTORIN_E2E_AGENT");
  std::string source = !jdk_.agent.empty() ? jdk_.agent
                       : agent != nullptr  ? agent
                                           : paths::kAgentLibrary;
  std::string relative = "agent/" + fs::path(source).filename().string();
  copyFile(source, relative);
  library_ = path(relative);
  copyFile(paths::kTestJar, "agent/kestorin.jar");
}

Scenario::~Scenario() {
  if (root_.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::cerr << "Scenario files kept in " << root_ << "\n";
    return;
  }
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Scenario::path(const std::string& relative) const {
  return root_ + "/" + relative;
}

void Scenario::moveLibraryTo(const std::string& relativeDir) {
  makeDir(relativeDir);
  std::string moved = path(relativeDir) + "/" + fs::path(library_).filename().string();
  fs::rename(library_, moved);
  library_ = moved;
}

void Scenario::copyFile(const std::string& source, const std::string& relativePath) {
  fs::copy_file(source, path(relativePath), fs::copy_options::overwrite_existing);
}

void Scenario::writeFile(const std::string& relativePath, const std::string& content) {
  std::ofstream out(path(relativePath), std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path(relativePath);
}

void Scenario::makeDir(const std::string& relativePath) {
  fs::create_directories(path(relativePath));
}

void Scenario::remove(const std::string& relativePath) {
  fs::remove_all(path(relativePath));
}

JvmResult Scenario::run(const JvmRun& run) {
  ProcessSpec spec = processFor(run);
  return resultOf(spec, runProcess(spec));
}

std::vector<JvmResult> Scenario::runTogether(const std::vector<JvmRun>& runs) {
  std::vector<ProcessSpec> specs;
  for (const JvmRun& run : runs) specs.push_back(processFor(run));
  std::vector<ProcessResult> processes(specs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < specs.size(); i++) {
    threads.emplace_back([&, i] { processes[i] = runProcess(specs[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<JvmResult> results;
  for (size_t i = 0; i < specs.size(); i++) results.push_back(resultOf(specs[i], processes[i]));
  return results;
}

ProcessSpec Scenario::processFor(const JvmRun& run) {
  ProcessSpec spec;
  spec.argv = run.wrapper;
  std::vector<std::string> java = javaCommand(jdk_, run.java.empty() ? jdk_.java : run.java);
  spec.argv.insert(spec.argv.end(), java.begin(), java.end());
  spec.argv.insert(spec.argv.end(), {"-Xcheck:jni", "-Xverify:all"});
  spec.argv.insert(spec.argv.end(), jdk_.options.begin(), jdk_.options.end());
  for (const std::optional<std::string>& options : run.agents) {
    const std::string& library = run.libraryAs.empty() ? library_ : run.libraryAs;
    spec.argv.push_back("-agentpath:" + library + (options ? "=" + *options : ""));
  }
  if (run.bootcacheProperty) spec.argv.push_back("-Dvorna.bootcache.dir=" + bootcache());
  spec.argv.push_back("-Dkestorin.test.record=" + path("transform.record"));
  spec.argv.push_back("-Dkestorin.test.premainRecord=" + path("premain.record"));
  spec.argv.insert(spec.argv.end(), run.jvmArgs.begin(), run.jvmArgs.end());
  spec.argv.push_back("-cp");
  spec.argv.push_back(run.classPath.empty() ? paths::kAppJar : run.classPath);
  spec.argv.push_back(run.mainClass);
  spec.argv.insert(spec.argv.end(), run.appArgs.begin(), run.appArgs.end());

  spec.env = {"PATH=/usr/bin:/bin", "HOME=" + home()};
  // A sanitizer build of the agent needs its runtime loaded before the JVM's
  // own libraries, and its options. Under emulation the preload would land
  // in the emulator, and the emulated JDK's agent is never that build.
  const char* preload = getenv("KESTORIN_E2E_PRELOAD");
  if (preload != nullptr && !jdk_.emulated) {
    spec.env.push_back(std::string("LD_PRELOAD=") + preload);
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) spec.env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& entry : run.env) {
    // getenv takes the first of two equal names: replace, never add a second.
    std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(spec.env.begin(), spec.env.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (same != spec.env.end()) {
      *same = entry;
    } else {
      spec.env.push_back(entry);
    }
  }
  std::string name = "run" + std::to_string(++runs_);
  // Anything the JVM drops in its working folder (crash logs) stays here.
  spec.workingDir = root_;
  spec.stdoutPath = path(name + ".stdout");
  spec.stderrPath = path(name + ".stderr");
  if (jdk8Warnings_) launcherWarnings_[spec.stdoutPath] = run.appArgs.size();
  return spec;
}

JvmResult Scenario::resultOf(const ProcessSpec& spec, const ProcessResult& process) const {
  JvmResult result;
  result.process = process;
  result.out = readFile(spec.stdoutPath);
  result.err = readFile(spec.stderrPath);
  if (jdk8Warnings_) {
    auto expected = launcherWarnings_.find(spec.stdoutPath);
    dropJdk8OwnWarnings(&result.out, expected == launcherWarnings_.end() ? 0 : expected->second);
  }
  EXPECT_TRUE(result.process.started && !result.process.timedOut) << result.summary();
  std::vector<std::string> warnings = jniWarnings(result.out + result.err);
  EXPECT_TRUE(warnings.empty()) << "-Xcheck:jni warned:\n"
                                << ::testing::PrintToString(warnings) << "\n"
                                << result.summary();
  return result;
}

std::vector<std::string> Scenario::logLinesAt(const std::string& file) const {
  EXPECT_TRUE(fs::is_regular_file(file)) << "no log file " << file;
  return splitLines(readFile(file));
}

std::vector<std::string> Scenario::premainLines() const {
  return splitLines(readFile(path("premain.record")));
}

TransformRecord Scenario::transformRecord() const {
  TransformRecord record;
  for (const std::string& line : splitLines(readFile(path("transform.record")))) {
    if (line.rfind('#', 0) == 0) {
      record.notes.push_back(line);
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    if (fields.size() != 4) {
      ADD_FAILURE() << "malformed record line: " << line;
      continue;
    }
    record.calls.push_back({fields[0], fields[1], std::stol(fields[2]), fields[3]});
  }
  return record;
}

}  // namespace e2e
