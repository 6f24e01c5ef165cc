/*
 * Makes a fresh hash key by feeding the same varying bytes to two NameHash instances under
 * different fixed keys, whose results become the key's two halves. The only state shared between
 * calls is an atomic counter, so threads can make keys at once without a lock.
 */
#include "transform/name_hash.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#ifdef __APPLE__
#include <stdlib.h>
#else
#include <sys/auxv.h>
#endif

namespace {

// Fixed keys that turn the gathered bytes into the two halves of a key (the
// first hexadecimal digits of pi's fraction).
constexpr HashKey kFirstHalf = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
constexpr HashKey kSecondHalf = {0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};
// The kernel gives each program this many random bytes.
constexpr size_t kKernelRandomBytes = 16;

std::atomic<uint64_t> keysMade{0};

}  // namespace

HashKey newHashKey() {
  // With one fixed key for both, the two halves would come out equal.
  NameHash first(kFirstHalf);
  NameHash second(kSecondHalf);
  auto gather = [&](const void* bytes, size_t length) {
    first.add(static_cast<const char*>(bytes), length);
    second.add(static_cast<const char*>(bytes), length);
  };
#ifdef __APPLE__
  unsigned char kernelRandom[kKernelRandomBytes];
  arc4random_buf(kernelRandom, sizeof(kernelRandom));
  gather(kernelRandom, sizeof(kernelRandom));
#else
  // getauxval gives 0 when the entry is absent; the key then rests on the sources below.
  const void* kernelRandom = reinterpret_cast<const void*>(getauxval(AT_RANDOM));
  if (kernelRandom != nullptr) gather(kernelRandom, kKernelRandomBytes);
#endif
  int onTheStack = 0;
  uintptr_t places[] = {reinterpret_cast<uintptr_t>(&onTheStack),
                        reinterpret_cast<uintptr_t>(&newHashKey)};
  gather(places, sizeof(places));
  // Zeroed so that a failing clock adds zeros, not indeterminate bytes.
  struct timespec clocks[2] = {};
  clock_gettime(CLOCK_REALTIME, &clocks[0]);
  clock_gettime(CLOCK_MONOTONIC, &clocks[1]);
  gather(clocks, sizeof(clocks));
  // Tells a forked child from its parent, whose addresses and counter it inherits.
  pid_t pid = getpid();
  gather(&pid, sizeof(pid));
  // The AT_RANDOM bytes stay the same for the whole process, so calls within one clock tick need
  // this number to differ: the first hashes 0, the next 1. Relaxed order is enough, since only the
  // number's uniqueness counts.
  uint64_t count = keysMade.fetch_add(1, std::memory_order_relaxed);
  gather(&count, sizeof(count));
  return HashKey{first.value(), second.value()};
}
