#include "bootstrap/zipfile.h"

#include <errno.h>
#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "lifecycle/agent_util.h"
#include "lifecycle/files.h"

namespace {

// Record signatures and fixed sizes (APPNOTE 4.3).
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxCommentSize = 0xffff;
constexpr size_t kExtraHeaderSize = 4;
constexpr uint16_t kZip64ExtraId = 0x0001;
// A zip64 field with every value: both sizes and the offset, then the disk.
constexpr size_t kZip64AllSizes = 24;
constexpr size_t kZip64AllFields = 28;
constexpr uint16_t kMax16 = 0xffff;
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint64_t kMaxOffset = 0x7fffffffffffffffULL;

constexpr uint16_t kEncryptedFlag = 1u << 0;
constexpr uint16_t kUtf8Flag = 1u << 11;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

// Class files and manifests are handed around with jint lengths.
constexpr uint64_t kMaxEntrySize = 0x7fffffff;
// Deflate emits at most 258 bytes for every two bits of input: a larger
// recorded size is a lie, and is refused before anything is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;
// How much of the central directory a walk reads at a time.
constexpr size_t kWindowSize = 64 * 1024;
// Under a sanitizer and in the fuzz build a walk holds each record in a
// buffer of exactly the record's length, so that a read past any record is
// one past the buffer, which the sanitizer sees.
#ifdef KESTORIN_EXACT_WINDOWS
constexpr bool kExactWindows = true;
#else
constexpr bool kExactWindows = false;
#endif

uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// A block of `size` bytes from the C allocator, or null. Not the agent's
// fatal-on-failure allocator: a jar that claims more than the process can
// hold is damaged, not a reason to end the JVM.
template <typename T>
HeapPtr<T> tryAllocate(size_t size) {
  return HeapPtr<T>(static_cast<T*>(malloc(size == 0 ? 1 : size)));
}

// Owner of a libdeflate decompressor: one per extraction, so that threads
// share nothing.
class Inflater {
 public:
  Inflater() : decompressor_(libdeflate_alloc_decompressor()) {}
  ~Inflater() {
    if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the raw deflate stream `in` into exactly `size` bytes at `out`;
  // bytes after the end of the stream are ignored.
  bool inflate(const unsigned char* in, size_t inSize, unsigned char* out, size_t size) {
    if (decompressor_ == nullptr) return false;
    size_t produced = 0;
    libdeflate_result result =
        libdeflate_deflate_decompress_ex(decompressor_, in, inSize, out, size, nullptr, &produced);
    return result == LIBDEFLATE_SUCCESS && produced == size;
  }

 private:
  libdeflate_decompressor* decompressor_;
};

// Whether a name or comment flagged as UTF-8 is well-formed UTF-8, by
// Unicode's table of well-formed byte sequences: no overlong form (C0 80),
// no surrogate (ED A0 80), nothing above U+10FFFF (F4 90 80 80, a lead byte
// F5 to FF). The JDK's decoder refuses exactly these, and with them the
// whole jar ("bad entry name or comment"), so a jar the JVM will not read is
// not read here either. Control bytes are text like any other: the JDK
// reads names and comments that hold them.
bool isUtf8Text(const unsigned char* text, size_t length) {
  // Most names are ASCII: eight bytes at a time while they are.
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    if ((get64(text + i) & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < length; i++) {
    unsigned char c = text[i];
    if (c < 0x80) continue;
    size_t continuation;
    // The range of the byte after the lead; the later ones are 80 to BF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      continuation = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      continuation = 2;
      if (c == 0xe0) low = 0xa0;   // below: an overlong form
      if (c == 0xed) high = 0x9f;  // above: a surrogate
    } else if (c >= 0xf0 && c <= 0xf4) {
      continuation = 3;
      if (c == 0xf0) low = 0x90;   // below: an overlong form
      if (c == 0xf4) high = 0x8f;  // above: past U+10FFFF
    } else {
      return false;
    }
    if (continuation >= length - i || text[i + 1] < low || text[i + 1] > high) return false;
    for (size_t j = 2; j <= continuation; j++) {
      if ((text[i + j] & 0xc0) != 0x80) return false;
    }
    i += continuation;
  }
  return true;
}

// The fixed fields of one central directory record and where its parts lie.
struct Record {
  uint16_t flags;
  uint16_t method;
  uint32_t crc;
  uint64_t compressedSize;
  uint64_t size;
  uint64_t localHeaderOffset;
  const unsigned char* name;
  size_t nameLength;
  size_t extraLength;
  size_t commentLength;
  size_t length;  // the whole record, name, extra field and comment included
};

// Reads the zip64 extra field of `record` for the fields the fixed part
// marks as not fitting it, in the order the format gives them. The extra
// field must be well formed (isWellFormedExtra): each field's length is
// trusted to stay within it.
bool readZip64Fields(const unsigned char* extra, size_t extraLength, uint16_t diskStart,
                     Record* record) {
  for (size_t at = 0; at + kExtraHeaderSize <= extraLength;) {
    uint16_t id = get16(extra + at);
    size_t length = get16(extra + at + 2);
    const unsigned char* field = extra + at + kExtraHeaderSize;
    at += kExtraHeaderSize + length;
    if (id != kZip64ExtraId) continue;
    size_t used = 0;
    auto take = [&](size_t bytes, uint64_t* value) {
      if (used + bytes > length) return false;
      *value = bytes == 8 ? get64(field + used) : get32(field + used);
      used += bytes;
      return true;
    };
    uint64_t disk = diskStart;
    if ((record->size == kMax32 && !take(8, &record->size)) ||
        (record->compressedSize == kMax32 && !take(8, &record->compressedSize)) ||
        (record->localHeaderOffset == kMax32 && !take(8, &record->localHeaderOffset)) ||
        (diskStart == kMax16 && !take(4, &disk))) {
      return false;
    }
    if (used == length) return true;
    // Some writers always write all of the values; then each must be the
    // record's own.
    return (length == kZip64AllSizes || length == kZip64AllFields) &&
           get64(field) == record->size && get64(field + 8) == record->compressedSize &&
           get64(field + 16) == record->localHeaderOffset &&
           (length == kZip64AllSizes || get32(field + 24) == disk);
  }
  return false;
}

// Whether the extra field is a well-formed list of (id, length, data)
// fields. Up to three zero bytes may follow the last field: some tools pad
// with them to align the data that follows.
bool isWellFormedExtra(const unsigned char* extra, size_t length) {
  size_t at = 0;
  while (length - at >= kExtraHeaderSize) {
    size_t fieldLength = get16(extra + at + 2);
    if (fieldLength > length - at - kExtraHeaderSize) return false;
    at += kExtraHeaderSize + fieldLength;
  }
  for (; at < length; at++) {
    if (extra[at] != 0) return false;
  }
  return true;
}

// The length of the record whose fixed part starts at `fixed`.
size_t recordLength(const unsigned char* fixed) {
  return kCentralSize + get16(fixed + 28) + get16(fixed + 30) + get16(fixed + 32);
}

// Reads the record at the start of `bytes` (`available` bytes of the
// directory left): its fixed fields, where its parts lie, and the values its
// zip64 extra field holds. False when it is not a record or does not fit.
bool readRecord(const unsigned char* bytes, size_t available, Record* record) {
  if (available < kCentralSize || get32(bytes) != kCentralSignature) return false;
  size_t nameLength = get16(bytes + 28);
  size_t extraLength = get16(bytes + 30);
  size_t length = recordLength(bytes);
  if (length > available) return false;
  record->flags = get16(bytes + 8);
  record->method = get16(bytes + 10);
  record->crc = get32(bytes + 16);
  record->compressedSize = get32(bytes + 20);
  record->size = get32(bytes + 24);
  record->localHeaderOffset = get32(bytes + 42);
  record->name = bytes + kCentralSize;
  record->nameLength = nameLength;
  record->extraLength = extraLength;
  record->commentLength = length - kCentralSize - nameLength - extraLength;
  record->length = length;
  const unsigned char* extra = record->name + nameLength;
  if (!isWellFormedExtra(extra, extraLength)) return false;
  bool zip64 = record->size == kMax32 || record->compressedSize == kMax32 ||
               record->localHeaderOffset == kMax32;
  return !zip64 || readZip64Fields(extra, extraLength, get16(bytes + 34), record);
}

// The checks of a read record that walking the directory later can rely on.
bool isConsistent(const Record& record) {
  const unsigned char* extra = record.name + record.nameLength;
  if ((record.flags & kUtf8Flag) != 0 &&
      (!isUtf8Text(record.name, record.nameLength) ||
       !isUtf8Text(extra + record.extraLength, record.commentLength))) {
    return false;
  }
  return record.localHeaderOffset <= kMaxOffset;
}

// Where the central directory lies, as an end record (and its zip64 twin)
// describes it.
struct DirectoryPlace {
  uint64_t offset;
  uint64_t size;
  uint64_t count;       // the total; as a bound only
  uint64_t endRecords;  // where the end records begin (the zip64 one, when there is one)
};

// Reads the end record at `end` (a file offset; `tail` holds the file's last
// bytes from `tailStart` on) and, when a zip64 locator precedes it, the
// zip64 end record. False when they do not describe a directory that lies
// in the file before them.
bool readEndRecords(NativeHandle fd, const unsigned char* tail, uint64_t tailStart, uint64_t end,
                    DirectoryPlace* place) {
  const unsigned char* record = tail + (end - tailStart);
  uint64_t limit = end;
  if (end - tailStart >= kZip64LocatorSize &&
      get32(record - kZip64LocatorSize) == kZip64LocatorSignature) {
    const unsigned char* locator = record - kZip64LocatorSize;
    uint64_t zip64End = get64(locator + 8);
    // Archives spanning several disks are not read: the locator names the
    // disk of the zip64 end record, and so of the directory.
    if (get32(locator + 4) != 0 || zip64End > end - kZip64LocatorSize ||
        end - kZip64LocatorSize - zip64End < kZip64EndSize) {
      return false;
    }
    unsigned char fields[kZip64EndSize];
    if (!readAt(fd, fields, sizeof(fields), zip64End)) return false;
    if (get32(fields) != kZip64EndSignature) return false;
    // The total count; the count on this disk is not read (see below).
    place->count = get64(fields + 32);
    place->size = get64(fields + 40);
    place->offset = get64(fields + 48);
    limit = zip64End;
  } else {
    // The count of entries on this disk is not read: the JDK reads only the
    // total, and opens a jar whose two counts differ.
    if (get32(record + 4) != 0) return false;
    place->count = get16(record + 10);
    place->size = get32(record + 12);
    place->offset = get32(record + 16);
  }
  place->endRecords = limit;
  return place->offset <= limit && place->size <= limit - place->offset;
}

// Whether the directory at `place` is empty or starts with a record's
// signature.
bool startsWithRecord(NativeHandle fd, const DirectoryPlace& place) {
  unsigned char signature[4];
  return place.size == 0 || (place.size >= sizeof(signature) &&
                             readAt(fd, signature, sizeof(signature), place.offset) &&
                             get32(signature) == kCentralSignature);
}

// Fills `entry` from `record`, the parsed record at offset `at` of the
// directory, numbered `index`.
void fillEntry(const Record& record, uint64_t at, uint64_t index, ZipEntry* entry) {
  entry->index = index;
  entry->record = at;
  entry->name = reinterpret_cast<const char*>(record.name);
  entry->nameLength = record.nameLength;
  entry->extra = entry->name + record.nameLength;
  entry->extraLength = record.extraLength;
  entry->crc = record.crc;
  entry->compressedSize = record.compressedSize;
  entry->size = record.size;
  entry->localHeaderOffset = record.localHeaderOffset;
  entry->flags = record.flags;
  entry->method = record.method;
}

}  // namespace

ZipReader::ZipReader(ZipReader&& other) noexcept
    : fd_(other.fd_),
      fileSize_(other.fileSize_),
      directoryOffset_(other.directoryOffset_),
      directorySize_(other.directorySize_),
      count_(other.count_) {
  other.fd_ = kNoHandle;
  other.close();
}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    fileSize_ = other.fileSize_;
    directoryOffset_ = other.directoryOffset_;
    directorySize_ = other.directorySize_;
    count_ = other.count_;
    other.fd_ = kNoHandle;
    other.close();
  }
  return *this;
}

