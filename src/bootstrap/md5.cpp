/*
 * Computes an MD5 digest incrementally: MD5_Init sets the starting state, MD5_Update takes the
 * input in pieces of arbitrary size, and MD5_Final or MD5_FinalStr pads the message and writes the
 * result. The state carries four chaining words, a length split over two counters and the bytes of
 * an unfinished block. The low counter modulo 64 also tells how many pending bytes are filled, so
 * counter and buffer must change together. Whole blocks go through body, straight from the
 * caller's memory where possible.
 */
#include "bootstrap/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kInitA = 0x67452301;
constexpr uint32_t kInitB = 0xefcdab89;
constexpr uint32_t kInitC = 0x98badcfe;
constexpr uint32_t kInitD = 0x10325476;
constexpr size_t kBlockSize = 64;
// The counts split the byte length at 2^29 so that the bit length (bytes
// times 8) of countLow still fits 32 bits.
constexpr uint32_t kCountLowMask = 0x1fffffff;
constexpr int kCountLowBits = 29;
// Padding: 0x80, zeros up to byte 56, then the 8-byte bit length.
constexpr size_t kLengthOffset = 56;
constexpr unsigned char kPadByte = 0x80;
constexpr const char kHexDigits[] = "0123456789abcdef";

// Picks bits: where x has a 1 the result takes y, elsewhere z. The XOR form needs no complement of
// x.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return z ^ (x & (y ^ z));
}
// The same choice as F with the roles moved: z selects between x (1) and y (0).
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (z & (x ^ y));
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

// Valid for 1 to 31 bits only, since a shift by 0 would make the right shift 32 wide, which is
// undefined. The rounds use 4 to 23.
inline uint32_t rotl(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

// Word `i` of `block`, read little endian whatever the host order.
inline uint32_t word(const unsigned char* block, int i) {
  const unsigned char* p = block + 4 * i;
  // Each byte is widened before shifting; otherwise it would be promoted to a signed int, and a
  // top byte of 0x80 or more would not fit after the shift by 24.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void putWord(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// One step changes only its first word. The callers rotate the order of a, b, c and d instead of
// moving values between variables, so after four steps each word has been updated once.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);   \
  (a) = rotl((a), (s));                  \
  (a) += (b)

// Runs the four rounds over each whole 64-byte block of `data`; `size` is a
// non-zero multiple of 64. Returns a pointer just past the last byte used.
const unsigned char* body(MD5_State* state, const unsigned char* data, size_t size) {
  uint32_t a = state->a, b = state->b, c = state->c, d = state->d;
  do {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = word(data, i);
    // Keeps the chaining values from before this block; they are added back after the 64 steps.
    uint32_t sa = a, sb = b, sc = c, sd = d;

    MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    // The second round takes the words in steps of five from 1, modulo 16: 1, 6, 11, 0 and so on.
    MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the word index starts at 5 and advances by three: 5, 8, 11, 14, 1.
    MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The last round starts at word 0 and advances by seven: 0, 7, 14, 5, 12.
    MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    // Adding the earlier values makes the sums the input of the next block, so blocks must be
    // processed in message order.
    a += sa;
    b += sb;
    c += sc;
    d += sd;
    data += kBlockSize;
    size -= kBlockSize;
  } while (size != 0);
  state->a = a;
  state->b = b;
  state->c = c;
  state->d = d;
  return data;
}

#undef MD5_STEP

}  // namespace

void MD5_Init(MD5_State* state) {
  state->a = kInitA;
  state->b = kInitB;
  state->c = kInitC;
  state->d = kInitD;
  state->countLow = 0;
  state->countHigh = 0;
}

void MD5_Update(MD5_State* state, const void* data, size_t size) {
  if (size == 0) return;
  const unsigned char* input = static_cast<const unsigned char*>(data);
  uint32_t saved = state->countLow;
  state->countLow = (saved + static_cast<uint32_t>(size)) & kCountLowMask;
  // The masked sum is smaller than before exactly when the low 29 bits overflowed. With 0x1ffffff0
  // counted and 0x20 added, it becomes 0x10 and the high counter gains one.
  if (state->countLow < saved) state->countHigh++;
  // Adds the part of the size above 29 bits. The cast to 64 bits keeps the shift meaningful where
  // size_t is narrower.
  state->countHigh += static_cast<uint32_t>(static_cast<uint64_t>(size) >> kCountLowBits);

  // Uses the count from before this call, since that is what describes the bytes already pending.
  size_t used = saved % kBlockSize;
  if (used != 0) {
    size_t room = kBlockSize - used;
    if (size < room) {
      memcpy(state->pending + used, input, size);
      return;
    }
    // Tops up the pending block first. With 60 bytes pending and 100 arriving, 4 complete it, 64
    // are hashed directly from the input and 32 are left pending.
    memcpy(state->pending + used, input, room);
    input += room;
    size -= room;
    body(state, state->pending, kBlockSize);
  }
  if (size >= kBlockSize) {
    // Rounds down to whole blocks, 200 to 192 for example. The guard above matters because body
    // runs at least once and would wrap a size of 0.
    input = body(state, input, size & ~(kBlockSize - 1));
    size &= kBlockSize - 1;
  }
  memcpy(state->pending, input, size);
}

void MD5_Final(unsigned char result[kMD5DigestSize], MD5_State* state) {
  size_t used = state->countLow % kBlockSize;
  // There is room for this byte because MD5_Update never leaves a full block pending.
  state->pending[used++] = kPadByte;
  // The length needs the last 8 bytes. A 55-byte tail plus the pad byte leaves exactly 8 and fits;
  // a 56-byte tail leaves 7, so this block is zero-filled and hashed, and the length goes into
  // another.
  if (kBlockSize - used < 8) {
    memset(state->pending + used, 0, kBlockSize - used);
    body(state, state->pending, kBlockSize);
    used = 0;
  }
  memset(state->pending + used, 0, kLengthOffset - used);
  // The low counter holds at most 29 bits, so times 8 it loses nothing, and the high counter
  // already counts units of 2^32 bits.
  putWord(state->pending + kLengthOffset, state->countLow << 3);
  putWord(state->pending + kLengthOffset + 4, state->countHigh);
  body(state, state->pending, kBlockSize);

  putWord(result, state->a);
  putWord(result + 4, state->b);
  putWord(result + 8, state->c);
  putWord(result + 12, state->d);
  // The state is zeroed, chaining words included, so MD5_Init must run before it is used for
  // another message.
  memset(state, 0, sizeof(*state));
}

// Needs room for 33 characters in the output: two lowercase hex digits per digest byte, high half
// first, and the NUL. A byte of 0x0a becomes "0a".
char* MD5_FinalStr(MD5_State* state, char* out) {
  unsigned char digest[kMD5DigestSize];
  MD5_Final(digest, state);
  for (size_t i = 0; i < kMD5DigestSize; i++) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
  }
  out[2 * kMD5DigestSize] = '\0';
  return out;
}
