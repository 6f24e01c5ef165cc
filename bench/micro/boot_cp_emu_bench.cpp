// Boot class path emulation: the class file load hook's lookup on a miss
// (the usual case: most classes are not in the bootstrap jar) and on a hit,
// against generated bootstrap jars of 10 to 50,000 entries, from one and two
// threads; the index alone; the one-time open and index of the jar; and
// indexing names made to share one hash under an unkeyed hash against
// ordinary names.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_env.h"
#include "bootstrap/zipfile.h"
#include "support/colliding_names.h"
#include "transform/boot_cp_emu.h"

namespace {

// Distinct names a lookup loop cycles through (a power of two). The cold
// set is large enough that neither the names nor the index slots they
// reach stay in a core's caches from one round to the next, as in a JVM,
// which loads each class once and does much else between loads. The hot
// set stays cached whatever the jar's size: it shows the work a lookup
// does apart from waiting for memory.
constexpr int64_t kColdNames = 1 << 16;
constexpr int64_t kHotNames = 64;
// The size of a small class file.
constexpr size_t kClassFileSize = 1200;

std::string entryName(size_t i) {
  char name[96];
  snprintf(name, sizeof(name), "org/kestorin/bench/p%03zu/GeneratedClass%05zu", i / 100, i);
  return name;
}

std::string missName(size_t i) {
  // Names of the same shape and length as the entries, in packages the jar
  // lacks.
  char name[96];
  snprintf(name, sizeof(name), "com/example/application/q%03zu/Service%05zu", i / 100 % 1000, i);
  return name;
}

// A class-file-like body: a header, then text that deflates like bytecode
// with its constant pool does (about 2:1).
const std::vector<unsigned char>& classBytes() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> out(kClassFileSize);
    const unsigned char magic[] = {0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 61};
    memcpy(out.data(), magic, sizeof(magic));
    unsigned int seed = 12345;
    for (size_t i = sizeof(magic); i < out.size(); i++) {
      seed = seed * 1103515245u + 12345u;
      out[i] = (seed >> 16) % 3 == 0 ? static_cast<unsigned char>(seed >> 8)
                                     : static_cast<unsigned char>("Ljava/lang/Object;"[i % 18]);
    }
    return out;
  }();
  return bytes;
}

// Path of a bootstrap jar of `entries` class files, written on first use.
// KESTORIN_MICRO_JARS names a folder that keeps the jars from one run to
// the next (for runs under a profiler, where writing them is slow); a jar
// found there is used as it is.
const std::string& jarWith(size_t entries) {
  static std::map<size_t, std::string> jars;
  auto found = jars.find(entries);
  if (found != jars.end()) return found->second;
  const char* keep = getenv("KESTORIN_MICRO_JARS");
  std::string folder = keep != nullptr && *keep != '\0' ? keep : benchFolder();
  std::string path = folder + "/bootstrap-" + std::to_string(entries) + ".jar";
  if (keep != nullptr && *keep != '\0' && access(path.c_str(), R_OK) == 0) {
    return jars.emplace(entries, path).first->second;
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    fprintf(stderr, "cannot create %s (libzip error %d)\n", path.c_str(), error);
    exit(1);
  }
  const std::vector<unsigned char>& bytes = classBytes();
  for (size_t i = 0; i < entries; i++) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    std::string name = entryName(i) + kClassFileSuffix;
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      fprintf(stderr, "cannot add %s: %s\n", name.c_str(), zip_strerror(archive));
      exit(1);
    }
  }
  if (zip_close(archive) != 0) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), zip_strerror(archive));
    exit(1);
  }
  return jars.emplace(entries, path).first->second;
}

// `count` lookup names: every one a miss, or every one a hit spread over
// the jar.
std::vector<std::string> lookupNames(size_t entries, bool hits, size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; i++) {
    names.push_back(hits ? entryName(i * 7919 % entries) : missName(i * 7919 % kColdNames));
  }
  return names;
}

// The names for a run: range(0) is the jar's entries, range(1) the names.
const std::vector<std::string>& cachedNames(const benchmark::State& state, bool hits) {
  static std::map<std::tuple<int64_t, int64_t, bool>, std::vector<std::string>> cache;
  auto key = std::make_tuple(state.range(0), state.range(1), hits);
  auto found = cache.find(key);
  if (found == cache.end()) {
    found = cache
                .emplace(key, lookupNames(static_cast<size_t>(state.range(0)), hits,
                                          static_cast<size_t>(state.range(1))))
                .first;
  }
  return found->second;
}

// Emulation for the jar of state.range(0) entries; runs single-threaded
// before each benchmark run, so no hook is running when it switches jars.
size_t emulatedEntries = 0;
void useJar(const benchmark::State& state) {
  size_t entries = static_cast<size_t>(state.range(0));
  cachedNames(state, false);
  cachedNames(state, true);
  if (emulatedEntries == entries) return;
  bcp_emu_resetForTest();
  bcp_emu_init(jarWith(entries).c_str());
  emulatedEntries = entries;
}

