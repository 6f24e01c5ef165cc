#pragma once

// OpenSSL's MD5, the reference the agent's own digest is checked against in
// the unit tests and the fuzz target. Header-only: every binary that uses it
// links OpenSSL's crypto library itself. A tree without OpenSSL (see
// support/references.h) has a stand-in that aborts: its tests skip first.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef KESTORIN_TEST_NO_REFERENCE_LIBRARIES
inline std::string referenceMd5Hex(const void*, size_t) {
  fputs("referenceMd5Hex: OpenSSL is not built for this target\n", stderr);
  abort();
}
#else
#include <openssl/evp.h>

// The MD5 digest of `size` bytes at `data` as 32 lowercase hexadecimal digits.
inline std::string referenceMd5Hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return "";
  std::string text;
  char hex[3];
  for (unsigned int i = 0; i < length; i++) {
    snprintf(hex, sizeof(hex), "%02x", digest[i]);
    text += hex;
  }
  return text;
}
#endif

inline std::string referenceMd5Hex(const std::string& bytes) {
  return referenceMd5Hex(bytes.data(), bytes.size());
}
