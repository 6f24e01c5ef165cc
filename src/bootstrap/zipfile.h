#pragma once

#include <cstddef>
#include <cstdint>

#include "lifecycle/agent_util.h"
#include "lifecycle/compat.h"

// One entry of an open ZipReader as its central directory record describes
// it. `name` and `extra` point into storage of whoever read the record (a
// ZipWalk, or the buffer handed to ZipReader::at) and are not
// NUL-terminated.
struct ZipEntry {
  uint64_t index;   // position in central directory order, from 0
  uint64_t record;  // where its record starts in the central directory
  const char* name;
  size_t nameLength;
  const char* extra;  // the record's extra field
  size_t extraLength;
  uint32_t crc;
  uint64_t compressedSize;
  uint64_t size;
  uint64_t localHeaderOffset;
  uint16_t flags;
  uint16_t method;
};

// What looking an entry up by name found.
enum class ZipLookup {
  kFound,
  kAbsent,
  kUnreadable,  // the file could not be read, or no longer reads back as it did
};

// Read-only access to one zip (jar) archive on disk, without any zip
// library. Opening finds the central directory (zip64 end records and extra
// fields included) and reads it through once, checking every record; the
// directory is not kept in memory but read again, in pieces, whenever it is
// walked (ZipWalk) or a record is looked at. Entries' data is read with pread
// and inflated with libdeflate. Nothing is kept per entry.
//
// One reader may be used from any number of threads once it is open: every
// read is at an explicit offset and nothing is shared. Opening, closing and
// moving need the caller's exclusive use.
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
  // As open, for the file `name` in the folder open as `folder` (kCurrentFolder:
  // `name` as a path of its own), except that a symbolic link there is
  // refused rather than followed, and a FIFO refused rather than waited on.
  bool openNoFollow(NativeHandle folder, const char* name);
  // As open, for the file already open (read-only) as `fd`, or not, for -1:
  // whoever checked a file on its descriptor then reads that very file. The
  // reader owns `fd` from here on, whatever the result.
  bool openDescriptor(NativeHandle fd);
  void close();

  // Number of entries in the central directory.
  uint64_t entryCount() const { return count_; }
  uint64_t directorySize() const { return directorySize_; }

  // The entry whose record starts at `record` (a ZipEntry::record from a
  // walk), numbered `index`: its record is read into *storage, where `name`
  // and `extra` then point. False when no record of this reader starts
  // there, or the file cannot be read.
  bool at(uint64_t record, uint64_t index, ZipEntry* entry, HeapPtr<char>* storage) const;

  // The first entry, in central directory order, whose stored name equals
  // `name` byte for byte (case-sensitive, path included), as `at` gives it:
  // kFound, else kAbsent when no entry has that name, or kUnreadable when
  // the directory or the entry's record could not be read, or the record no
  // longer holds that name when it is read again (the file was rewritten in
  // place). kFound always gives an entry of exactly that name.
  ZipLookup locate(const char* name, ZipEntry* entry, HeapPtr<char>* storage) const;

  // Extracts `entry` (stored or deflated, CRC-32 checked) into a new buffer
  // from the C allocator, exactly as long as the entry's recorded size. On
  // success the caller owns *data (null for an empty entry) and frees it.
  // False on any failure (damaged or encrypted data, another compression
  // method, a size beyond 2^31 - 1, no memory), with nothing to free.
  bool extract(const ZipEntry& entry, unsigned char** data, size_t* size) const;

 private:
  friend class ZipWalk;

  bool findCentralDirectory();
  // Reads `size` bytes of the central directory from offset `at` on; false
  // when they are not all within it or cannot be read.
  bool readDirectory(void* buffer, size_t size, uint64_t at) const;

  NativeHandle fd_ = kNoHandle;
  uint64_t fileSize_ = 0;
  uint64_t directoryOffset_ = 0;  // in the file
  uint64_t directorySize_ = 0;
  uint64_t count_ = 0;
};

// Walks the central directory of an open reader in order, reading it a
// window of 64 KiB at a time (in the sanitizer and fuzz builds, a record at
// a time, each in a buffer of its own length). An entry's name and extra
// field last until the walk's next step. Each walk is its own: several may
// go on at once.
class ZipWalk {
 public:
  explicit ZipWalk(const ZipReader& reader);
  ZipWalk(const ZipWalk&) = delete;
  ZipWalk& operator=(const ZipWalk&) = delete;

  // The next entry (the first at the first call); false after the last one,
  // or when the directory does not read back (then failed() is true).
  bool next(ZipEntry* entry);
  bool failed() const { return failed_; }
  // How many bytes of the directory the walk has read from the file so far.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  bool holds(uint64_t at, size_t length) const;
  // Makes the window hold the `length` bytes of the directory at `at`;
  // false when they are not all within it or cannot be read.
  bool load(uint64_t at, size_t length);
  // load for the sanitizer and fuzz builds: the window becomes a buffer of
  // exactly `length` bytes.
  bool loadExact(uint64_t at, size_t length);

  const ZipReader& reader_;
  HeapPtr<unsigned char> window_;
  size_t capacity_ = 0;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
  uint64_t at_ = 0;
  uint64_t index_ = 0;
  uint64_t bytesRead_ = 0;
  bool failed_ = false;
};
