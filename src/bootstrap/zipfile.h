#pragma once

#include <cstddef>
#include <cstdint>

// Read-only access to one zip (jar) archive: the agent's only use of the zip
// library. Not thread-safe: callers serialise use of one reader.
class ZipReader {
 public:
  ZipReader() = default;
  ~ZipReader() { close(); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  // Moving hands over the open archive; the source is left closed.
  ZipReader(ZipReader&& other) noexcept : archive_(other.archive_) { other.archive_ = nullptr; }
  ZipReader& operator=(ZipReader&& other) noexcept;

  // Opens `path` read-only. False when the file cannot be read or is not a
  // zip archive (an empty file included); the reader then stays closed.
  bool open(const char* path);
  void close();
  bool isOpen() const { return archive_ != nullptr; }

  // Number of entries in the central directory.
  uint64_t entryCount() const;
  // Stored name of entry `index` as raw bytes, or null.
  const char* entryName(uint64_t index) const;
  // Index of the first entry, in central directory order, whose stored name
  // equals `name` byte for byte (case-sensitive, path included); -1 if none.
  int64_t locate(const char* name) const;

  // Extracts entry `index` (stored or deflated, CRC-32 checked) into a new
  // buffer from the C allocator, exactly as long as the entry's recorded
  // size. On success the caller owns *data (null for an empty entry) and
  // frees it. False on any failure, with nothing to free.
  bool extract(int64_t index, unsigned char** data, size_t* size);

 private:
  struct zip* archive_ = nullptr;
};
