// The keyed hash of the entry index.
#include "transform/name_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string countingBytes(size_t length) {
  std::string bytes;
  for (size_t i = 0; i < length; i++) bytes += static_cast<char>(i);
  return bytes;
}

// The reference values of SipHash-2-4 (key 00 01 .. 0f, message 00 01 ..),
// which share every step with SipHash-1-3 but the number of rounds: a wrong
// rotation or constant would weaken the hash without any other test seeing.
TEST(NameHash, IsSipHash) {
  const HashKey key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const struct {
    size_t length;
    uint64_t expected;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {15, 0xa129ca6149be45e5ULL}};
  for (const auto& c : cases) {
    SipHash<2, 4> hash(key);
    std::string message = countingBytes(c.length);
    hash.add(message.data(), message.size());
    EXPECT_EQ(hash.value(), c.expected) << c.length;
  }
}

TEST(NameHash, SameHashHoweverTheTextIsSplit) {
  const HashKey key = newHashKey();
  const std::string text = "org/example/deeply/nested/SomeClass$Inner.class";
  NameHash whole(key);
  whole.add(text.data(), text.size());
  for (size_t first = 0; first <= text.size(); first++) {
    for (size_t second = first; second <= text.size(); second += 3) {
      NameHash pieces(key);
      pieces.add(text.data(), first);
      pieces.add(text.data() + first, second - first);
      pieces.add(text.data() + second, text.size() - second);
      ASSERT_EQ(pieces.value(), whole.value()) << first << " " << second;
    }
  }
}

// Each key is new: two indexes, or two processes, never share one.
TEST(NameHash, KeysDiffer) {
  HashKey first = newHashKey();
  HashKey second = newHashKey();
  EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1);
  EXPECT_NE(first.k0, first.k1);
}

}  // namespace
