// Load on the agent in real JVMs: eight threads loading 20,000 generated
// classes through parallel-capable and plain loaders while another thread
// retransforms them, with and without boot class path emulation; and the
// process's native memory over 100,000 loads and 10,000 retransformations.
// KESTORIN_STRESS_REPEAT sets how many JVMs each loading scenario starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "scenario.h"
#include "stress_paths.h"

namespace e2e {
namespace {

constexpr int kClasses = 20000;
constexpr int kThreads = 8;
// Every tenth generated class has an entry in the bootstrap jar.
constexpr int kEmulatedEvery = 10;
// The app halts itself with every thread's stack after this long.
constexpr int kWatchdogSeconds = 180;

int repeats() {
  const char* text = getenv("KESTORIN_STRESS_REPEAT");
  if (text == nullptr || *text == '\0') return 2;
  int value = std::atoi(text);
  return value > 0 ? value : 1;
}

std::string generatedName(int number) {
  return "stress/gen/C" + std::to_string(number);
}

// What the test Java side counted (kestorin.test.counts): transform calls
// per internal class name, for first loads and for retransformations.
struct Counts {
  std::unordered_map<std::string, int> loads;
  std::unordered_map<std::string, int> redefines;

  static Counts read(const std::string& file) {
    Counts counts;
    for (const std::string& line : splitLines(readFile(file))) {
      std::vector<std::string> fields;
      std::stringstream in(line);
      for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
      if (fields.size() != 3 || (fields[1] != "load" && fields[1] != "redefine")) {
        ADD_FAILURE() << "malformed counts line: " << line;
        continue;
      }
      (fields[1] == "load" ? counts.loads : counts.redefines)[fields[0]] = std::stoi(fields[2]);
    }
    return counts;
  }

  static int of(const std::unordered_map<std::string, int>& map, const std::string& name) {
    auto found = map.find(name);
    return found == map.end() ? 0 : found->second;
  }

