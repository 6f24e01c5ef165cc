// The bootstrap jar cache: the cache key (system properties read through a
// jvmtiEnv, then one MD5 over every piece) and the scan and filter of the
// launcher's command line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_env.h"
#include "bootstrap/bootcache.h"
#include "bootstrap/fileutils_nix.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/build_id.h"

namespace {

constexpr const char kVersion[] = "1.0.11";

// `count` properties shaped like a server JVM's: a few dozen JVM ones, the
// rest application settings with longer values.
void addProperties(FakeJvmti* fake, int count) {
  for (int i = 0; i < count; i++) {
    char name[64];
    char value[160];
    if (i % 8 == 0) {
      snprintf(name, sizeof(name), "java.vm.setting%d", i);
      snprintf(value, sizeof(value), "%d", i * 7);
    } else {
      snprintf(name, sizeof(name), "com.example.service%d.endpoint.url", i);
      snprintf(value, sizeof(value), "https://service%d.internal.example.com:8443/api/v2/resource",
               i);
    }
    fake->setProperty(name, value);
  }
}

const std::vector<std::string>& keptOptions() {
  static const std::vector<std::string> options = {
      "-Xss2m",
      "-XX:+UseG1GC",
      "-XX:MaxGCPauseMillis=200",
      "-Xlog:gc:file=gc.log",
      "-XX:+HeapDumpOnOutOfMemoryError",
      "-agentpath:/opt/profiler/libprofiler.so=port=9000"};
  return options;
}

// The key alone: one MD5 over the pieces of a snapshot already read.
void BM_CacheKey(benchmark::State& state) {
  FakeJvmti fake;
  addProperties(&fake, static_cast<int>(state.range(0)));
  PropertySnapshot properties;
  properties.read(fake.env());
  std::vector<const char*> options;
  for (const std::string& option : keptOptions()) options.push_back(option.c_str());
  char key[kMD5TextSize];
  for (auto _ : state) {
    computeCacheKey(kVersion, kestorin_build_id, properties, static_cast<int>(options.size()),
                    options.data(), key);
    benchmark::DoNotOptimize(key);
  }
  state.counters["properties"] = static_cast<double>(properties.count());
}

// The snapshot read through the test fake (GetSystemProperties, then one
// GetSystemProperty per name, every buffer given back) and the key. The
// fake finds a property by a linear search and logs every call, so this
// bounds the agent's share from above. A new fake per round keeps its call
// log from growing.
void BM_CacheKeyThroughFake(benchmark::State& state) {
  std::vector<const char*> options;
  for (const std::string& option : keptOptions()) options.push_back(option.c_str());
  char key[kMD5TextSize];
  for (auto _ : state) {
    state.PauseTiming();
    {
      FakeJvmti fake;
      addProperties(&fake, static_cast<int>(state.range(0)));
      state.ResumeTiming();
      PropertySnapshot properties;
      properties.read(fake.env());
      computeCacheKey(kVersion, kestorin_build_id, properties, static_cast<int>(options.size()),
                      options.data(), key);
      benchmark::DoNotOptimize(key);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// A launcher command line of about `size` bytes, as /proc/<pid>/cmdline
// holds it: NUL-terminated arguments. Mostly -D settings, which the filter
// drops, some -X options it keeps or drops, this agent's -agentpath and
// another's, then the class path, the main class and its arguments.
std::string commandLine(size_t size) {
  std::string bytes;
  auto add = [&bytes](const std::string& argument) {
    bytes += argument;
    bytes.push_back('\0');
  };
  add("/usr/lib/jvm/java-17-openjdk-amd64/bin/java");
  add("-agentpath:/opt/kestorin/lib/libkestorin64.so=verbose");
  add("-agentpath:/opt/profiler/libprofiler.so=port=9000");
  add("-Xmx4g");
  add("-Xshareclasses:name=app");
  const size_t optionsEnd = size * 9 / 10;
  for (int i = 0; bytes.size() < optionsEnd; i++) {
    switch (i % 4) {
      case 0:
        add("-XX:+UseStringDeduplication" + std::to_string(i));
        break;
      case 1:
        add("-Xss" + std::to_string(i % 8 + 1) + "m");
        break;
      default:
        add("-Dcom.example.setting" + std::to_string(i) + "=value-of-setting-" + std::to_string(i));
    }
  }
  add("-cp");
  std::string classPath;
  for (int i = 0; bytes.size() + classPath.size() < size - 64; i++) {
    classPath += "/srv/app/lib/dependency-" + std::to_string(i) + ".jar:";
  }
  add(classPath);
  add("com.example.Main");
  add("--server.port=8080");
  return bytes;
}

// /proc/<pid>/cmdline read from a file, split into arguments, and the
// launcher options scanned and filtered; this library's path (resolved
// once, outside the loop, as getAdditionalArgs does) is the one to drop.
void BM_LauncherOptions(benchmark::State& state) {
  std::string bytes = commandLine(static_cast<size_t>(state.range(0)));
  std::string path = benchFolder() + "/cmdline-" + std::to_string(state.range(0));
  FILE* file = fopen(path.c_str(), "we");
  if (file == nullptr || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    state.SkipWithError("cannot write the command line file");
    if (file != nullptr) fclose(file);
    return;
  }
  fclose(file);
  const char* ownLibrary = "/opt/kestorin/lib/libkestorin64.so";
  int arguments = 0;
  int kept = 0;
  for (auto _ : state) {
    int count = 0;
    char** list = nullptr;
    if (readCommandLineFile(path.c_str(), &count, &list) != 0) {
      state.SkipWithError("cannot read the command line file");
      break;
    }
    TextList options;
    keepLauncherOptions(count, list, ownLibrary, &options);
    arguments = count;
    kept = options.count();
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.counters["arguments"] = arguments;
  state.counters["kept"] = kept;
}

// The same without the file read: split and filter only.
void BM_LauncherOptionsInMemory(benchmark::State& state) {
  std::string bytes = commandLine(static_cast<size_t>(state.range(0)));
  const char* ownLibrary = "/opt/kestorin/lib/libkestorin64.so";
  for (auto _ : state) {
    int count = 0;
    char** list = nullptr;
    splitCommandLine(bytes.data(), bytes.size(), &count, &list);
    TextList options;
    keepLauncherOptions(count, list, ownLibrary, &options);
    benchmark::DoNotOptimize(options.count());
    for (int i = 0; i < count; i++) free(list[i]);
    free(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_CacheKey)->ArgName("properties")->Arg(50)->Arg(500);
BENCHMARK(BM_CacheKeyThroughFake)->ArgName("properties")->Arg(50)->Arg(500);
BENCHMARK(BM_LauncherOptions)->ArgName("bytes")->Arg(4 << 10)->Arg(100 << 10);
BENCHMARK(BM_LauncherOptionsInMemory)->ArgName("bytes")->Arg(4 << 10)->Arg(100 << 10);
