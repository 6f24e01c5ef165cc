/*
 * Makes names that end in one hash state by running the hash backwards. The first two words of a
 * name come from a serial number, and solve() works out the third word that moves the state they
 * leave to kTarget. unkeyedHash() and solve() rest on the same step(), so a change to step() needs
 * its inverse changed too.
 */
#include "support/colliding_names.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kStart = 0x243f6a8885a308d3ULL;
constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kFinalMultiplier = 0xff51afd7ed558ccdULL;
constexpr size_t kNameLength = 24;
constexpr uint64_t kTarget = 0x0123456789abcdefULL;

// Reads low byte first, the order in which collidingNames() appends the solved word. The caller
// must leave eight bytes from `at` on.
uint64_t word(const std::string& text, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; i++)
    value |= static_cast<uint64_t>(static_cast<unsigned char>(text[at + i])) << (8 * i);
  return value;
}

uint64_t step(uint64_t state, uint64_t value) {
  state = (state ^ value) * kMultiplier;
  return state ^ (state >> 32);
}

// The inverse of multiplying by kMultiplier modulo 2^64 (Newton's iteration
// doubles the correct low bits each time).
uint64_t inverseMultiplier() {
  // An odd number is its own inverse modulo 8, so 3 low bits are right at the start; the rounds
  // make that 6, 12, 24, 48 and then all 64.
  uint64_t inverse = kMultiplier;
  for (int i = 0; i < 6; i++) inverse *= 2 - kMultiplier * inverse;
  return inverse;
}

// The word that takes `state` to `target` in one step.
uint64_t solve(uint64_t state, uint64_t target) {
  uint64_t product = target ^ (target >> 32);  // the xorshift undoes itself
  return (product * inverseMultiplier()) ^ state;
}

}  // namespace

uint32_t unkeyedHash(const std::string& name) {
  uint64_t state = kStart;
  size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) state = step(state, word(name, at));
  uint64_t pending = 0;
  for (size_t i = 0; at + i < name.size(); i++) {
    pending |= static_cast<uint64_t>(static_cast<unsigned char>(name[at + i])) << (8 * i);
  }
  // A 24-byte name has no tail, so `pending` is 0 and equal states stay equal. The length makes
  // "a" and "a" plus a NUL byte enter the mix differently.
  state = (state ^ pending ^ (static_cast<uint64_t>(name.size()) << 56)) * kMultiplier;
  state ^= state >> 33;
  state *= kFinalMultiplier;
  state ^= state >> 33;
  return static_cast<uint32_t>(state);
}

std::vector<std::string> collidingNames(size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t serial = 0; names.size() < count; serial++) {
    char start[kNameLength - 8 + 1];
    snprintf(start, sizeof(start), "flood/n%08x/", static_cast<unsigned>(serial));
    std::string name(start);
    uint64_t state = step(step(kStart, word(name, 0)), word(name, 8));
    uint64_t last = solve(state, kTarget);
    for (size_t i = 0; i < 8; i++) name += static_cast<char>(last >> (8 * i));
    // A skipped name still uses up its serial, so the loop can run past `count` serials.
    if (name.find('\0') == std::string::npos) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ordinaryNames(size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t serial = 0; serial < count; serial++) {
    char name[kNameLength + 1];
    snprintf(name, sizeof(name), "plain/n%08x/Class%03u", static_cast<unsigned>(serial),
             static_cast<unsigned>(serial % 1000));
    names.push_back(name);
  }
  return names;
}
