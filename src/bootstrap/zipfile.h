#pragma once

#include <cstddef>
#include <cstdint>

#include "lifecycle/agent_util.h"

// One entry of an open ZipReader as its central directory record describes
// it. `name` points into the reader's copy of the central directory: valid
// while the reader stays open, and not NUL-terminated.
struct ZipEntry {
  uint64_t index;  // position in central directory order, from 0
  size_t record;   // where its record starts in the central directory
  size_t next;     // where the following record starts
  const char* name;
  size_t nameLength;
  uint32_t crc;
  uint64_t compressedSize;
  uint64_t size;
  uint64_t localHeaderOffset;
  uint16_t flags;
  uint16_t method;
};

// Read-only access to one zip (jar) archive on disk, without any zip
// library: the central directory (zip64 end records and extra fields
// included) is read into memory once and checked whole when the archive is
// opened, so that walking it later needs no further checks; entries' data is
// read with pread and inflated with libdeflate. Nothing is kept per entry
// besides the directory's own bytes.
//
// One reader may be used from any number of threads once it is open:
// lookups only read the directory copy and extraction reads the file at
// explicit offsets. Opening, closing and moving need the caller's exclusive
// use.
class ZipReader {
 public:
  ZipReader() = default;
  ~ZipReader() { close(); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  // Moving hands over the open archive; the source is left closed.
  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;

  // Opens `path` read-only. False when the file cannot be read, is not a
  // regular file, is empty, or is not a zip archive whose central directory
  // reads back whole; the reader then stays closed.
  bool open(const char* path);
  void close();

  // Number of entries in the central directory.
  uint64_t entryCount() const { return count_; }

  // The first entry in central directory order; false for an archive
  // without entries (or a closed reader).
  bool first(ZipEntry* entry) const;
  // The entry after `entry`; false after the last one.
  bool next(ZipEntry* entry) const;
  // The entry whose record starts at `record`, numbered `index`: for
  // callers that kept both from an earlier walk. False when no record of
  // this reader starts there.
  bool at(size_t record, uint64_t index, ZipEntry* entry) const;

  // The first entry, in central directory order, whose stored name equals
  // `name` byte for byte (case-sensitive, path included). False when none
  // does.
  bool locate(const char* name, ZipEntry* entry) const;

  // Extracts `entry` (stored or deflated, CRC-32 checked) into a new buffer
  // from the C allocator, exactly as long as the entry's recorded size. On
  // success the caller owns *data (null for an empty entry) and frees it.
  // False on any failure (damaged or encrypted data, another compression
  // method, a size beyond 2^31 - 1, no memory), with nothing to free.
  bool extract(const ZipEntry& entry, unsigned char** data, size_t* size) const;

  // The central directory's bytes: entry names point into them.
  const char* directory() const { return directory_.get(); }
  size_t directorySize() const { return directorySize_; }

 private:
  bool parse(size_t record, uint64_t index, ZipEntry* entry) const;
  bool readCentralDirectory();

  int fd_ = -1;
  uint64_t fileSize_ = 0;
  HeapPtr<char> directory_;
  size_t directorySize_ = 0;
  uint64_t count_ = 0;
};
