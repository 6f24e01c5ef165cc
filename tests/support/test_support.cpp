#include "support/test_support.h"

#ifdef KESTORIN_TEST_NO_REFERENCE_LIBRARIES
#include "support/zip_builder.h"
#else
#include <zip.h>
#endif

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "lifecycle/logging.h"

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string pathOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    // Each piece is "/" and a name; a last remainder of one byte could hold
    // no name, so the piece before it is shortened.
    size_t rest = length - path.size();
    size_t piece = rest > 201 ? (rest - 201 < 2 ? 199 : 201) : rest;
    path += "/" + std::string(piece - 1, 'd');
  }
  return path;
}

#ifdef KESTORIN_TEST_NO_REFERENCE_LIBRARIES
// Without libzip (support/references.h) the tests' own zip writer writes
// the archive: local headers with the sizes, no data descriptors, as libzip
// writes them.
void writeZip(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  std::vector<BuiltEntry> built;
  for (const ArchiveEntry& entry : entries) {
    BuiltEntry one;
    one.name = entry.name;
    one.content = entry.content;
    one.deflate = !entry.store;
    built.push_back(one);
  }
  remove(path.c_str());
  writeFile(path, buildZip(built).bytes);
}
#else
void writeZip(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  remove(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ArchiveEntry& entry : entries) {
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("zip_file_add failed: " + entry.name);
    if (entry.store) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}
#endif

void patchBytes(const std::string& path, const std::string& from, const std::string& to) {
  // A different length would shift everything after it and break the offsets and sizes the archive
  // records.
  if (from.size() != to.size()) throw std::runtime_error("patch must keep the length");
  std::string bytes = readFile(path);
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
  }
  writeFile(path, bytes);
}

bool corruptStoredEntry(const std::string& path, const std::string& content) {
  std::string bytes = readFile(path);
  size_t at = bytes.find(content);
  if (at == std::string::npos) return false;
  // Flipping one bit is sure to change the byte and keeps the length: 'a' (0x61) becomes 'A'
  // (0x41). Compressed data does not normally hold the content as it stands, hence the need for a
  // stored entry.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  writeFile(path, bytes);
  return true;
}

int setEntryField(const std::string& path, const std::string& name, ZipField field,
                  uint32_t value) {
  struct Header {
    const char* signature;
    size_t nameLengthAt;
    size_t nameAt;
    size_t crcAt;
    size_t sizeAt;
  };
  // Local file header, then central directory record.
  const Header headers[] = {{"PK\x03\x04", 26, 30, 14, 22}, {"PK\x01\x02", 28, 46, 16, 24}};
  std::string bytes = readFile(path);
  auto little = [&bytes](size_t at, size_t width) {
    uint32_t number = 0;
    for (size_t i = 0; i < width; i++) {
      // The cast to unsigned char comes first because a negative char would be sign-extended and
      // set all higher bits. The bytes 2c 01 give 0x2c + 0x100 = 300.
      number |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return number;
  };
  int changed = 0;
  for (const Header& header : headers) {
    // The length 4 is passed explicitly, and the search goes on behind the signature, so every
    // entry with the wanted name is reached.
    for (size_t at = bytes.find(header.signature, 0, 4); at != std::string::npos;
         at = bytes.find(header.signature, at + 4, 4)) {
      // Later matches lie even closer to the end, so none of them can hold a whole header either.
      if (at + header.nameAt > bytes.size()) break;
      size_t length = little(at + header.nameLengthAt, 2);
      // compare cuts the range off at the end of the file, so a name length running past it could
      // still seem equal; the second test rules that out.
      if (bytes.compare(at + header.nameAt, length, name) != 0 || length != name.size()) continue;
      size_t fieldAt = at + (field == ZipField::kCrc ? header.crcAt : header.sizeAt);
      for (size_t i = 0; i < 4; i++) bytes[fieldAt + i] = static_cast<char>(value >> (8 * i));
      changed++;
    }
  }
  writeFile(path, bytes);
  return changed;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

bool startLoggingTo(const std::string& path) {
  return start_file_logging_in(kCurrentFolder, path.c_str(), path.c_str());
}

LogCapture::LogCapture() {
  startLoggingTo(dir_ / "log");
}

LogCapture::~LogCapture() {
  // The log is closed before dir_, destroyed after this body, removes the folder holding it.
  stop_file_logging();
}

std::string LogCapture::text() const {
  return readFile(dir_ / "log");
}

bool skipsOnWindows(const char* what, const char* reason) {
  if (!runsOnWindows()) return false;
  std::cout << "skipped: " << what << " (" << reason << ")\n";
  return true;
}
