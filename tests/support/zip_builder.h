#pragma once

// Zip archives built field by field, for tests that need what ordinary
// writers never make: zip64 records on small archives, headers that lie,
// odd extra fields. Every record lies where `Layout` says, so a test can
// damage exactly one field.

#include <cstdint>
#include <string>
#include <vector>

struct BuiltEntry {
  std::string name;
  std::string content;
  bool deflate = true;
  // Sizes and local header offset in a zip64 extra field (0xffffffff in the
  // fixed fields), in the central record and in the local header.
  bool zip64 = false;
  uint16_t flags = 0;
  std::string extra{};  // more extra field bytes, central record only
  std::string comment{};
};

struct BuiltOptions {
  // A zip64 end record and its locator before the end record, whose own
  // fields then hold 0xffff / 0xffffffff.
  bool zip64End = false;
  std::string comment{};
  std::string trailing{};  // bytes after the end record (and its comment)
};

struct Layout {
  std::vector<size_t> local;    // offset of each local header
  std::vector<size_t> central;  // offset of each central directory record
  size_t directory = 0;         // where the central directory starts
  size_t zip64End = 0;          // the zip64 end record, when written
  size_t locator = 0;           // the zip64 locator, when written
  size_t end = 0;               // the end record
};

struct BuiltZip {
  std::string bytes;
  Layout layout;
};

BuiltZip buildZip(const std::vector<BuiltEntry>& entries, const BuiltOptions& options = {});

// Overwrites `width` bytes (1 to 8) at `at` with `value`, little-endian.
void putField(std::string* bytes, size_t at, uint64_t value, size_t width);

// The raw deflate stream of `content` (zlib, default level).
std::string rawDeflate(const std::string& content);
