#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The secret key of a keyed hash.
struct HashKey {
  uint64_t k0;
  uint64_t k1;
};

// A key no other process shares and no one outside this process can learn
// or guess: the kernel's random bytes for this program (AT_RANDOM), hashed
// together with what differs from one process and one call to the next (the
// stack's and the code's places, two clocks, the process id, a count of the
// calls). The kernel's bytes also seed the stack protector and the pointer
// guard, so they are never used as they are. Safe on any thread.
HashKey newHashKey();

// SipHash-c-d (Aumasson and Bernstein) of a text that may arrive in pieces
// (a class name, then ".class"), the same however it is split: a keyed
// hash, so that without the key no one can make many names that share a
// hash, as an unkeyed mixing function (each step of which can be undone)
// would let a crafted jar do. Eight bytes at a time.
template <int kCompressionRounds, int kFinalRounds>
class SipHash {
 public:
  explicit SipHash(const HashKey& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void add(const char* bytes, size_t length) {
    length_ += length;
    while (length > 0 && pendingBytes_ != 0) {
      take(static_cast<unsigned char>(*bytes++));
      length--;
    }
    for (; length >= kWordSize; bytes += kWordSize, length -= kWordSize) {
      compress(littleEndian(bytes));
    }
    // The analyzer does not tie `length` to the text it was measured on.
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
    for (; length > 0; length--) take(static_cast<unsigned char>(*bytes++));
  }

  uint64_t value() const {
    SipHash last = *this;
    last.compress(last.pending_ | (static_cast<uint64_t>(last.length_) << 56));
    last.v2_ ^= 0xff;
    for (int i = 0; i < kFinalRounds; i++) last.round();
    return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
  }

 private:
  static constexpr size_t kWordSize = 8;

  static uint64_t rotate(uint64_t word, int bits) { return (word << bits) | (word >> (64 - bits)); }
  static uint64_t littleEndian(const char* bytes) {
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotate(v1_, 13) ^ v0_;
    v0_ = rotate(v0_, 32);
    v2_ += v3_;
    v3_ = rotate(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = rotate(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = rotate(v1_, 17) ^ v2_;
    v2_ = rotate(v2_, 32);
  }
  void compress(uint64_t word) {
    v3_ ^= word;
    for (int i = 0; i < kCompressionRounds; i++) round();
    v0_ ^= word;
  }
  void take(unsigned char byte) {
    pending_ |= static_cast<uint64_t>(byte) << (8 * pendingBytes_);
    if (++pendingBytes_ == kWordSize) {
      compress(pending_);
      pending_ = 0;
      pendingBytes_ = 0;
    }
  }

  uint64_t v0_;
  uint64_t v1_;
  uint64_t v2_;
  uint64_t v3_;
  uint64_t pending_ = 0;
  size_t pendingBytes_ = 0;
  size_t length_ = 0;
};

// The entry index's hash: SipHash-1-3, the variant hash tables use for
// untrusted keys (Rust's standard map, CPython's strings).
using NameHash = SipHash<1, 3>;
