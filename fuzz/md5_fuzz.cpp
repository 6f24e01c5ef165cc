// MD5 over arbitrary bytes fed in arbitrary pieces, checked against
// OpenSSL's digest of the whole input. The first byte sets the piece sizes.
#include <cstdio>
#include <string>

#include "bootstrap/md5.h"
#include "fuzz_support.h"
#include "support/reference_md5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* message = data + 1;
  size_t length = size - 1;

  const std::string expected = referenceMd5Hex(message, length);
  FUZZ_CHECK(expected.size() == kMD5TextSize - 1);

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
  if (data[0] % 2 == 0) {
    unsigned char digest[kMD5DigestSize];
    MD5_Final(digest, &state);
    char hex[kMD5TextSize];
    for (size_t i = 0; i < kMD5DigestSize; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    FUZZ_CHECK(expected == hex, "digest differs, %zu bytes", length);
  } else {
    char text[kMD5TextSize + 1];
    text[kMD5TextSize] = 'x';
    FUZZ_CHECK(MD5_FinalStr(&state, text) == text);
    FUZZ_CHECK(expected == text, "got %s, expected %s", text, expected.c_str());
    FUZZ_CHECK(text[kMD5TextSize] == 'x', "wrote past the text");
  }
  return 0;
}
