#pragma once

#include <cstddef>
#include <cstdint>

// Streaming MD5 (RFC 1321). The caller owns the context; the module keeps no
// state of its own, so contexts may be used on any threads at once.
struct MD5_State {
  uint32_t countLow;          // input bytes so far, modulo 2^29
  uint32_t countHigh;         // input bytes so far, divided by 2^29
  uint32_t a, b, c, d;        // chaining words
  unsigned char pending[64];  // the incomplete block: countLow % 64 bytes
};

constexpr size_t kMD5DigestSize = 16;
// 32 hexadecimal digits and the terminating NUL.
constexpr size_t kMD5TextSize = 2 * kMD5DigestSize + 1;

// Sets the standard initial chaining words and zero counts.
void MD5_Init(MD5_State* state);

// Adds `size` bytes from `data` (which may be null when `size` is 0). Any
// split of the input into calls gives the digest of the concatenation.
void MD5_Update(MD5_State* state, const void* data, size_t size);

// Pads, finishes and writes the 16 digest bytes (A, B, C, D, each little
// endian) into `result`, then wipes the context; it needs MD5_Init before
// it is used again.
void MD5_Final(unsigned char result[kMD5DigestSize], MD5_State* state);

// MD5_Final, then writes the digest into `out` as 32 lower-case hexadecimal
// digits and a NUL; `out` holds at least kMD5TextSize bytes. Returns `out`.
char* MD5_FinalStr(MD5_State* state, char* out);
