// Opening a jar (finding and walking its central directory) whose end
// record's comment holds thousands of further end records, against the same
// jar without them.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_env.h"
#include "bootstrap/zipfile.h"

namespace {

constexpr size_t kEntries = 20000;
// As many end records as a comment of at most 65,535 bytes holds.
constexpr size_t kFakes = 2978;
constexpr size_t kEndSize = 22;

// How the end records in the comment are made from the real one.
enum class Fakes {
  kNone,
  // A count one more than the records, no comment of their own: each
  // describes the whole directory, which then does not match its count.
  kWrongCount,
  // Each describes everything from the directory up to itself: the walk
  // reads the whole directory and stops at the end record after it.
  kEachAfterItsOwnDirectory,
};

void put(std::string* bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

uint64_t get(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// The jar of kEntries small deflated entries, as libzip writes it (no
// archive comment), then its end record's comment filled with `fakes`.
const std::string& jarWith(Fakes fakes) {
  static std::string paths[3];
  std::string& path = paths[static_cast<int>(fakes)];
  if (!path.empty()) return path;
  std::string base = benchFolder() + "/plain.jar";
  if (fakes == Fakes::kNone) {
    int error = 0;
    zip_t* archive = zip_open(base.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    static const char kContent[] = "a small class file stand-in, deflated";
    for (size_t i = 0; archive != nullptr && i < kEntries; i++) {
      char name[64];
      snprintf(name, sizeof(name), "org/example/p%03zu/Class%05zu.class", i / 100, i);
      zip_source_t* source = zip_source_buffer(archive, kContent, sizeof(kContent) - 1, 0);
      if (source == nullptr || zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) < 0) {
        fprintf(stderr, "cannot add %s\n", name);
        exit(1);
      }
    }
    if (archive == nullptr || zip_close(archive) != 0) {
      fprintf(stderr, "cannot write %s\n", base.c_str());
      exit(1);
    }
    path = base;
    return path;
  }
  std::ifstream in(jarWith(Fakes::kNone), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string bytes = content.str();
  size_t end = bytes.size() - kEndSize;
  const std::string real = bytes.substr(end);
  const uint64_t directory = get(real, 16, 4);
  put(&bytes, end + 20, kFakes * kEndSize, 2);
  for (size_t i = 0; i < kFakes; i++) {
    std::string record = real;
    if (fakes == Fakes::kWrongCount) {
      put(&record, 8, (kEntries + 1) & 0xffff, 2);
      put(&record, 10, (kEntries + 1) & 0xffff, 2);
    } else {
      put(&record, 12, bytes.size() - directory, 4);
    }
    bytes += record;
  }
  path = benchFolder() + (fakes == Fakes::kWrongCount ? "/wrong-count.jar" : "/own-directory.jar");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

// range(0): the Fakes kind.
void BM_JarOpen(benchmark::State& state) {
  Fakes fakes = static_cast<Fakes>(state.range(0));
  const std::string& path = jarWith(fakes);
  // The plain jar and the one with wrong counts open (the real end record
  // is found); the other counts as damaged.
  bool opens = fakes != Fakes::kEachAfterItsOwnDirectory;
  for (auto _ : state) {
    ZipReader jar;
    if (jar.open(path.c_str()) != opens || (opens && jar.entryCount() != kEntries)) {
      state.SkipWithError("the jar did not open as expected");
      break;
    }
    benchmark::DoNotOptimize(jar.entryCount());
  }
}

}  // namespace

BENCHMARK(BM_JarOpen)
    ->ArgName("fakes")
    ->Arg(static_cast<int>(Fakes::kNone))
    ->Arg(static_cast<int>(Fakes::kWrongCount))
    ->Arg(static_cast<int>(Fakes::kEachAfterItsOwnDirectory))
    ->Unit(benchmark::kMillisecond);
