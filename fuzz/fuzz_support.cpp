/*
 * Gives a fuzz process a temporary folder for its inputs, a way to stop on a failed check, and
 * predicates that tell whether two zip readers can be compared on an input. The folder is made by
 * the first call to fuzzFolder(), from which writing and removal both take its path. The
 * predicates keep no state: they read little-endian fields straight from the archive's bytes or
 * from an entry's name and extra data. False from them means that the readers may rightly
 * disagree, not that the archive is bad.
 */
#include "fuzz_support.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootstrap/zipfile.h"
#include "lifecycle/logging.h"

namespace {

// A nonzero result from remove() is passed on to nftw, which then ends the walk and leaves the
// rest in place.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// FTW_DEPTH hands over a folder's contents before the folder, which must be empty to be removed.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void removeFolder() {
  nftw(fuzzFolder().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The search starts past the folder's own path and slash, so only levels below it are made:
// "lib/a.jar" makes "lib". The result of mkdir is ignored because an earlier input usually made
// the same level.
void makeParents(const std::string& path) {
  for (size_t at = path.find('/', fuzzFolder().size() + 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
  }
}

}  // namespace

void fuzzFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

const std::string& fuzzFolder() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kfuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
      fuzzFail("cannot make a folder from %s", pattern.c_str());
    return std::string(buffer.data());
  }();
  // Registered once, after `folder` is built. Exit handlers and static destructors run in reverse
  // order, so removeFolder still finds the string alive.
  static const bool removedAtExit = atexit(removeFolder) == 0;
  (void)removedAtExit;
  return folder;
}

std::string writeInputFile(const std::string& name, const std::string& bytes) {
  std::string path = fuzzFolder() + "/" + name;
  makeParents(path);
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) fuzzFail("cannot write %s", path.c_str());
  // An empty input still leaves an empty file, since fopen with "wb" has already created or
  // truncated it.
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    fuzzFail("cannot write %s", path.c_str());
  }
  fclose(file);
  return path;
}

void quietAgentLog() {
  log_stderr(-1);
}