  // Names among the first `classes` generated ones whose calls of the given
  // kind differ from `expected`, as "name: count" (at most five).
  static std::vector<std::string> wrong(const std::unordered_map<std::string, int>& map,
                                        int classes, int expected, int* wrongCount) {
    std::vector<std::string> shown;
    *wrongCount = 0;
    for (int i = 0; i < classes; i++) {
      int n = of(map, generatedName(i));
      if (n == expected) continue;
      if ((*wrongCount)++ < 5) shown.push_back(generatedName(i) + ": " + std::to_string(n));
    }
    return shown;
  }
};

void expectEach(const Counts& counts, int classes, int loads, int retransformedClasses,
                int redefines) {
  int wrong = 0;
  std::vector<std::string> shown = Counts::wrong(counts.loads, classes, loads, &wrong);
  EXPECT_EQ(wrong, 0) << "classes not loaded through transform exactly " << loads
                      << " time(s): " << ::testing::PrintToString(shown);
  shown = Counts::wrong(counts.redefines, retransformedClasses, redefines, &wrong);
  EXPECT_EQ(wrong, 0) << "classes not retransformed through transform exactly " << redefines
                      << " time(s): " << ::testing::PrintToString(shown);
}

// The "key=value" words of `line`.
std::map<std::string, std::string> fieldsOf(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::stringstream in(line);
  for (std::string word; in >> word;) {
    auto eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

std::string lineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

class StressTest : public OnEachJdk {
 protected:
  // How many classes the parallel scenarios load. JDK 8 and 11 spend time in
  // every redefinition that grows with the number of classes loaded (per
  // class it walks all loaded classes and the code cache, which later JDKs
  // do once per call: JDK-8078725, JDK-8139551): with 20,000 classes JDK
  // 11's retransformations hold the loaders at safepoints for about 160 s of a
  // run, 30 times JDK 17's time, and a busy machine runs into the watchdog.
  // A quarter of them still has half of them retransformed while the
  // others load.
  int classes() const { return featureVersion(GetParam()) <= 11 ? kClasses / 4 : kClasses; }

  // One JVM of the parallel loading scenario; returns the app's summary.
  std::map<std::string, std::string> runParallel(Scenario& s, int emulatedEvery,
                                                 std::vector<std::string> extra = {}) {
    JvmRun run;
    run.classPath = stress_paths::kApp;
    run.mainClass = "stress.app.Stress";
    run.appArgs = {"parallel", std::to_string(classes()), std::to_string(kThreads),
                   std::to_string(emulatedEvery), std::to_string(kWatchdogSeconds)};
    run.jvmArgs = {"-Dkestorin.test.copy=*", "-Dkestorin.test.counts=" + s.path("counts")};
    run.jvmArgs.insert(run.jvmArgs.end(), extra.begin(), extra.end());
    JvmResult result = s.run(run);
    EXPECT_TRUE(result.exitedWith(0)) << result.summary();
    EXPECT_TRUE(result.agentErrLines().empty()) << result.summary();
    std::string line = lineStarting(result.outLines(), "classes=");
    EXPECT_FALSE(line.empty()) << result.summary();
    std::cout << GetParam().name << ": " << line << "\n";
    return fieldsOf(line);
  }

  void expectAllHandledOnce(Scenario& s, const std::map<std::string, std::string>& summary) {
    auto field = [&](const char* key) {
      auto found = summary.find(key);
      return found == summary.end() ? std::string("missing") : found->second;
    };
    EXPECT_EQ(field("defined"), std::to_string(classes()));
    EXPECT_EQ(field("retransformed"), std::to_string(classes()));
    EXPECT_EQ(field("mismatches"), "0");
    expectEach(Counts::read(s.path("counts")), classes(), 1, classes(), 1);
  }
};

TEST_P(StressTest, ParallelLoadsAndRetransformationsEachPassTransformOnce) {
  for (int round = 0; round < repeats() && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Scenario s(GetParam());
    std::map<std::string, std::string> summary = runParallel(s, 0);
    expectAllHandledOnce(s, summary);
  }
}

TEST_P(StressTest, ParallelLoadsUnderBootClassPathEmulation) {
  if (patchesBootClassPath(GetParam())) {
    GTEST_SKIP() << GetParam().name
                 << " publishes sun.boot.class.path at load: the bootstrap jar goes on the boot "
                    "class path, and nothing is emulated";
  }
  for (int round = 0; round < repeats() && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Scenario s(GetParam());
    s.copyFile(stress_paths::kTamselJar, "agent/kestorin.jar");
    // The other versions of every tenth class, written by the app itself
    // without the agent, become the bootstrap jar's entries.
    JvmRun write;
    write.agents = {};
    write.classPath = stress_paths::kApp;
    write.mainClass = "stress.app.Stress";
    write.appArgs = {"write", s.path("entries"), std::to_string(classes()),
                     std::to_string(kEmulatedEvery)};
    JvmResult written = s.run(write);
    ASSERT_TRUE(written.exitedWith(0)) << written.summary();

    std::map<std::string, std::string> summary =
        runParallel(s, kEmulatedEvery, {"-Dkestorin.test.tamsel.entriesDir=" + s.path("entries")});
    EXPECT_EQ(summary["emulated"], std::to_string(classes() / kEmulatedEvery));
    EXPECT_TRUE(contains(s.logLines(), agentLine("DEBUG",
                                                 "sun.boot.class.path not available yet, turning "
                                                 "on boot class path emulation")));
    expectAllHandledOnce(s, summary);
  }
}

// Memory the agent keeps per class must not pile up: the app loads 100,000
// classes in five waves of 20,000 (fresh loaders each wave, dropped and
// collected after it, so the classes themselves go away) and retransforms
// 2,000 of each wave, sampling after every wave. Between the first wave and
// the last, 80,000 loads and 8,000 retransformations pass through the
// agent. The JVM's own memory is held still: a fixed, pre-touched heap, the
// serial collector, and only the client compiler (the server compiler's
// arenas come and go by megabytes); class metadata is reused after
// unloading. What is left to grow is whatever the agent keeps.
//
// Without a leak both JDKs grow by well under 1 MB of resident size and
// not at all in the JVM's "Internal" and "Other" native memory (where JVMTI
// allocations and JNI global references are counted). The bounds, 8 MB and
// 2 MB, leave ten times that room for a busy machine, and still fail a leak
// of 100 bytes of plain heap or 25 bytes of JVMTI memory per load.
TEST_P(StressTest, NativeMemoryDoesNotGrowWithTheNumberOfLoads) {
  constexpr int kLoads = 100000;
  constexpr int kRetransforms = 10000;
  constexpr int kWaves = 5;
  constexpr long kRssBoundKb = 8 * 1024;
  constexpr long kNativeBoundKb = 2 * 1024;
  Scenario s(GetParam());
  JvmRun run;
  run.classPath = stress_paths::kApp;
  run.mainClass = "stress.app.Stress";
  run.appArgs = {"memory", std::to_string(kLoads), std::to_string(kRetransforms),
                 std::to_string(kWaves)};
  run.jvmArgs = {"-XX:NativeMemoryTracking=summary",
                 "-Xms256m",
                 "-Xmx256m",
                 "-XX:+AlwaysPreTouch",
                 "-XX:+UseSerialGC",
                 "-XX:TieredStopAtLevel=1",
                 "-Dkestorin.test.copy=*",
                 "-Dkestorin.test.counts=" + s.path("counts")};
  JvmResult result = s.run(run);
  ASSERT_TRUE(result.exitedWith(0)) << result.summary();
  EXPECT_TRUE(result.agentErrLines().empty()) << result.summary();

  std::vector<std::map<std::string, std::string>> waves;
  for (int wave = 0; wave <= kWaves; wave++) {
    std::string line = lineStarting(result.outLines(), "wave=" + std::to_string(wave) + " ");
    ASSERT_FALSE(line.empty()) << "no wave " << wave << "\n" << result.summary();
    std::cout << GetParam().name << ": " << line << "\n";
    waves.push_back(fieldsOf(line));
  }
  auto kb = [&](int wave, const char* key) {
    auto found = waves[wave].find(key);
    EXPECT_NE(found, waves[wave].end()) << key << " missing in wave " << wave;
    return found == waves[wave].end() ? 0L : std::stol(found->second);
  };
  // JDK 8's summary has no "Other" category.
  const bool other = featureVersion(GetParam()) > 8;
  auto native = [&](int wave) {
    return kb(wave, "nmt.Internal") + (other ? kb(wave, "nmt.Other") : 0L);
  };
  long rssGrowth = kb(kWaves, "rssKb") - kb(1, "rssKb");
  long nativeGrowth = native(kWaves) - native(1);
  std::cout << GetParam().name << ": from wave 1 to wave " << kWaves << ": RSS " << rssGrowth
            << " KB, Internal+Other " << nativeGrowth << " KB\n";
  EXPECT_LT(rssGrowth, kRssBoundKb) << result.out;
  EXPECT_LT(nativeGrowth, kNativeBoundKb) << result.out;

  // Every load and retransformation went through transform.
  expectEach(Counts::read(s.path("counts")), kLoads / kWaves, kWaves, kRetransforms / kWaves,
             kWaves);
}

INSTANTIATE_TEST_SUITE_P(Jdks, StressTest, ::testing::ValuesIn(allJdks()), jdkName);

}  // namespace
}  // namespace e2e
