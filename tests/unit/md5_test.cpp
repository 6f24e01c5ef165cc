/*
 * Checks MD5 against published digests, against a reference implementation, and for what it leaves
 * in memory. The tests share one sequence: MD5_Init, any number of MD5_Update calls, then
 * MD5_Final for raw bytes or MD5_FinalStr for text. One helper hashes a string in a single update
 * and another in pieces, so that a fault in buffering partial blocks shows up as a different
 * digest. Tests that compare with the reference are skipped when its libraries are absent; the
 * others use fixed values.
 */
#include "bootstrap/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reference_md5.h"
#include "support/references.h"

namespace {

std::string digestOf(const std::string& input) {
  MD5_State state;
  MD5_Init(&state);
  MD5_Update(&state, input.data(), input.size());
  char out[kMD5TextSize];
  // The returned pointer refers to the local buffer, so the conversion to std::string has to copy
  // the digits before this function returns.
  return MD5_FinalStr(&state, out);
}

// Feeds `input` in pieces of `piece` bytes.
std::string digestInPieces(const std::string& input, size_t piece) {
  MD5_State state;
  MD5_Init(&state);
  // An empty input makes no update at all. The piece size must not be zero, or the loop would
  // never advance. With 1000 bytes and pieces of 999 the updates are 999 bytes and then 1.
  for (size_t at = 0; at < input.size(); at += piece) {
    MD5_Update(&state, input.data() + at, std::min(piece, input.size() - at));
  }
  char out[kMD5TextSize];
  return MD5_FinalStr(&state, out);
}

// Deterministic bytes covering every value, NUL included.
std::string patternOf(size_t size) {
  std::string text(size, '\0');
  // Because 131 is odd, the sequence visits all 256 byte values before it repeats: it starts 7,
  // 138, 13. A text shorter than 256 bytes holds only part of them.
  for (size_t i = 0; i < size; i++) text[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return text;
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(digestOf(c.input), c.digest) << '"' << c.input << '"';
}

TEST(Md5, PaddingBoundariesMatchReference) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  // 55 fits the length in the last block; 56..63 need an extra block; 64 is
  // exactly one block; the others straddle blocks.
  for (size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u}) {
    std::string input = patternOf(size);
    EXPECT_EQ(digestOf(input), referenceMd5Hex(input)) << size << " bytes";
  }
}

TEST(Md5, PiecewiseFeedingGivesTheSameDigest) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  std::string input = patternOf(1000);
  std::string whole = referenceMd5Hex(input);
  // Sizes next to 64 leave the block buffer one byte short, exactly full or one byte over after
  // the first update, while 1 and 7 fill it slowly.
  for (size_t piece : {1u, 63u, 64u, 65u, 7u, 999u}) {
    EXPECT_EQ(digestInPieces(input, piece), whole) << "pieces of " << piece;
  }
}

TEST(Md5, EmptyUpdatesChangeNothing) {
  MD5_State state;
  MD5_Init(&state);
  // A null pointer is accepted when the length is zero, both on a fresh state and, with an empty
  // text, between real data. The result must be the digest of "abc".
  MD5_Update(&state, nullptr, 0);
  MD5_Update(&state, "ab", 2);
  MD5_Update(&state, "", 0);
  MD5_Update(&state, "c", 1);
  char out[kMD5TextSize];
  EXPECT_STREQ(MD5_FinalStr(&state, out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FinalWipesContextAndWritesExactlyThirtyTwoDigits) {
  MD5_State state;
  MD5_Init(&state);
  MD5_Update(&state, "abc", 3);
  // The spare bytes hold a marker, so a write past the terminator at index 32 would change the X
  // at index 33.
  std::vector<char> out(kMD5TextSize + 4, 'X');
  char* text = MD5_FinalStr(&state, out.data());
  EXPECT_EQ(text, out.data());
  EXPECT_EQ(out[32], '\0');
  EXPECT_EQ(out[33], 'X');
  for (int i = 0; i < 32; i++) EXPECT_TRUE(isxdigit(out[i]) && !isupper(out[i])) << i;

  // Every byte of the object is inspected, so neither the buffered input nor the chaining words
  // may survive the final call.
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&state);
  for (size_t i = 0; i < sizeof(state); i++) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(Md5, RawDigestIsLittleEndianChainingWords) {
  MD5_State state;
  MD5_Init(&state);
  unsigned char digest[kMD5DigestSize];
  MD5_Final(digest, &state);
  // With no update this is the digest of the empty message. Its first word is 0xd98c1dd4, written
  // lowest byte first as d4 1d 8c d9.
  const unsigned char expected[kMD5DigestSize] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                  0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(0, memcmp(digest, expected, sizeof(expected)));
}

}  // namespace
