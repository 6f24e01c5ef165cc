// The agent's own zip reader: what it reads (checked against libzip read
// directly), what it refuses, and that a lie in any size, offset, count or
// name costs nothing but the refusal.
#include "bootstrap/zipfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/libc_faults.h"
#include "support/reference_readers.h"
#include "support/references.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "support/zip_reading.h"

namespace {

// What a reader makes of a whole archive: whether it opens, and each entry's
// name with its bytes (nullopt: cannot be extracted).
struct Reading {
  bool opened = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> entries;
  bool operator==(const Reading& other) const {
    return opened == other.opened && entries == other.entries;
  }
};

void PrintTo(const Reading& reading, std::ostream* out) {
  *out << (reading.opened ? "opened" : "refused");
  for (const auto& entry : reading.entries) {
    *out << "\n  " << ::testing::PrintToString(entry.first) << ": "
         << (entry.second ? ::testing::PrintToString(entry.second->substr(0, 40)) : "(no data)");
  }
}

class ZipReaderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    std::string path = dir_ / ("archive" + std::to_string(++files_) + ".jar");
    writeFile(path, bytes);
    return path;
  }

  Reading ours(const std::string& bytes) {
    Reading reading;
    ZipReader reader;
    reading.opened = reader.open(write(bytes).c_str());
    if (!reading.opened) return reading;
    EXPECT_EQ(reader.entryCount(), countEntries(reader));
    ZipWalk walk(reader);
    ZipEntry entry;
    while (walk.next(&entry)) {
      unsigned char* data = reinterpret_cast<unsigned char*>(1);
      size_t size = 1;
      std::optional<std::string> content;
      if (reader.extract(entry, &data, &size)) {
        content = std::string(reinterpret_cast<char*>(data), size);
        EXPECT_EQ(data == nullptr, size == 0) << "an empty entry has no buffer";
        free(data);
      } else {
        EXPECT_TRUE(data == nullptr && size == 0) << "a failed extract left outputs behind";
      }
      reading.entries.emplace_back(nameOf(entry), content);
    }
    return reading;
  }

  static Reading reference(const std::string& bytes) {
    Reading reading;
    ReferenceZip zip(bytes);
    reading.opened = zip.isOpen();
    for (uint64_t i = 0; i < zip.entryCount(); i++) {
      std::string name;
      std::string content;
      zip.name(i, &name);
      bool ok = zip.extract(static_cast<int64_t>(i), &content);
      reading.entries.emplace_back(name, ok ? std::optional<std::string>(content) : std::nullopt);
    }
    return reading;
  }

  static uint64_t countEntries(const ZipReader& reader) {
    uint64_t count = 0;
    ZipWalk walk(reader);
    for (ZipEntry entry; walk.next(&entry);) count++;
    return count;
  }

  TempDir dir_;
  int files_ = 0;
};

std::string pattern(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; i++) text += static_cast<char>('a' + (i * 7 + i / 100) % 26);
  return text;
}

// Archives as writers make them, and as the format allows them to be, read
// the same as the reference reads them.
TEST_F(ZipReaderTest, ReadsWhatTheReferenceReads) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  std::string big = pattern(300000);
  const std::vector<BuiltEntry> plain = {{"META-INF/MANIFEST.MF", "Premain-Class: a.B\r\n"},
                                         {"a/Stored.class", "stored bytes", false},
                                         {"a/Empty.class", "", false},
                                         {"a/EmptyDeflated.class", ""},
                                         {"a/Big.class", big},
                                         {"dir/", "", false}};
  std::vector<BuiltEntry> zip64 = plain;
  for (BuiltEntry& entry : zip64) entry.zip64 = true;
  std::vector<BuiltEntry> unusual = {
      {"comment.class", "c", true, false, 0, "", "an entry comment"},
      {"extra.class", "e", true, false, 0, std::string("\x34\x12\x03\x00xyz", 7)},
      {"padded.class", "p", false, false, 0, std::string("\0\0\0", 3)},
      {"utf8/\xc3\xa9t\xc3\xa9.class", "u", true, false, 0x0800},
      {"latin1/\xe9t\xe9.class", "l"},
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", buildZip(plain).bytes},
      {"zip64 extra fields", buildZip(zip64).bytes},
      {"zip64 end records", buildZip(plain, {true}).bytes},
      {"zip64 throughout", buildZip(zip64, {true}).bytes},
      {"no entries", buildZip({}).bytes},
      {"no entries, zip64 end records", buildZip({}, {true}).bytes},
      {"unusual entries", buildZip(unusual).bytes},
      {"archive comment", buildZip(plain, {false, "an archive comment"}).bytes},
      {"end signature inside the comment",
       buildZip(plain, {false, std::string("PK\x05\x06", 4) + std::string(18, 'x')}).bytes},
      {"bytes after the comment", buildZip(plain, {false, "c", "trailing bytes"}).bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reading expected = reference(c.bytes);
    EXPECT_TRUE(expected.opened);
    EXPECT_EQ(ours(c.bytes), expected);
  }

  // What libzip itself writes.
  std::string path = dir_ / "written.jar";
  writeZip(path, {{"a/A.class", "first"},
                  {"a/S.class", "stored payload", true},
                  {"a/Big.class", big},
                  {"a/E.class", ""}});
  std::string written = readFile(path);
  EXPECT_EQ(ours(written), reference(written));
}

