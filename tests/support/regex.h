#pragma once

#include <string>

// `text` as a POSIX extended regular expression that matches it literally,
// for the stderr patterns of death tests.
inline std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}
