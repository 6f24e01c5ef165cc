/*
 * Splits NUL-separated text, looks up a manifest value and reads zip entries out of memory through
 * libzip. The zip half has two forms: without the libraries the constructor aborts, so the other
 * members there only have to link. With them, the constructor opens the archive or leaves its
 * pointer null, and a null pointer makes the members answer as for an empty archive. locate walks
 * the stored names to turn a name into the index that extract takes.
 */
#include "support/reference_readers.h"

#ifndef KESTORIN_TEST_NO_REFERENCE_LIBRARIES
#include <zip.h>
#include <zlib.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::vector<std::string> referenceSplit(const std::string& bytes) {
  std::vector<std::string> words;
  std::string current;
  for (char byte : bytes) {
    if (byte == '\0') {
      words.push_back(current);
      current.clear();
    } else {
      current += byte;
    }
  }
  // A text closed by its NUL was already pushed in the loop, so "a\0b" and "a\0b\0" both give two
  // texts.
  if (!bytes.empty() && bytes.back() != '\0') words.push_back(current);
  return words;
}

std::string referenceManifestValue(std::string text, const std::string& key) {
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  // An empty key would match at offset 0 and give the first line, so it counts as absent. With the
  // key "B: ", the text "A: 1\r\nB: 2\r\n" gives at 6, start 9, end 10 and the value "2".
  size_t at = key.empty() ? std::string::npos : text.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

#ifdef KESTORIN_TEST_NO_REFERENCE_LIBRARIES
// No libzip for this target (support/references.h): its tests skip before
// they make one, and a test that does not is stopped here.
ReferenceZip::ReferenceZip(const std::string&) {
  fputs("ReferenceZip: libzip is not built for this target\n", stderr);
  abort();
}

ReferenceZip::~ReferenceZip() = default;

uint64_t ReferenceZip::entryCount() const {
  return 0;
}

bool ReferenceZip::name(uint64_t, std::string*) const {
  return false;
}

int64_t ReferenceZip::locate(const std::string&) const {
  return -1;
}

bool ReferenceZip::extract(int64_t, std::string*) const {
  return false;
}
#else
ReferenceZip::ReferenceZip(const std::string& bytes) {
  // libzip takes an empty buffer for an empty archive; the agent refuses it.
  if (bytes.empty()) return;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads from it in place, so bytes must outlive
  // this object.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    // An opened archive owns its source; only a failed open leaves it to be freed here.
    if (archive_ == nullptr) zip_source_free(source);
  }
  zip_error_fini(&error);
}

ReferenceZip::~ReferenceZip() {
  if (archive_ != nullptr) zip_discard(archive_);
}

uint64_t ReferenceZip::entryCount() const {
  if (archive_ == nullptr) return 0;
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

bool ReferenceZip::name(uint64_t index, std::string* out) const {
  const char* stored =
      archive_ == nullptr ? nullptr : zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  if (stored == nullptr) return false;
  *out = stored;
  return true;
}

int64_t ReferenceZip::locate(const std::string& wanted) const {
  std::string current;
  for (uint64_t i = 0; i < entryCount(); i++) {
    if (name(i, &current) && current == wanted) return static_cast<int64_t>(i);
  }
  return -1;
}

bool ReferenceZip::extract(int64_t index, std::string* out) const {
  out->clear();
  if (archive_ == nullptr || index < 0) return false;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return false;
  // Without a recorded size there is nothing to check the data against. The limit also keeps the
  // cast to uInt below lossless.
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > 0x7fffffff) return false;
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return false;
  char chunk[512];
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(file, chunk, sizeof(chunk));
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
    // Stops at the first chunk that passes the recorded size, so an entry that unpacks to far more
    // is not read on.
    if (out->size() > stat.size) ok = false;
    if (!ok) break;
  }
  zip_fclose(file);
  if (!ok || out->size() != stat.size) return false;
  if ((stat.valid & ZIP_STAT_CRC) != 0) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out->data()), static_cast<uInt>(out->size()));
    if (crc != stat.crc) return false;
  }
  return true;
}
#endif