void runHook(benchmark::State& state, bool hits) {
  const std::vector<std::string>& names = cachedNames(state, hits);
  const size_t last = names.size() - 1;
  jvmtiEnv* jvmti = mallocJvmti();
  // The two threads start from opposite halves of the list.
  size_t next = static_cast<size_t>(state.thread_index()) * (names.size() / 2);
  int64_t replaced = 0;
  for (auto _ : state) {
    jint length = 0;
    unsigned char* data = nullptr;
    bcp_emu_ClassFileLoadHook(jvmti, nullptr, nullptr, nullptr, names[next].c_str(), nullptr,
                              &length, &data);
    if (data != nullptr) {
      replaced++;
      jvmti->Deallocate(data);
    }
    next = (next + 1) & last;
  }
  if (replaced != (hits ? static_cast<int64_t>(state.iterations()) : 0)) {
    state.SkipWithError(hits ? "a hit found no class file" : "a miss replaced a class");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EmuHookMiss(benchmark::State& state) {
  runHook(state, false);
}
void BM_EmuHookHit(benchmark::State& state) {
  runHook(state, true);
}

void runIndex(benchmark::State& state, bool hits) {
  size_t entries = static_cast<size_t>(state.range(0));
  const std::vector<std::string>& names = cachedNames(state, hits);
  const size_t last = names.size() - 1;
  ZipReader jar;
  EntryIndex index;
  if (!jar.open(jarWith(entries).c_str()) || !index.build(jar)) {
    state.SkipWithError("cannot open or index the jar");
    return;
  }
  size_t next = 0;
  int64_t found = 0;
  for (auto _ : state) {
    ZipEntry entry;
    bool hit = index.find(names[next].c_str(), kClassFileSuffix, &entry);
    benchmark::DoNotOptimize(entry);
    found += hit ? 1 : 0;
    next = (next + 1) & last;
  }
  if (found != (hits ? static_cast<int64_t>(state.iterations()) : 0)) {
    state.SkipWithError("the index disagrees with the jar");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EntryIndexMiss(benchmark::State& state) {
  runIndex(state, false);
}
void BM_EntryIndexHit(benchmark::State& state) {
  runIndex(state, true);
}

// What emulation costs once, at agent load: opening the jar (reading and
// checking its central directory) and indexing every entry name.
void BM_EmuOpenIndex(benchmark::State& state) {
  const std::string& path = jarWith(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ZipReader jar;
    EntryIndex index;
    if (!jar.open(path.c_str()) || !index.build(jar)) {
      state.SkipWithError("cannot open or index the jar");
      break;
    }
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A jar of `names` (empty stored entries, names taken as raw bytes),
// written on first use.
const std::string& jarOfNames(const std::string& label, const std::vector<std::string>& names) {
  static std::map<std::string, std::string> jars;
  auto found = jars.find(label);
  if (found != jars.end()) return found->second;
  std::string path = benchFolder() + "/" + label + ".jar";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    fprintf(stderr, "cannot create %s (libzip error %d)\n", path.c_str(), error);
    exit(1);
  }
  for (const std::string& name : names) {
    zip_source_t* source = zip_source_buffer(archive, nullptr, 0, 0);
    zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) < 0) {
      fprintf(stderr, "cannot add an entry: %s\n", zip_strerror(archive));
      exit(1);
    }
  }
  if (zip_close(archive) != 0) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), zip_strerror(archive));
    exit(1);
  }
  return jars.emplace(label, path).first->second;
}

// Indexing state.range(0) names: ordinary ones (range(1) 0) or ones that
// share one hash under an unkeyed hash of the index's kind (range(1) 1). The
// jar is opened once; each iteration builds a fresh index.
void BM_EntryIndexBuild(benchmark::State& state) {
  size_t count = static_cast<size_t>(state.range(0));
  bool colliding = state.range(1) != 0;
  const std::string& path =
      jarOfNames((colliding ? "colliding-" : "ordinary-") + std::to_string(count),
                 colliding ? collidingNames(count) : ordinaryNames(count));
  ZipReader jar;
  if (!jar.open(path.c_str())) {
    state.SkipWithError("cannot open the jar");
    return;
  }
  for (auto _ : state) {
    EntryIndex index;
    if (!index.build(jar) || index.size() != count) {
      state.SkipWithError("cannot index the jar");
      break;
    }
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr int64_t kJarSizes[] = {10, 1000, 10000, 50000};

void coldLookups(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"entries", "names"});
  for (int64_t entries : kJarSizes) bench->Args({entries, kColdNames});
}

void allLookups(benchmark::internal::Benchmark* bench) {
  coldLookups(bench);
  for (int64_t entries : kJarSizes) bench->Args({entries, kHotNames});
}

void jarSizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("entries");
  for (int64_t entries : kJarSizes) bench->Arg(entries);
}

}  // namespace

BENCHMARK(BM_EmuHookMiss)->Apply(allLookups)->Setup(useJar)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_EmuHookHit)->Apply(coldLookups)->Setup(useJar)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_EntryIndexMiss)->Apply(allLookups);
BENCHMARK(BM_EntryIndexHit)->Apply(coldLookups);
BENCHMARK(BM_EmuOpenIndex)->Apply(jarSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryIndexBuild)
    ->ArgNames({"names", "colliding"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);