namespace {

constexpr size_t kEndRecordSize = 22;
// The end record, the longest comment its 16-bit length allows, and the 20 bytes of a zip64
// locator before it: 65577 bytes in all.
constexpr size_t kEndWindow = kEndRecordSize + 0xffff + 20;
constexpr uint16_t kUnicodePathId = 0x7075;

// The bytes 34 12 give 0x1234. The caller must have checked that `width` bytes, at most 8, are
// there.
uint64_t little(const unsigned char* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

// Whether the raw deflate stream in `size` bytes at `data` comes to its end
// within them.
bool deflateStreamEnds(const char* data, size_t size) {
  // Negative window bits select raw deflate, without a zlib header or checksum.
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  unsigned char sink[4096];
  int result;
  // The output is thrown away, so the same buffer serves each round. When the input runs out
  // early, inflate can make no progress and returns Z_BUF_ERROR, which ends the loop.
  do {
    stream.next_out = sink;
    stream.avail_out = sizeof(sink);
    result = inflate(&stream, Z_NO_FLUSH);
  } while (result == Z_OK);
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

}  // namespace

bool hasOneEndRecordCandidate(const std::string& bytes) {
  if (bytes.size() < kEndRecordSize) return true;
  size_t start = bytes.size() > kEndWindow ? bytes.size() - kEndWindow : 0;
  int candidates = 0;
  for (size_t at = start; at + kEndRecordSize <= bytes.size(); at++) {
    candidates += bytes.compare(at, 4, "PK\x05\x06", 4) == 0 ? 1 : 0;
  }
  // No candidate at all also counts as comparable.
  return candidates <= 1;
}

bool referenceTakesTheEndRecordAlike(const std::string& bytes) {
  if (bytes.size() < kEndRecordSize) return true;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t start = bytes.size() > kEndWindow ? bytes.size() - kEndWindow : 0;
  // Runs backwards from the last place a whole record fits down to `start` itself; the first
  // signature met decides the answer.
  for (size_t at = bytes.size() - kEndRecordSize + 1; at-- > start;) {
    if (bytes.compare(at, 4, "PK\x05\x06", 4) != 0) continue;
    const unsigned char* record = data + at;
    size_t commentEnd = at + kEndRecordSize + little(record + 20, 2);
    if (commentEnd >= bytes.size()) return true;
    if (at >= 20 && bytes.compare(at - 20, 4, "PK\x06\x07", 4) == 0) return false;
    // A directory at offset 100 with size 50 must have its end record at 150.
    return static_cast<uint64_t>(little(record + 16, 4)) + little(record + 12, 4) == at;
  }
  return true;
}

namespace {

// Whether libzip finds a character it refuses in a text flagged as UTF-8.
bool holdsRefusedControl(const unsigned char* text, size_t length, bool isName) {
  for (size_t i = 0; i < length; i++) {
    unsigned char c = text[i];
    if (c < 32 && c != '\t' && c != '\r' && c != '\n' && !(isName && c == 0)) return true;
  }
  return false;
}

// Whether libzip reads a text flagged as UTF-8 that the agent refuses: it
// checks only the bit patterns of the sequences, and so takes overlong
// forms, surrogates, and lead bytes C0, C1 and F5 to F7.
bool holdsLooseUtf8(const unsigned char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char c = text[i];
    // A lead byte in last place sees 0 as its successor, so a cut-off E0 or F0 counts as loose and
    // the archive is not compared.
    unsigned char next = i + 1 < length ? text[i + 1] : 0;
    if (c == 0xc0 || c == 0xc1 || (c >= 0xf5 && c <= 0xf7) || (c == 0xe0 && next < 0xa0) ||
        (c == 0xed && next > 0x9f) || (c == 0xf0 && next < 0x90) || (c == 0xf4 && next > 0x8f)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool referenceReadsRecordsAlike(const std::string& bytes) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t at = bytes.find("PK\x01\x02", 0, 4);
       at != std::string::npos && at + 46 <= bytes.size();
       at = bytes.find("PK\x01\x02", at + 1, 4)) {
    const unsigned char* record = data + at;
    bool zip64 = little(record + 20, 4) == 0xffffffffu || little(record + 24, 4) == 0xffffffffu ||
                 little(record + 42, 4) == 0xffffffffu;
    if (zip64 && little(record + 34, 2) == 0xffff) return false;
    if ((little(record + 8, 2) & 0x0800) == 0) continue;
    // The lengths come from the input, so each is cut to the bytes left. With 10 left, a name of 8
    // and an extra field of 5, `skipped` is 10 and the comment gets 0.
    size_t left = bytes.size() - at - 46;
    size_t nameLength = std::min<size_t>(little(record + 28, 2), left);
    size_t skipped = std::min<size_t>(nameLength + little(record + 30, 2), left);
    size_t commentLength = std::min<size_t>(little(record + 32, 2), left - skipped);
    if (holdsRefusedControl(record + 46, nameLength, true) ||
        holdsRefusedControl(record + 46 + skipped, commentLength, false) ||
        holdsLooseUtf8(record + 46, nameLength) ||
        holdsLooseUtf8(record + 46 + skipped, commentLength)) {
      return false;
    }
  }
  return true;
}

bool referenceCountsAlike(const std::string& bytes, uint64_t records) {
  if (bytes.size() < kEndRecordSize) return true;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t start = bytes.size() > kEndWindow ? bytes.size() - kEndWindow : 0;
  for (size_t at = bytes.size() - kEndRecordSize + 1; at-- > start;) {
    if (bytes.compare(at, 4, "PK\x05\x06", 4) != 0) continue;
    const unsigned char* record = data + at;
    if (at >= 20 && bytes.compare(at - 20, 4, "PK\x06\x07", 4) == 0) {
      uint64_t zip64End = little(record - 20 + 8, 8);
      // The first test keeps the subtraction from wrapping; the second leaves room for the 56-byte
      // record read below.
      if (zip64End > bytes.size() || bytes.size() - zip64End < 56) return false;
      const unsigned char* fields = data + zip64End;
      return little(fields + 24, 8) == little(fields + 32, 8) && little(fields + 32, 8) == records;
    }
    // The field holds 16 bits, so 65541 records may be stored as 5: the difference, 65536, is a
    // whole multiple.
    return little(record + 8, 2) == little(record + 10, 2) && little(record + 10, 2) <= records &&
           (records - little(record + 10, 2)) % 0x10000 == 0;
  }
  return true;
}

bool referenceSeesName(const ZipEntry& entry) {
  if (memchr(entry.name, '\0', entry.nameLength) != nullptr) return false;
  size_t extraLength = entry.extraLength;
  const unsigned char* extra = reinterpret_cast<const unsigned char*>(entry.extra);
  // Each field is a 2-byte id, a 2-byte size and the body, so a size of 5 moves on by 9. A body
  // that overruns the extra data just ends the loop.
  for (size_t at = 0; at + 4 <= extraLength; at += 4 + little(extra + at + 2, 2)) {
    if (little(extra + at, 2) == kUnicodePathId) return false;
  }
  return true;
}

bool referenceExtractsAlike(const ZipEntry& entry, const std::string& bytes) {
  if (entry.method != 0 && entry.method != 8) return false;
  uint64_t local = entry.localHeaderOffset;
  // libzip reads nothing at all for an entry without data.
  if (local + 30 > bytes.size()) return entry.compressedSize != 0;
  const unsigned char* header = reinterpret_cast<const unsigned char*>(bytes.data()) + local;
  if (little(header, 4) != 0x04034b50) return false;
  // It reads compressed data only until the deflate stream ends, so a
  // compressed size that runs past the file goes unnoticed.
  uint64_t start = local + 30 + little(header + 26, 2) + little(header + 28, 2);
  // `start` is tested first so that the subtraction cannot wrap.
  if (start > bytes.size() || entry.compressedSize > bytes.size() - start) return false;
  // And it takes the output of a deflate stream that has not ended when
  // the compressed data runs out (the agent holds that stream to be cut).
  return entry.method != 8 ||
         deflateStreamEnds(bytes.data() + start, static_cast<size_t>(entry.compressedSize));
}
