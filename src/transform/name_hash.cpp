#include "transform/name_hash.h"

#include <atomic>
#include <cstdint>

#include "lifecycle/compat.h"

namespace {

// Fixed keys that turn the gathered bytes into the two halves of a key (the
// first hexadecimal digits of pi's fraction).
constexpr HashKey kFirstHalf = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
constexpr HashKey kSecondHalf = {0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};

std::atomic<uint64_t> keysMade{0};

}  // namespace

HashKey newHashKey() {
  NameHash first(kFirstHalf);
  NameHash second(kSecondHalf);
  auto gather = [&](const void* bytes, size_t length) {
    first.add(static_cast<const char*>(bytes), length);
    second.add(static_cast<const char*>(bytes), length);
  };
  gatherSystemSeed([](const void* bytes, size_t length,
                      void* context) { (*static_cast<decltype(gather)*>(context))(bytes, length); },
                   &gather);
  int onTheStack = 0;
  uintptr_t places[] = {reinterpret_cast<uintptr_t>(&onTheStack),
                        reinterpret_cast<uintptr_t>(&newHashKey)};
  gather(places, sizeof(places));
  uint64_t count = keysMade.fetch_add(1, std::memory_order_relaxed);
  gather(&count, sizeof(count));
  return HashKey{first.value(), second.value()};
}
