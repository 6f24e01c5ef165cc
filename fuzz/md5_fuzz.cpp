// MD5 over arbitrary bytes fed in arbitrary pieces, checked against
// OpenSSL's digest of the whole input. The first byte sets the piece sizes.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "bootstrap/md5.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* message = data + 1;
  size_t length = size - 1;

  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedSize = 0;
  FUZZ_CHECK(EVP_Digest(message, length, expected, &expectedSize, EVP_md5(), nullptr) == 1);
  FUZZ_CHECK(expectedSize == kMD5DigestSize);

  // Piece sizes grow from the first byte's value, wrapping, so one input
  // crosses block edges at many offsets; a zero-sized piece is included.
  MD5_State state;
  MD5_Init(&state);
  size_t piece = data[0];
  for (size_t at = 0; at < length;) {
    size_t take = piece % 131;
    if (take > length - at) take = length - at;
    MD5_Update(&state, take == 0 ? nullptr : message + at, take);
    at += take;
    piece = piece * 7 + 3;
  }
  unsigned char digest[kMD5DigestSize];
  if (data[0] % 2 == 0) {
    MD5_Final(digest, &state);
    FUZZ_CHECK(memcmp(digest, expected, kMD5DigestSize) == 0, "digest differs, %zu bytes", length);
  } else {
    char text[kMD5TextSize + 1];
    text[kMD5TextSize] = 'x';
    FUZZ_CHECK(MD5_FinalStr(&state, text) == text);
    char want[kMD5TextSize];
    for (size_t i = 0; i < kMD5DigestSize; i++) snprintf(want + 2 * i, 3, "%02x", expected[i]);
    FUZZ_CHECK(strcmp(text, want) == 0, "got %s, expected %s", text, want);
    FUZZ_CHECK(text[kMD5TextSize] == 'x', "wrote past the text");
  }
  return 0;
}
