#pragma once

// Plain reference implementations of the agent's byte readers, written for
// clarity rather than speed. The unit tests and the fuzz targets compare the
// agent's readers against them.

#include <cstdint>
#include <string>
#include <vector>

// A command-line file split into its NUL-terminated texts; a last text
// without its NUL counts too.
std::vector<std::string> referenceSplit(const std::string& bytes);

// The value of the first occurrence of `key` in a manifest (which ends at its
// first NUL), up to the next CR or LF; empty when the key is absent or empty.
std::string referenceManifestValue(std::string text, const std::string& key);

// One zip archive read straight through libzip, from memory.
class ReferenceZip {
 public:
  explicit ReferenceZip(const std::string& bytes);
  ~ReferenceZip();
  ReferenceZip(const ReferenceZip&) = delete;
  ReferenceZip& operator=(const ReferenceZip&) = delete;

  bool isOpen() const { return archive_ != nullptr; }
  uint64_t entryCount() const;
  // Raw stored name of entry `index`; false when there is none.
  bool name(uint64_t index, std::string* out) const;
  // First entry, in central directory order, named exactly `name`; -1 if none.
  int64_t locate(const std::string& name) const;
  // The whole entry: read to its end in small steps, accepted only when it
  // is exactly as long as the recorded size (at most 2^31 - 1 bytes) and its
  // CRC-32, computed here, is the recorded one.
  bool extract(int64_t index, std::string* out) const;

 private:
  struct zip* archive_ = nullptr;
};