void ZipReader::close() {
  Fd(fd_).reset();
  fd_ = kNoHandle;
  fileSize_ = 0;
  directoryOffset_ = 0;
  directorySize_ = 0;
  count_ = 0;
}

bool ZipReader::open(const char* path) {
  return openDescriptor(openPathForReading(path).release());
}

bool ZipReader::openNoFollow(NativeHandle folder, const char* name) {
  return openDescriptor(openFileAt(folder, name, kOpenRead).release());
}

bool ZipReader::openDescriptor(NativeHandle fd) {
  close();
  fd_ = fd;
  if (fd_ == kNoHandle) return false;
  FileStatus info;
  // An empty file is a valid empty archive to some readers; for a jar it can
  // only mean a damaged or truncated download.
  if (!statusOf(fd_, &info) || !info.regular || info.size == 0) {
    close();
    return false;
  }
  fileSize_ = info.size;
  if (!findCentralDirectory()) {
    close();
    return false;
  }
  return true;
}

bool ZipReader::findCentralDirectory() {
  if (fileSize_ < kEndSize) return false;

  // The end record lies within the last 64 KiB (its comment's largest size)
  // and a zip64 locator may stand right before it.
  uint64_t tailSize = kEndSize + kMaxCommentSize + kZip64LocatorSize;
  if (tailSize > fileSize_) tailSize = fileSize_;
  uint64_t tailStart = fileSize_ - tailSize;
  HeapPtr<unsigned char> tail = tryAllocate<unsigned char>(static_cast<size_t>(tailSize));
  if (tail.get() == nullptr || !readAt(fd_, tail.get(), static_cast<size_t>(tailSize), tailStart)) {
    return false;
  }

  // The last end record that describes a readable directory wins: a comment
  // may itself hold the signature's bytes. A comment may hold thousands of
  // them, so a candidate is walked only when it passes the JDK's own test
  // (its comment reaches exactly to the end of the file or, for an archive
  // with bytes appended, the directory lies right before the end records
  // and starts with a record), a directory already walked is not walked
  // again, and before a candidate's directory is walked the earlier walks
  // may have read at most half as many bytes as it holds: past that the
  // archive counts as damaged. Opening so reads at most about one and a half
  // times the largest directory the file can hold.
  uint64_t bytesWalked = 0;
  // The directory walked last, and how many records it read back (all of
  // them when whole).
  struct Walked {
    uint64_t offset;
    uint64_t size;
    uint64_t count;
    bool whole;
  } walked = {0, 0, 0, false};
  bool anyWalked = false;
  for (uint64_t at = tailSize - kEndSize + 1; at-- > 0;) {
    const unsigned char* candidate = tail.get() + at;
    if (get32(candidate) != kEndSignature) continue;
    uint64_t end = tailStart + at;
    uint64_t commentEnd = end + kEndSize + get16(candidate + 20);
    if (commentEnd > fileSize_) continue;
    DirectoryPlace place;
    if (!readEndRecords(fd_, tail.get(), tailStart, end, &place)) continue;

    if (commentEnd != fileSize_ &&
        (place.offset + place.size != place.endRecords || !startsWithRecord(fd_, place))) {
      continue;
    }
    // The recorded count is taken as the JDK takes it: any number of records
    // the directory's size could hold passes, and the records that read back
    // are what counts. (Writers record more than 65,535 entries modulo 2^16
    // when they write no zip64 records, and the JDK opens a jar whose count
    // is off by one.)
    if (place.count > place.size / kCentralSize) continue;
    if (!anyWalked || place.offset != walked.offset || place.size != walked.size) {
      if (place.size > 0 && bytesWalked > place.size / 2) break;
      // Every record must read back and be consistent, and the records must
      // fill the directory exactly.
      directoryOffset_ = place.offset;
      directorySize_ = place.size;
      ZipWalk walk(*this);
      uint64_t count = 0;
      for (ZipEntry entry; walk.next(&entry);) count++;
      bytesWalked += walk.bytesRead();
      walked = {place.offset, place.size, count, !walk.failed()};
      anyWalked = true;
    }
    if (walked.whole) {
      directoryOffset_ = place.offset;
      directorySize_ = place.size;
      count_ = walked.count;
      return true;
    }
  }
  directoryOffset_ = 0;
  directorySize_ = 0;
  return false;
}

