#include "bootstrap/zipfile.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Class files and manifests are handed around with jint lengths.
constexpr zip_uint64_t kMaxEntrySize = 0x7fffffff;
// The first buffer for an entry's data, when the entry claims more.
constexpr size_t kFirstReadSize = 64 * 1024;

constexpr const char kTimeZoneVariable[] = "TZ";
// glibc reads this exactly as it reads an unset TZ: the zone file
// /etc/localtime, or UTC when there is none.
constexpr const char kDefaultZoneFile[] = ":/etc/localtime";

// libzip turns every entry's DOS time into a time_t with mktime while it
// reads the central directory, and with TZ unset glibc's mktime stats
// /etc/localtime on every call to see whether the zone changed: one system
// call per entry, a noticeable part of the JVM's start-up for a bootstrap
// jar of 50,000 classes. With TZ naming the same file glibc stats it once.
// So for the length of one open an unset TZ is set to that file and then
// removed again, before the JVM or a child process can see it. This is safe
// because archives are opened only while the agent loads, on the JVM's
// start-up thread, when the VM has started no other thread (the launcher's
// own thread only waits for this one): nothing reads the environment
// meanwhile. The lock keeps opens from several threads (as in the unit
// tests) from undoing each other's setting. A TZ that is set is left alone.
class DefaultZoneWhileOpening {
 public:
  DefaultZoneWhileOpening() : hold_(lock()) {
    set_ =
        getenv(kTimeZoneVariable) == nullptr && setenv(kTimeZoneVariable, kDefaultZoneFile, 0) == 0;
  }
  ~DefaultZoneWhileOpening() {
    if (set_) unsetenv(kTimeZoneVariable);
  }
  DefaultZoneWhileOpening(const DefaultZoneWhileOpening&) = delete;
  DefaultZoneWhileOpening& operator=(const DefaultZoneWhileOpening&) = delete;

 private:
  static std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> hold_;
  bool set_ = false;
};

}  // namespace

bool ZipReader::open(const char* path) {
  close();
  // libzip accepts an empty file as an empty archive; for a jar that can
  // only mean a damaged or truncated download.
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return false;
  int error = 0;
  DefaultZoneWhileOpening zone;
  archive_ = zip_open(path, ZIP_RDONLY, &error);
  return archive_ != nullptr;
}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    close();
    archive_ = other.archive_;
    other.archive_ = nullptr;
  }
  return *this;
}

void ZipReader::close() {
  if (archive_ != nullptr) {
    zip_discard(archive_);
    archive_ = nullptr;
  }
}

uint64_t ZipReader::entryCount() const {
  if (archive_ == nullptr) return 0;
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

const char* ZipReader::entryName(uint64_t index) const {
  if (archive_ == nullptr) return nullptr;
  return zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
}

int64_t ZipReader::locate(const char* name) const {
  uint64_t count = entryCount();
  for (uint64_t i = 0; i < count; i++) {
    const char* entry = entryName(i);
    if (entry != nullptr && strcmp(entry, name) == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

bool ZipReader::extract(int64_t index, unsigned char** data, size_t* size) {
  *data = nullptr;
  *size = 0;
  if (archive_ == nullptr || index < 0) return false;
  zip_uint64_t entry = static_cast<zip_uint64_t>(index);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, entry, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
      stat.size > kMaxEntrySize) {
    return false;
  }
  // libzip checks the CRC-32 as the data runs out, but hands out an entry of
  // no data without looking at it; empty data has the CRC-32 0.
  if (stat.size == 0 && (stat.valid & ZIP_STAT_CRC) != 0 && stat.crc != 0) return false;
  zip_file_t* file = zip_fopen_index(archive_, entry, 0);
  if (file == nullptr) return false;

  size_t expected = static_cast<size_t>(stat.size);
  // One byte past the recorded size, so that an entry whose data runs longer
  // than its header says is rejected; libzip reports a CRC mismatch as a
  // read error once the data is exhausted.
  size_t limit = expected + 1;
  // The recorded size is only the header's claim: the buffer grows with the
  // data actually read, so a tiny jar claiming a huge entry costs no more
  // than its real bytes.
  size_t capacity = limit < kFirstReadSize ? limit : kFirstReadSize;
  unsigned char* buffer = static_cast<unsigned char*>(malloc(capacity));
  bool ok = buffer != nullptr;
  size_t total = 0;
  while (ok) {
    if (total == capacity) {
      size_t grown = capacity > limit / 2 ? limit : capacity * 2;
      unsigned char* bigger = static_cast<unsigned char*>(realloc(buffer, grown));
      if (bigger == nullptr) {
        ok = false;
        break;
      }
      buffer = bigger;
      capacity = grown;
    }
    zip_int64_t n = zip_fread(file, buffer + total, capacity - total);
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total > expected) ok = false;
  }
  zip_fclose(file);
  if (!ok || total != expected) {
    free(buffer);
    return false;
  }
  if (expected == 0) {
    free(buffer);
    buffer = nullptr;
  }
  *data = buffer;
  *size = expected;
  return true;
}
