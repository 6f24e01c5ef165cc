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
// flaky, so the emulated JVMs run interpreted with the serial collector.
const std::vector<std::string> kEmulationOptions = {"-Xint", "-XX:+UseSerialGC", "-Xshare:off",
                                                    "-XX:-UsePerfData"};

// A JVM start under emulation takes seconds, so the emulated JDK runs one
// scenario per step of the agent's life: load and log, premain, a class
// transformed while it loads, a redefinition, a Tamsel start with its child
// JVM and boot class path emulation.
const char* const kEmulatedSmokeSet[] = {
    "LoadSequence.CleanRunLogsEveryStepToTheFileAndNothingToStandardError",
    "VmStart.PremainGetsManifestClassAndJarPathWithPropertiesAlreadySet",
    "Transform.ReturnedBytesDefineTheClass",
    "Natives.RedefinitionDefinesTheBytesAfterTransformAndThrowsOnlyForItsTwoErrors",
    "TamselTest.FirstStartRunsTheChildAndTheSecondUsesTheCache",
    "TamselTest.ClassWithAnEntryInTheBootstrapJarIsDefinedFromIt",
};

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
  // The 32-bit agent is built in a tree of its own; the environment may name
  // it instead of the build's cache.
  const char* agent32 = getenv("KESTORIN_E2E_AGENT32");
  // The Debian 11 JDKs, named by their paths inside its userland.
  auto bullseye = [](const char* name, const char* java) {
    return Jdk{name, java, "", {}, false, paths::kBullseye};
  };
  return {{"jdk17", paths::kJdk17, "", {}, false, ""},
          {"temurin25", paths::kTemurin25, "", {}, false, ""},
          {"jdk17_i386", paths::kJdk17I386, agent32 != nullptr ? agent32 : paths::kAgent32,
           kEmulationOptions, true, ""},
          bullseye("bullseye_jdk11", "/usr/lib/jvm/java-11-openjdk-amd64/bin/java"),
          bullseye("bullseye_jdk17", "/usr/lib/jvm/java-17-openjdk-amd64/bin/java")};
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

std::string hostPath(const Jdk& jdk, const std::string& path) {
  return jdk.root + path;
}

std::string canonicalIn(const Jdk& jdk, const std::string& path) {
  if (jdk.root.empty()) return fs::canonical(path).string();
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

std::string jdkRelease(const Jdk& jdk, const std::string& key) {
  fs::path home = fs::path(canonicalIn(jdk, jdk.java)).parent_path().parent_path();
  // KEY="value" lines.
  const std::string prefix = key + "=\"";
  for (const std::string& line : splitLines(readFile(hostPath(jdk, (home / "release").string())))) {
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() && line.back() == '"') {
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
  }
  ADD_FAILURE() << "no " << key << " in the release file of " << home;
  return "";
}

int featureVersion(const Jdk& jdk) {
  return std::atoi(jdkRelease(jdk, "JAVA_VERSION").c_str());
}

void OnEachJdk::SetUp() {
  const Jdk& jdk = GetParam();
  if (!jdk.root.empty()) {
    if (!fs::is_directory(jdk.root)) {
      GTEST_SKIP() << jdk.name << ": no userland at " << jdk.root
                   << " (scripts/install-deps.sh builds it)";
    }
    // This machine's sanitizer runtime needs a newer C library than the
    // userland's, so the JVM there could not start with it.
    if (getenv("KESTORIN_E2E_PRELOAD") != nullptr) {
      GTEST_SKIP() << jdk.name
                   << ": a sanitizer runtime is preloaded (KESTORIN_E2E_PRELOAD), and this "
                      "machine's cannot load in the older C library of "
                   << jdk.root;
    }
  }
  if (access(hostPath(jdk, jdk.java).c_str(), X_OK) != 0) {
    GTEST_SKIP() << jdk.name << " is not installed at " << hostPath(jdk, jdk.java);
  }
  if (!jdk.root.empty()) {
    std::string refusal = chrootRefusal(jdk.root);
    if (!refusal.empty()) GTEST_SKIP() << jdk.name << ": " << refusal;
  }
  if (!jdk.emulated) return;
  std::string scenario = currentScenario();
  bool smoke = false;
  for (const char* name : kEmulatedSmokeSet) smoke = smoke || scenario == name;
  if (!smoke) GTEST_SKIP() << scenario << " is not in the smoke set run on " << jdk.name;
  if (jdk.agent.empty() || access(jdk.agent.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no 32-bit agent for " << jdk.name
                 << ": set KESTORIN_E2E_AGENT32 (environment or CMake cache) to "
                    "<build32>/libkestorin32.so";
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
  return spec;
}

JvmResult Scenario::resultOf(const ProcessSpec& spec, const ProcessResult& process) const {
  JvmResult result;
  result.process = process;
  result.out = readFile(spec.stdoutPath);
  result.err = readFile(spec.stderrPath);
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