bool ZipReader::readDirectory(void* buffer, size_t size, uint64_t at) const {
  return fd_ >= 0 && at <= directorySize_ && size <= directorySize_ - at &&
         readAt(fd_, buffer, size, directoryOffset_ + at);
}

bool ZipReader::at(uint64_t record, uint64_t index, ZipEntry* entry, HeapPtr<char>* storage) const {
  unsigned char fixed[kCentralSize];
  if (!readDirectory(fixed, sizeof(fixed), record)) return false;
  size_t length = recordLength(fixed);
  *storage = tryAllocate<char>(length);
  Record fields;
  if (storage->get() == nullptr || !readDirectory(storage->get(), length, record) ||
      !readRecord(reinterpret_cast<const unsigned char*>(storage->get()), length, &fields) ||
      !isConsistent(fields)) {
    return false;
  }
  fillEntry(fields, record, index, entry);
  return true;
}

ZipLookup ZipReader::locate(const char* name, ZipEntry* entry, HeapPtr<char>* storage) const {
  size_t length = strlen(name);
  ZipWalk walk(*this);
  ZipEntry candidate;
  while (walk.next(&candidate)) {
    if (candidate.nameLength != length || memcmp(candidate.name, name, length) != 0) continue;
    // The record is read again, and the file may have been rewritten in place
    // since the walk read it: another record there is not this entry.
    if (!at(candidate.record, candidate.index, entry, storage) || entry->nameLength != length ||
        memcmp(entry->name, name, length) != 0) {
      return ZipLookup::kUnreadable;
    }
    return ZipLookup::kFound;
  }
  return walk.failed() ? ZipLookup::kUnreadable : ZipLookup::kAbsent;
}

