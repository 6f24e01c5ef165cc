#pragma once

// Entry names made to share one hash under an unkeyed hash of the kind a
// flooding attack targets: eight bytes at a time, each step
// `state = (state ^ word) * odd; state ^= state >> 32` from a fixed start.
// Every such step can be undone, so the last word of each name can be
// solved for the state every name is to end in. A keyed hash must spread
// these names like any others.

#include <cstdint>
#include <string>
#include <vector>

// The unkeyed hash the names collide under (32 bits of it, as an index
// slot keeps).
uint32_t unkeyedHash(const std::string& name);

// `count` distinct names of 24 bytes, the first 16 printable and the last 8
// any bytes but NUL, all with one unkeyedHash.
std::vector<std::string> collidingNames(size_t count);

// `count` distinct printable names of the same length, for comparison.
std::vector<std::string> ordinaryNames(size_t count);
