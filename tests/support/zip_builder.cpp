/*
 * Builds a zip archive byte by byte in memory, so that tests control fields an ordinary zip
 * library would choose itself. buildZip first prepares the data of every entry, then appends local
 * headers with data, the central directory and the end records, noting in the layout where each
 * one starts. Those offsets feed the later records, and a caller can pass them to putField to
 * overwrite a field in the finished bytes.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace {

// Appends the low width bytes of value, lowest first, as zip stores numbers: 0x04034b50 in 4 bytes
// becomes 50 4b 03 04. Higher bits are dropped.
void add(std::string* out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) out->push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t crcOf(const std::string& content) {
  uLong crc = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(content.data()),
                                     static_cast<uInt>(content.size())));
}

constexpr uint32_t kMax32 = 0xffffffff;

}  // namespace

void putField(std::string* bytes, size_t at, uint64_t value, size_t width) {
  // Fields are only overwritten, never added, so the archive keeps its length and its other
  // offsets stay right.
  if (at + width > bytes->size()) throw std::runtime_error("putField beyond the archive");
  for (size_t i = 0; i < width; i++) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

std::string rawDeflate(const std::string& content) {
  z_stream stream{};
  // The negative window size asks for bare deflate data without zlib's header and checksum, which
  // is the form zip entries hold.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the largest possible output, so a single call with Z_FINISH can complete
  // the stream; the unused rest is cut off afterwards.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

BuiltZip buildZip(const std::vector<BuiltEntry>& entries, const BuiltOptions& options) {
  BuiltZip zip;
  std::string& out = zip.bytes;
  std::vector<std::string> stored;
  // Compressed up front, since a local header states the compressed size ahead of the data and the
  // central directory repeats it.
  for (const BuiltEntry& entry : entries) {
    stored.push_back(entry.deflate ? rawDeflate(entry.content) : entry.content);
  }

  // Local headers and data.
  for (size_t i = 0; i < entries.size(); i++) {
    const BuiltEntry& entry = entries[i];
    zip.layout.local.push_back(out.size());
    std::string zip64Extra;
    // The 32-bit size fields below are then all ones, which sends a reader to this extra field: id
    // 1, then 16 bytes for two 8-byte sizes. The uncompressed size comes first here, the reverse
    // of the header's order.
    if (entry.zip64) {
      add(&zip64Extra, 1, 2);
      add(&zip64Extra, 16, 2);
      add(&zip64Extra, entry.content.size(), 8);
      add(&zip64Extra, stored[i].size(), 8);
    }
    add(&out, 0x04034b50, 4);
    add(&out, entry.zip64 ? 45 : 20, 2);
    add(&out, entry.flags, 2);
    add(&out, entry.deflate ? 8 : 0, 2);
    add(&out, 0, 4);  // time and date
    // The CRC covers the uncompressed content, even for a deflated entry.
    add(&out, crcOf(entry.content), 4);
    add(&out, entry.zip64 ? kMax32 : stored[i].size(), 4);
    add(&out, entry.zip64 ? kMax32 : entry.content.size(), 4);
    add(&out, entry.name.size(), 2);
    add(&out, zip64Extra.size(), 2);
    out += entry.name;
    out += zip64Extra;
    out += stored[i];
  }

  // Central directory.
  zip.layout.directory = out.size();
  for (size_t i = 0; i < entries.size(); i++) {
    const BuiltEntry& entry = entries[i];
    zip.layout.central.push_back(out.size());
    std::string extra;
    if (entry.zip64) {
      add(&extra, 1, 2);
      // 24 bytes rather than 16, because the central record also gives the offset of the local
      // header.
      add(&extra, 24, 2);
      add(&extra, entry.content.size(), 8);
      add(&extra, stored[i].size(), 8);
      add(&extra, zip.layout.local[i], 8);
    }
    // Goes into the central record only, behind any zip64 field; the local header does not get it.
    extra += entry.extra;
    add(&out, 0x02014b50, 4);
    add(&out, entry.zip64 ? 45 : 20, 2);  // made by
    add(&out, entry.zip64 ? 45 : 20, 2);  // needed
    add(&out, entry.flags, 2);
    add(&out, entry.deflate ? 8 : 0, 2);
    add(&out, 0, 4);
    add(&out, crcOf(entry.content), 4);
    add(&out, entry.zip64 ? kMax32 : stored[i].size(), 4);
    add(&out, entry.zip64 ? kMax32 : entry.content.size(), 4);
    add(&out, entry.name.size(), 2);
    add(&out, extra.size(), 2);
    add(&out, entry.comment.size(), 2);
    add(&out, 0, 2);  // disk
    add(&out, 0, 2);  // internal attributes
    add(&out, 0, 4);  // external attributes
    add(&out, entry.zip64 ? kMax32 : zip.layout.local[i], 4);
    out += entry.name;
    out += extra;
    out += entry.comment;
  }
  // Taken before any end record is appended, or those bytes would count as part of the directory.
  size_t directorySize = out.size() - zip.layout.directory;

  if (options.zip64End) {
    zip.layout.zip64End = out.size();
    add(&out, 0x06064b50, 4);
    // The record's size leaves out its signature and this field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8 =
    // 44.
    add(&out, 44, 8);
    add(&out, 45, 2);
    add(&out, 45, 2);
    add(&out, 0, 4);
    add(&out, 0, 4);
    add(&out, entries.size(), 8);
    add(&out, entries.size(), 8);
    add(&out, directorySize, 8);
    add(&out, zip.layout.directory, 8);
    zip.layout.locator = out.size();
    add(&out, 0x07064b50, 4);
    add(&out, 0, 4);
    add(&out, zip.layout.zip64End, 8);
    add(&out, 1, 4);
  }
  zip.layout.end = out.size();
  add(&out, 0x06054b50, 4);
  add(&out, 0, 2);
  add(&out, 0, 2);
  // The field has 16 bits, so without zip64 a count of 65537 is written as 1. With it, all ones
  // refer the reader to the zip64 record.
  add(&out, options.zip64End ? 0xffff : entries.size() & 0xffff, 2);
  add(&out, options.zip64End ? 0xffff : entries.size() & 0xffff, 2);
  add(&out, options.zip64End ? kMax32 : directorySize, 4);
  add(&out, options.zip64End ? kMax32 : zip.layout.directory, 4);
  add(&out, options.comment.size(), 2);
  out += options.comment;
  // Lies behind the comment and is not counted in its length, so the archive no longer ends where
  // its end record says.
  out += options.trailing;
  return zip;
}