// Names and comments flagged as UTF-8 are read when they decode as UTF-8,
// control characters included, as the JDK reads them (its jar tool flags
// every entry); libzip refuses the control characters, so this is checked
// against what was written. Bytes that do not decode are refused, as the
// JDK refuses them: also the overlong forms, surrogates and code points past
// U+10FFFF that a decoder checking only the bit patterns lets through.
TEST_F(ZipReaderTest, ReadsUtf8NamesAndCommentsWithControlCharacters) {
  struct Case {
    const char* what;
    std::string name;
    std::string comment;
    bool read;
  };
  const Case cases[] = {
      {"U+0001 in a name", "acc/odd\x01n\xc3\xa4me.txt", "", true},
      {"form feed in a name", "acc/f\xc3\xb6rm\ffeed.txt", "", true},
      {"every ASCII control character in a name", std::string("c/\x01\x02\x1b\x1f\x7f", 7), "",
       true},
      {"U+0001 in a comment", "acc/commented.txt", "odd \x01 comment", true},
      {"NUL in a comment", "acc/nul.txt", std::string("a\0b", 3), true},
      {"a name that is not UTF-8", "acc/\xe9t\xe9.txt", "", false},
      {"a comment that is not UTF-8", "acc/latin.txt", "caf\xe9", false},
      {"a name cut inside a character", "acc/cut\xc3", "", false},
      {"U+0080, U+07FF", "acc/\xc2\x80\xdf\xbf", "", true},
      {"U+0800, U+D7FF, U+E000, U+FFFF", "acc/\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", "",
       true},
      {"U+10000, U+10FFFF", "acc/\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "", true},
      {"overlong NUL", std::string("acc/\xc0\x80", 6), "", false},
      {"overlong two-byte form", "acc/\xc1\xbf", "", false},
      {"overlong three-byte form", "acc/\xe0\x9f\xbf", "", false},
      {"overlong four-byte form", "acc/\xf0\x8f\xbf\xbf", "", false},
      {"high surrogate", "acc/\xed\xa0\x80", "", false},
      {"low surrogate", "acc/\xed\xbf\xbf", "", false},
      {"surrogate pair as two characters", "acc/\xed\xa0\xbd\xed\xb8\x80", "", false},
      {"past U+10FFFF", "acc/\xf4\x90\x80\x80", "", false},
      {"lead byte F5", "acc/\xf5\x80\x80\x80", "", false},
      {"lead byte FF", "acc/\xff", "", false},
      {"a continuation byte alone", "acc/\x80", "", false},
      {"a surrogate in a comment", "acc/commented.txt", "\xed\xa0\x80", false},
      {"overlong NUL in a comment", "acc/commented.txt", std::string("\xc0\x80", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltEntry odd = {c.name, "odd", true, false, 0x0800, "", c.comment};
    Reading reading =
        ours(buildZip({{"META-INF/MANIFEST.MF", "m", true, false, 0x0800}, odd}).bytes);
    ASSERT_EQ(reading.opened, c.read);
    if (!c.read) continue;
    ASSERT_EQ(reading.entries.size(), 2u);
    EXPECT_EQ(reading.entries[1].first, c.name);
    EXPECT_EQ(reading.entries[1].second, std::optional<std::string>("odd"));
  }
}

// Some writers put every value in a record's zip64 field, also those the
// fixed fields hold: accepted when they agree with the fixed fields.
TEST_F(ZipReaderTest, ZipSixtyFourFieldWithEveryValueMustAgree) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  BuiltZip zip = buildZip({{"a/A.class", "aaaa"}, {"b", "b", false}});
  BuiltEntry full = {"a/A.class", "aaaa", true, true};
  BuiltZip all = buildZip({full, {"b", "b", false}});
  // The offset fits its fixed field; the zip64 field has it too.
  putField(&all.bytes, all.layout.central[0] + 42, 0, 4);
  EXPECT_TRUE(ours(all.bytes).opened);
  EXPECT_EQ(ours(all.bytes), reference(all.bytes));
  EXPECT_EQ(ours(all.bytes).entries, ours(zip.bytes).entries);
  // 46 fixed bytes, the name, the field's header, two sizes: the offset.
  putField(&all.bytes, all.layout.central[0] + 46 + 9 + 4 + 16, 5, 8);
  EXPECT_FALSE(ours(all.bytes).opened);
  EXPECT_FALSE(reference(all.bytes).opened);
}

// Without zip64 records, writers store the entry count modulo 2^16.
TEST_F(ZipReaderTest, CountsEntriesPastTheSixteenBitField) {
  std::vector<BuiltEntry> entries;
  for (int i = 0; i < 70000; i++) entries.push_back({"e" + std::to_string(i), "", false});
  BuiltZip zip = buildZip(entries);
  ZipReader reader;
  ASSERT_TRUE(reader.open(write(zip.bytes).c_str()));
  EXPECT_EQ(reader.entryCount(), 70000u);
  EXPECT_EQ(locateIndex(reader, "e69999"), 69999);

  // The records that read back count, whatever the recorded count, as long
  // as the directory could hold that many: as the JDK counts them.
  putField(&zip.bytes, zip.layout.end + 8, (70000 + 1) & 0xffff, 2);
  putField(&zip.bytes, zip.layout.end + 10, (70000 + 1) & 0xffff, 2);
  ASSERT_TRUE(reader.open(write(zip.bytes).c_str()));
  EXPECT_EQ(reader.entryCount(), 70000u);
}

// The recorded counts as the JDK reads them: only the total, and only as a
// bound (no more records than the directory's size can hold); the entries
// are the records that read back. libzip refuses every row but the first.
TEST_F(ZipReaderTest, TakesTheEntryCountAsTheJdkTakesIt) {
  // Long names: the directory's size could hold more records than it has.
  const std::vector<BuiltEntry> entries = {
      {"a/" + std::string(100, 'A') + ".class", "aaaa"},
      {"a/" + std::string(100, 'B') + ".class", "bbbb", false}};
  auto counts = [](uint64_t onThisDisk, uint64_t total) {
    return [=](BuiltZip& zip) {
      putField(&zip.bytes, zip.layout.end + 8, onThisDisk, 2);
      putField(&zip.bytes, zip.layout.end + 10, total, 2);
    };
  };
  auto zip64Counts = [](uint64_t onThisDisk, uint64_t total) {
    return [=](BuiltZip& zip) {
      putField(&zip.bytes, zip.layout.zip64End + 24, onThisDisk, 8);
      putField(&zip.bytes, zip.layout.zip64End + 32, total, 8);
    };
  };
  struct Case {
    const char* what;
    bool zip64End;
    std::function<void(BuiltZip&)> damage;
    bool opens;
  };
  const Case cases[] = {
      {"the count of the records", false, counts(2, 2), true},
      {"one entry fewer than the records", false, counts(1, 1), true},
      {"no entries recorded", false, counts(0, 0), true},
      {"one entry more than the records", false, counts(3, 3), true},
      {"entries on this disk fewer than the total", false, counts(1, 2), true},
      {"entries on this disk more than the total", false, counts(7, 2), true},
      {"a total more than the directory's size holds", false, counts(2, 7), false},
      {"zip64: one entry fewer than the records", true, zip64Counts(1, 1), true},
      {"zip64: entries on this disk differ from the total", true, zip64Counts(1, 2), true},
      {"zip64: a total more than the directory's size holds", true, zip64Counts(2, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltZip zip = buildZip(entries, {c.zip64End});
    size_t directoryEnd = c.zip64End ? zip.layout.zip64End : zip.layout.end;
    ASSERT_LT((directoryEnd - zip.layout.directory) / 46, 7u);
    c.damage(zip);
    Reading reading = ours(zip.bytes);
    EXPECT_EQ(reading.opened, c.opens);
    if (c.opens) {
      EXPECT_EQ(reading, ours(buildZip(entries, {c.zip64End}).bytes));
    }
  }
}

TEST_F(ZipReaderTest, LocatesExactNamesAndTheFirstOfDuplicates) {
  BuiltZip zip = buildZip({{"a/A.class", "first"},
                           {"a/B.class", "second"},
                           {"a/A.class.x", "longer"},
                           {std::string("a/N.class\0x", 11), "holds a NUL"}});
  // Rename the second entry onto the first in its central record only.
  zip.bytes.replace(zip.layout.central[1] + 46, 9, "a/A.class");
  ZipReader reader;
  ASSERT_TRUE(reader.open(write(zip.bytes).c_str()));
  EXPECT_EQ(locateIndex(reader, "a/A.class"), 0) << "first duplicate wins";
  EXPECT_EQ(locateIndex(reader, "a/A.class.x"), 2);
  const char* misses[] = {"A/a.class", "a/A.clas", "a/A.class ", "/a/A.class", "a/B.class",
                          "a/N.class", ""};
  for (const char* miss : misses) EXPECT_EQ(locateIndex(reader, miss), -1) << miss;
}

// The jar rewritten in place between the walk that found the name and the
// second read of its record: the record there now names another entry (or
// the same one). Only the same name is found; another is a file that no
// longer reads back as it did, never that other entry.
TEST_F(ZipReaderTest, LocateAfterAnInPlaceRewriteFindsOnlyTheNameAskedFor) {
  const std::string manifest = "META-INF/MANIFEST.MF";
  struct Case {
    const char* what;
    std::string name;
    ZipLookup lookup;
  };
  const Case cases[] = {
      {"another name of the same length", "META-INF/EVILNESS.MF", ZipLookup::kUnreadable},
      {"the same name", manifest, ZipLookup::kFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(
        buildZip({{manifest, "Premain-Class: a.Good\n", false}, {"b/B.class", "b", false}}).bytes);
    BuiltZip rewritten =
        buildZip({{c.name, "Premain-Class: a.Evil\n", false}, {"b/B.class", "b", false}});
    ZipReader reader;
    ASSERT_TRUE(reader.open(path.c_str()));
    ZipEntry entry;
    HeapPtr<char> storage;
    // The reads of the walk up to the name (one window, or in the sanitizer
    // builds a record's fixed part and then the rest) come before the two
    // that read the record again (its fixed part, then all of it): the
    // rewrite lands right between.
    resetReadCount();
    ASSERT_EQ(reader.locate(manifest.c_str(), &entry, &storage), ZipLookup::kFound);
    int walkReads = static_cast<int>(readCount().calls) - 2;
    beforeReadAfter(walkReads, [&] { writeFile(path, rewritten.bytes); });
    ASSERT_EQ(reader.locate(manifest.c_str(), &entry, &storage), c.lookup);
    EXPECT_EQ(readFile(path), rewritten.bytes) << "the rewrite happened";
    if (c.lookup == ZipLookup::kFound) {
      EXPECT_EQ(nameOf(entry), manifest);
    }
  }
}

// Each row damages one field of a small archive; the directory no longer
// reads back whole and the archive is refused, as the reference refuses it.
TEST_F(ZipReaderTest, RefusesDirectoriesThatDoNotReadBackWhole) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  using Damage = std::function<void(BuiltZip&)>;
  struct Case {
    const char* what;
    bool zip64End;
    Damage damage;
  };
  const std::vector<BuiltEntry> entries = {{"a/A.class", "aaaa"}, {"a/B.class", "bbbb", false}};
  auto inEnd = [](size_t field, uint64_t value, size_t width) {
    return [=](BuiltZip& zip) { putField(&zip.bytes, zip.layout.end + field, value, width); };
  };
  auto inZip64End = [](size_t field, uint64_t value, size_t width) {
    return [=](BuiltZip& zip) { putField(&zip.bytes, zip.layout.zip64End + field, value, width); };
  };
  auto inRecord = [](size_t record, size_t field, uint64_t value, size_t width) {
    return [=](BuiltZip& zip) {
      putField(&zip.bytes, zip.layout.central[record] + field, value, width);
    };
  };
  const Case cases[] = {
      {"directory offset past the end record", false, inEnd(16, 0x7fff, 4)},
      {"directory size runs into the end record", false,
       [](BuiltZip& zip) {
         putField(&zip.bytes, zip.layout.end + 12, zip.layout.end - zip.layout.directory + 1, 4);
       }},
      {"one entry more than the directory's size holds", false,
       [](BuiltZip& zip) {
         putField(&zip.bytes, zip.layout.end + 8, 3, 2);
         putField(&zip.bytes, zip.layout.end + 10, 3, 2);
       }},
      {"a huge entry count", true,
       [](BuiltZip& zip) {
         putField(&zip.bytes, zip.layout.zip64End + 24, 0x7fffffffffffffffULL, 8);
         putField(&zip.bytes, zip.layout.zip64End + 32, 0x7fffffffffffffffULL, 8);
       }},
      {"another disk", false, inEnd(4, 1, 2)},
      {"directory on another disk", false, inEnd(6, 1, 2)},
      {"comment runs past the file", false, inEnd(20, 1, 2)},
      {"wrong record signature", false, inRecord(1, 0, 0x02014b51, 4)},
      {"name runs past the directory", false, inRecord(1, 28, 0x7fff, 2)},
      {"extra field runs past the directory", false, inRecord(1, 30, 0x7fff, 2)},
      {"comment runs past the directory", false, inRecord(1, 32, 0x7fff, 2)},
      {"zip64 sizes without a zip64 field", false, inRecord(0, 24, 0xffffffff, 4)},
      {"zip64 offset without a zip64 field", false, inRecord(0, 42, 0xffffffff, 4)},
      {"UTF-8 flag on a name that is not UTF-8", false,
       [](BuiltZip& zip) {
         putField(&zip.bytes, zip.layout.central[0] + 8, 0x0800, 2);
         putField(&zip.bytes, zip.layout.central[0] + 46, 0xe9, 1);
       }},
      {"zip64 locator points past itself", true,
       [](BuiltZip& zip) { putField(&zip.bytes, zip.layout.locator + 8, zip.layout.locator, 8); }},
      {"zip64 locator points before the file", true,
       [](BuiltZip& zip) { putField(&zip.bytes, zip.layout.locator + 8, ~0ULL, 8); }},
      {"zip64 locator on another disk", true,
       [](BuiltZip& zip) { putField(&zip.bytes, zip.layout.locator + 4, 1, 4); }},
      {"zip64 end record signature", true, inZip64End(0, 0x06064b51, 4)},
      {"zip64 directory offset past the zip64 end record", true, inZip64End(48, 1ULL << 40, 8)},
      {"zip64 directory size wraps around", true, inZip64End(40, ~0ULL, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltZip zip = buildZip(entries, {c.zip64End});
    c.damage(zip);
    EXPECT_FALSE(ours(zip.bytes).opened);
    EXPECT_FALSE(reference(zip.bytes).opened);
  }

  // Extra fields that do not make a list of fields, with a zip64 field that
  // is too short among them.
  const std::string extras[] = {
      std::string("\x34\x12\x05\x00xyz", 7),               // field longer than the space left
      std::string("\x34\x12\x00\x00\x01", 5),              // one stray non-zero byte
      std::string("\x01\x00\x04\x00\x01\x02\x03\x04", 8),  // zip64 field too short
      std::string("\x01\x00\x10\x00\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20),  // too long
  };
  for (const std::string& extra : extras) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    BuiltEntry entry = {"x.class", "x", false, false, 0, extra};
    std::string bytes = buildZip({entry}).bytes;
    // The zip64 rows need the field: mark the size as not fitting.
    if (extra[0] == '\x01') {
      putField(&bytes, buildZip({entry}).layout.central[0] + 24, 0xffffffff, 4);
    }
    EXPECT_FALSE(ours(bytes).opened);
    EXPECT_FALSE(reference(bytes).opened);
  }
}

// A zip64 field whose header promises more values than the extra field
// holds: refused without a byte read past the record, however the record
// lies in the walk's window, last or followed by another record (the
// sanitizer builds hold each record in a buffer of its own length, so a
// read past the record is one past the buffer).
TEST_F(ZipReaderTest, ReadsNothingPastARecordsExtraField) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  const std::string zip64Header("\x01\x00\x1c\x00", 4);  // id 1, 28 bytes
  struct Case {
    const char* what;
    size_t nameLength;
    std::string extra;
  };
  const Case cases[] = {
      {"short name, nothing after the header", 9, zip64Header},
      {"longest name, nothing after the header", 0xffff, zip64Header},
      {"longest name, four of the 28 bytes", 0xffff, zip64Header + std::string(4, '\0')},
      {"after another field", 0xffff, std::string("\x34\x12\x01\x00x", 5) + zip64Header},
  };
  for (const Case& c : cases) {
    for (bool last : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (last ? ", the last record" : ", a record in the middle"));
      BuiltEntry entry = {std::string(c.nameLength, 'n'), "x", false, false, 0, c.extra};
      std::vector<BuiltEntry> entries = {entry};
      if (!last) entries.push_back({"after.class", "after", false});
      BuiltZip zip = buildZip(entries);
      putField(&zip.bytes, zip.layout.central[0] + 24, 0xffffffff, 4);  // size in the zip64 field
      EXPECT_FALSE(ours(zip.bytes).opened);
      EXPECT_FALSE(reference(zip.bytes).opened);
    }
  }
}

// Bytes after the end record's comment are taken as the JDK takes them:
// only when the directory lies right before the end record (an archive with
// bytes appended to it). libzip takes them always.
TEST_F(ZipReaderTest, TakesBytesAfterTheCommentOnlyRightAfterTheDirectory) {
  SKIP_WITHOUT_REFERENCE_LIBRARIES();
  const BuiltZip zip = buildZip({{"a/A.class", "aaaa"}}, {false, "c"});
  auto withGap = [&](const std::string& trailing) {
    std::string bytes = zip.bytes;
    bytes.insert(zip.layout.end, "gap");
    return bytes + trailing;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;
  };
  const Case cases[] = {
      {"bytes after the comment", zip.bytes + "appended", true},
      {"a gap before the end record", withGap(""), true},
      {"a gap before the end record and bytes after the comment", withGap("appended"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ours(c.bytes).opened, c.opens);
    EXPECT_TRUE(reference(c.bytes).opened);
  }
}

// An archive whose end record's comment holds many more end records, the
// first of them last in the file, each a copy of the real one changed by
// `fake(i, file size, its offset, its bytes)`.
std::string withFakeEndRecords(
    const BuiltZip& zip, size_t fakes,
    const std::function<void(size_t, size_t, size_t, std::string*)>& fake) {
  constexpr size_t kEndSize = 22;
  std::string bytes = zip.bytes;
  std::string real = bytes.substr(zip.layout.end, kEndSize);
  putField(&bytes, zip.layout.end + 20, fakes * kEndSize, 2);
  size_t fileSize = bytes.size() + fakes * kEndSize;
  for (size_t i = 0; i < fakes; i++) {
    std::string record = real;
    size_t offset = bytes.size();
    fake(fakes - 1 - i, fileSize, offset, &record);
    bytes += record;
  }
  return bytes;
}

// Opening reads the directory about once, however many end records the
// archive's comment holds: each candidate would otherwise walk the whole
// directory. Work is counted as the bytes the open reads.
TEST_F(ZipReaderTest, FakeEndRecordsCostAtMostTwoWalks) {
  constexpr size_t kFakes = 200;
  std::vector<BuiltEntry> entries;
  entries.reserve(2000);
  for (int i = 0; i < 2000; i++) entries.push_back({"e" + std::to_string(i), "", false});
  BuiltZip zip = buildZip(entries);
  const size_t directory = zip.layout.end - zip.layout.directory;
  using Fake = std::function<void(size_t, size_t, size_t, std::string*)>;
  // The count one more than the records: the JDK opens such a jar, and so
  // does the reader, from the first candidate it walks.
  auto countPlusOne = [](std::string* record) {
    putField(record, 8, 2001, 2);
    putField(record, 10, 2001, 2);
  };
  auto commentToTheEnd = [](size_t fileSize, size_t offset, std::string* record) {
    putField(record, 20, fileSize - offset - 22, 2);
  };
  struct Case {
    const char* what;
    Fake fake;
    bool opens;
  };
  const Case cases[] = {
      {"copies with a wrong count, no comment of their own",
       [&](size_t, size_t, size_t, std::string* record) {
         countPlusOne(record);
         putField(record, 20, 0, 2);
       },
       true},
      {"copies with a wrong count, each comment reaching the end",
       [&](size_t, size_t fileSize, size_t offset, std::string* record) {
         countPlusOne(record);
         commentToTheEnd(fileSize, offset, record);
       },
       true},
      {"each a little less of the directory, each comment reaching the end",
       [&](size_t i, size_t fileSize, size_t offset, std::string* record) {
         putField(record, 12, directory - 1 - i, 4);
         commentToTheEnd(fileSize, offset, record);
       },
       false},
      {"each a little less, each right after its own directory",
       [&](size_t, size_t, size_t offset, std::string* record) {
         putField(record, 12, offset - zip.layout.directory, 4);
         putField(record, 20, 0, 2);
       },
       false},
  };
  const size_t tail = 22 + 0xffff + 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write(withFakeEndRecords(zip, kFakes, c.fake));
    ZipReader reader;
    resetReadCount();
    EXPECT_EQ(reader.open(path.c_str()), c.opens);
    EXPECT_GE(readCount().bytes, directory) << "the directory is read at least once";
    EXPECT_LE(readCount().bytes, tail + 2 * directory) << "directory: " << directory;
    if (c.opens) {
      EXPECT_EQ(reader.entryCount(), 2000u);
    }
  }
}

// Every shorter piece of an archive, cut anywhere: refused, and nothing read
// beyond the file (the address sanitizer build checks the reads).
TEST_F(ZipReaderTest, RefusesAnArchiveCutAnywhere) {
  for (bool zip64 : {false, true}) {
    std::string bytes = buildZip({{"a/A.class", pattern(300)}, {"b", "b", false}}, {zip64}).bytes;
    for (size_t length = 0; length < bytes.size(); length++) {
      ASSERT_FALSE(ours(bytes.substr(0, length)).opened) << length;
    }
  }
  // Not archives at all.
  const std::string others[] = {"", "just text, no archive", std::string("PK\x03\x04\x14\x00", 6),
                                std::string("PK\x05\x06", 4) + std::string(17, '\0')};
  for (const std::string& other : others) EXPECT_FALSE(ours(other).opened);
  EXPECT_TRUE(ours(std::string("PK\x05\x06", 4) + std::string(18, '\0')).opened)
      << "an archive of no entries";
  ZipReader reader;
  EXPECT_FALSE(reader.open(dir_.path().c_str())) << "a folder";
  EXPECT_FALSE(reader.open((dir_ / "absent.jar").c_str()));
}

// The directory reads back whole, but an entry's own data does not: that
// entry cannot be extracted, the others can.
TEST_F(ZipReaderTest, RefusesEntriesWhoseDataDoesNotReadBack) {
  using Damage = std::function<void(BuiltZip&)>;
  struct Case {
    const char* what;
    bool deflate;
    Damage damage;
  };
  const std::string content = pattern(2000);
  auto central = [](size_t field, uint64_t value, size_t width) {
    return
        [=](BuiltZip& zip) { putField(&zip.bytes, zip.layout.central[0] + field, value, width); };
  };
  auto local = [](size_t field, uint64_t value, size_t width) {
    return [=](BuiltZip& zip) { putField(&zip.bytes, zip.layout.local[0] + field, value, width); };
  };
  const Case cases[] = {
      {"CRC-32 differs", false, central(16, 0x12345678, 4)},
      {"CRC-32 of deflated data differs", true, central(16, 0x12345678, 4)},
      {"size one less than the data", false, central(24, 1999, 4)},
      {"deflated size one less", true, central(24, 1999, 4)},
      {"deflated size one more", true, central(24, 2001, 4)},
      {"stored sizes differ", false, central(20, 1999, 4)},
      {"encrypted", false, central(8, 1, 2)},
      {"another compression method", false, central(10, 12, 2)},
      {"deflated data that is not deflate", true,
       [](BuiltZip& zip) {
         for (size_t i = 0; i < 8; i++) zip.bytes[zip.layout.local[0] + 30 + 9 + i] = '\xff';
       }},
      {"local header offset past the file", false, central(42, 0x7fffffff, 4)},
      {"local header offset into the directory", false,
       [](BuiltZip& zip) {
         putField(&zip.bytes, zip.layout.central[0] + 42, zip.layout.directory, 4);
       }},
      {"local header signature", false, local(0, 0x04034b51, 4)},
      {"local name runs past the file", false, local(26, 0xffff, 2)},
      {"local extra field runs past the file", false, local(28, 0xffff, 2)},
      {"data runs past the file", false,
       [](BuiltZip& zip) { putField(&zip.bytes, zip.layout.local[0] + 28, 0xfff0, 2); }},
      {"deflated size beyond what deflate can make of the data", true, central(24, 0x7fffffff, 4)},
      {"size beyond 2^31 - 1", false,
       [](BuiltZip& zip) {
         putField(&zip.bytes, zip.layout.central[0] + 20, 0x80000000U, 4);
         putField(&zip.bytes, zip.layout.central[0] + 24, 0x80000000U, 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltZip zip = buildZip({{"a/A.class", content, c.deflate}, {"b", "b", false}});
    c.damage(zip);
    Reading reading = ours(zip.bytes);
    ASSERT_TRUE(reading.opened);
    ASSERT_EQ(reading.entries.size(), 2u);
    EXPECT_EQ(reading.entries[0].second, std::nullopt);
    EXPECT_EQ(reading.entries[1].second, std::optional<std::string>("b"));
  }

  // No data has the CRC-32 0, whatever the header says.
  BuiltZip empty = buildZip({{"a/E.class", "", false}});
  putField(&empty.bytes, empty.layout.central[0] + 16, 0x30000, 4);
  EXPECT_EQ(ours(empty.bytes).entries[0].second, std::nullopt);
}

// Entries whose sizes lie in both headers: a tiny entry claiming up to
// 2 GiB and entries claiming less than they hold.
TEST_F(ZipReaderTest, HoldsExtractionToTheRecordedSize) {
  const struct {
    const char* content;
    uint32_t claim;
    bool store;
  } lies[] = {{"tiny", 0x7fffffff, false}, {"tiny", 5, false},
              {"tiny", 3, true},           {"tiny", 0, false},
              {"tiny", 0, true},           {"a deflated manifest", 1u << 30, false}};
  for (const auto& lie : lies) {
    std::string liar = dir_ / "liar.jar";
    writeZip(liar, {{"META-INF/MANIFEST.MF", lie.content, lie.store}});
    ASSERT_EQ(setEntryField(liar, "META-INF/MANIFEST.MF", ZipField::kUncompressedSize, lie.claim),
              2);
    Reading reading = ours(readFile(liar));
    ASSERT_TRUE(reading.opened);
    EXPECT_EQ(reading.entries[0].second, std::nullopt) << lie.claim;
  }
}

// One open reader serves many threads at once: extraction reads the file at
// explicit offsets and shares no decompressor.
TEST_F(ZipReaderTest, ExtractsOnManyThreadsAtOnce) {
  std::vector<BuiltEntry> entries;
  for (int i = 0; i < 8; i++)
    entries.push_back({"e" + std::to_string(i), pattern(5000 + i), i % 2 == 0});
  ZipReader reader;
  ASSERT_TRUE(reader.open(write(buildZip(entries).bytes).c_str()));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        int i = (round + t) % 8;
        std::string bytes;
        if (!extractIndex(reader, i, &bytes) || bytes != pattern(5000 + i)) wrong++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ZipReaderTest, MovingHandsOverTheOpenArchive) {
  ZipReader first;
  ASSERT_TRUE(first.open(write(buildZip({{"a", "alpha"}}).bytes).c_str()));
  ZipReader second(std::move(first));
  EXPECT_EQ(first.entryCount(), 0u);
  ZipEntry entry;
  EXPECT_FALSE(ZipWalk(first).next(&entry));
  std::string bytes;
  ASSERT_TRUE(extractIndex(second, 0, &bytes));
  EXPECT_EQ(bytes, "alpha");
  ZipReader third;
  third = std::move(second);
  ASSERT_TRUE(extractIndex(third, 0, &bytes));
  EXPECT_EQ(bytes, "alpha");
}

}  // namespace