ZipWalk::ZipWalk(const ZipReader& reader) : reader_(reader) {}

bool ZipWalk::holds(uint64_t at, size_t length) const {
  return at >= windowStart_ && at - windowStart_ <= windowLength_ &&
         length <= windowLength_ - (at - windowStart_);
}

bool ZipWalk::load(uint64_t at, size_t length) {
  if (holds(at, length)) return true;
  uint64_t left = reader_.directorySize() - at;
  if (length > left) return false;
  if (kExactWindows) return loadExact(at, length);
  // Reads whole windows, each starting at the record it is for; a record
  // longer than the window gets a window of its own length.
  size_t capacity = length > kWindowSize ? length : kWindowSize;
  if (capacity > capacity_) {
    window_ = tryAllocate<unsigned char>(capacity);
    capacity_ = window_.get() == nullptr ? 0 : capacity;
    windowLength_ = 0;
    if (window_.get() == nullptr) return false;
  }
  windowStart_ = at;
  windowLength_ = left < capacity_ ? static_cast<size_t>(left) : capacity_;
  bytesRead_ += windowLength_;
  if (!reader_.readDirectory(window_.get(), windowLength_, at)) {
    windowLength_ = 0;
    return false;
  }
  return true;
}

bool ZipWalk::loadExact(uint64_t at, size_t length) {
  HeapPtr<unsigned char> window = tryAllocate<unsigned char>(length);
  if (window.get() == nullptr) {
    windowLength_ = 0;
    return false;
  }
  // The bytes already held from `at` on (the record's fixed part, read to
  // learn its length) are kept, not read again: a walk reads each byte of
  // the directory once, as with whole windows.
  size_t kept = 0;
  if (window_.get() != nullptr && windowStart_ == at && windowLength_ <= length) {
    kept = windowLength_;
    memcpy(window.get(), window_.get(), kept);
  }
  window_ = std::move(window);
  capacity_ = length;
  windowStart_ = at;
  windowLength_ = length;
  bytesRead_ += length - kept;
  if (!reader_.readDirectory(window_.get() + kept, length - kept, at + kept)) {
    windowLength_ = 0;
    return false;
  }
  return true;
}

