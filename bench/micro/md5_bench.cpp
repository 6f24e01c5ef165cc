// MD5 throughput, the agent's against OpenSSL's, over one buffer per call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bootstrap/md5.h"
#include "openssl_md5.h"

namespace {

// Fixed bytes, the same on each run: 7, 138, then 269 cut to 13. As 131 is odd, 256 bytes in a row
// hold each value once.
std::vector<unsigned char> input(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

// A fresh state per call, so setup and final padding are timed along with the hashing.
void ownMd5(const void* data, size_t size, unsigned char digest[kMD5DigestSize]) {
  MD5_State state;
  MD5_Init(&state);
  MD5_Update(&state, data, size);
  MD5_Final(digest, &state);
}

template <void (*Digest)(const void*, size_t, unsigned char*)>
void BM_Md5(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> bytes = input(size);
  unsigned char digest[kMD5DigestSize];
  // Every implementation must agree before its speed means anything.
  unsigned char reference[kMD5DigestSize];
  opensslMd5(bytes.data(), size, reference);
  Digest(bytes.data(), size, digest);
  if (memcmp(digest, reference, sizeof(digest)) != 0) {
    state.SkipWithError("digest differs from OpenSSL's");
    return;
  }
  for (auto _ : state) {
    Digest(bytes.data(), size, digest);
    // Together these make the digest count as used, so the compiler can't drop the hashing.
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// At 64 bytes padding weighs most: it adds a whole second block, so 128 bytes are hashed while 64
// are counted.
void sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
}

}  // namespace

BENCHMARK(BM_Md5<ownMd5>)->Name("BM_Md5/kestorin")->Apply(sizes);
// Here the digest check compares opensslMd5 with itself.
BENCHMARK(BM_Md5<opensslMd5>)->Name("BM_Md5/openssl_md5")->Apply(sizes);
BENCHMARK(BM_Md5<opensslEvpMd5>)->Name("BM_Md5/openssl_evp")->Apply(sizes);
