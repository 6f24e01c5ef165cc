#pragma once

// The agent's zip reader and entry index seen by entry number, the way the
// reference reader (libzip) numbers entries, so tests can compare the two.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bootstrap/zipfile.h"
#include "transform/boot_cp_emu.h"

// Entry number `index` of `reader`, its name and extra field in *storage;
// false when there is none.
inline bool entryAt(const ZipReader& reader, uint64_t index, ZipEntry* entry,
                    HeapPtr<char>* storage) {
  ZipWalk walk(reader);
  while (walk.next(entry)) {
    if (entry->index == index) return reader.at(entry->record, index, entry, storage);
  }
  return false;
}

inline std::string nameOf(const ZipEntry& entry) {
  return std::string(entry.name, entry.nameLength);
}

// Number of the first entry named `name`, or -1.
inline int64_t locateIndex(const ZipReader& reader, const std::string& name) {
  ZipEntry entry;
  HeapPtr<char> storage;
  return reader.locate(name.c_str(), &entry, &storage) == ZipLookup::kFound
             ? static_cast<int64_t>(entry.index)
             : -1;
}

// Number of the entry the index finds for `prefix` + `suffix`, or -1.
inline int64_t findIndex(const EntryIndex& index, const char* prefix, const char* suffix) {
  ZipEntry entry;
  return index.find(prefix, suffix, &entry) ? static_cast<int64_t>(entry.index) : -1;
}

// The bytes of entry number `index` into *out; false when there is no such
// entry or it cannot be extracted.
inline bool extractIndex(const ZipReader& reader, int64_t index, std::string* out) {
  out->clear();
  ZipEntry entry;
  HeapPtr<char> storage;
  if (index < 0 || !entryAt(reader, static_cast<uint64_t>(index), &entry, &storage)) return false;
  unsigned char* data = nullptr;
  size_t size = 0;
  if (!reader.extract(entry, &data, &size)) return false;
  if (size > 0) out->assign(reinterpret_cast<char*>(data), size);
  free(data);
  return true;
}