bool ZipWalk::next(ZipEntry* entry) {
  if (failed_ || at_ >= reader_.directorySize()) return false;
  Record record;
  if (!load(at_, kCentralSize) || !load(at_, recordLength(window_.get() + (at_ - windowStart_)))) {
    failed_ = true;
    return false;
  }
  const unsigned char* bytes = window_.get() + (at_ - windowStart_);
  if (!readRecord(bytes, windowLength_ - static_cast<size_t>(at_ - windowStart_), &record) ||
      !isConsistent(record)) {
    failed_ = true;
    return false;
  }
  fillEntry(record, at_, index_, entry);
  at_ += record.length;
  index_++;
  return true;
}

bool ZipReader::extract(const ZipEntry& entry, unsigned char** data, size_t* size) const {
  *data = nullptr;
  *size = 0;
  if (fd_ < 0 || (entry.flags & kEncryptedFlag) != 0 || entry.size > kMaxEntrySize ||
      entry.compressedSize > kMaxEntrySize) {
    return false;
  }
  if (entry.method == kStored ? entry.compressedSize != entry.size
      : entry.method == kDeflated
          ? entry.compressedSize < (entry.size + kMaxInflateRatio - 1) / kMaxInflateRatio
          : true) {
    return false;
  }

  unsigned char local[kLocalSize];
  if (entry.localHeaderOffset > fileSize_ || fileSize_ - entry.localHeaderOffset < kLocalSize ||
      !readAt(fd_, local, sizeof(local), entry.localHeaderOffset) ||
      get32(local) != kLocalSignature) {
    return false;
  }
  uint64_t start = entry.localHeaderOffset + kLocalSize + get16(local + 26) + get16(local + 28);
  if (start > fileSize_ || fileSize_ - start < entry.compressedSize) return false;

  size_t length = static_cast<size_t>(entry.size);
  HeapPtr<unsigned char> out = tryAllocate<unsigned char>(length);
  if (out.get() == nullptr) return false;
  if (entry.method == kStored) {
    if (!readAt(fd_, out.get(), length, start)) return false;
  } else {
    size_t compressed = static_cast<size_t>(entry.compressedSize);
    HeapPtr<unsigned char> in = tryAllocate<unsigned char>(compressed);
    Inflater inflater;
    if (in.get() == nullptr || !readAt(fd_, in.get(), compressed, start) ||
        !inflater.inflate(in.get(), compressed, out.get(), length)) {
      return false;
    }
  }
  if (libdeflate_crc32(0, out.get(), length) != entry.crc) return false;
  if (length > 0) *data = out.release();
  *size = length;
  return true;
}
