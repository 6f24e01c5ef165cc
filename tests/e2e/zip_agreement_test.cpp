// The agent's zip reader and the JDK's own (java.util.zip.ZipFile, which
// JarFile, -javaagent and the JDK's class loaders read jars with) on one
// table of crafted jars: each opens or refuses the same jars, lists the same
// entries in the same order, and finds the same entry for each listed name.
// A jar whose verdicts differ on purpose says why in its row, and the row
// checks that they still differ, so that a change on either side shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bootstrap/zipfile.h"
#include "e2e_paths.h"
#include "process.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "support/zip_reading.h"

namespace {

// How many of a jar's listed names are looked up: a lookup walks the
// directory, and one jar lists 70,000 entries. Must be ZipVerdict's.
constexpr size_t kLookedUp = 64;

// What one reader made of one jar. `found` maps each of the first kLookedUp
// listed names to the CRC and size of the entry that looking the name up
// gives (nullopt: none).
struct Verdict {
  // A refused jar keeps these defaults: not opened, no entries, nothing found. Two refusals are
  // therefore equal whatever their reasons.
  bool opened = false;
  std::vector<std::string> entries;
  // Entries that share a name share one key here, while `entries` lists the name twice. Which of
  // them a lookup picked shows only in the CRC and size.
  std::map<std::string, std::optional<std::pair<uint32_t, uint64_t>>> found;
  std::string message;  // why the JDK refused it; not compared

  bool operator==(const Verdict& other) const {
    return opened == other.opened && entries == other.entries && found == other.found;
  }
  bool operator!=(const Verdict& other) const { return !(*this == other); }
};

// Makes names with control characters or broken UTF-8 readable in a failure. The backslash is
// escaped as well, so a literal "\x41" in a name cannot be mistaken for an escaped byte. The loop
// variable is unsigned so that byte C3 prints as \xc3 and is not sign-extended.
std::string printable(const std::string& name) {
  std::string text;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      // Four characters, such as \xc3, and the terminating zero.
      char escaped[5];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      text += escaped;
    }
  }
  return text;
}

// GoogleTest finds this function by its name and argument type and uses it to print both verdicts
// when a comparison fails.
void PrintTo(const Verdict& verdict, std::ostream* out) {
  *out << (verdict.opened ? "opened" : "refused " + verdict.message);
  for (const std::string& name : verdict.entries) {
    *out << "\n  " << printable(name) << " finds ";
    auto hit = verdict.found.find(name);
    // "Nothing" covers two cases: a lookup that found no entry, and a name past the first
    // kLookedUp, which was never looked up.
    if (hit == verdict.found.end() || !hit->second) {
      *out << "nothing";
    } else {
      *out << "crc " << std::hex << hit->second->first << std::dec << " size "
           << hit->second->second;
    }
  }
}

// Reads the jar with the agent's reader in the same two steps the JDK side reports: first the
// whole listing, then lookups by name. The message stays empty on a refusal, which is harmless
// because the comparison leaves it out.
Verdict ours(const std::string& path) {
  Verdict verdict;
  ZipReader reader;
  verdict.opened = reader.open(path.c_str());
  if (!verdict.opened) return verdict;
  ZipWalk walk(reader);
  for (ZipEntry entry; walk.next(&entry);) verdict.entries.push_back(nameOf(entry));
  for (size_t i = 0; i < verdict.entries.size() && i < kLookedUp; i++) {
    const std::string& name = verdict.entries[i];
    ZipEntry entry;
    HeapPtr<char> storage;
    // Any result other than kFound is recorded as no entry, without telling the kinds apart. The
    // name is passed as a C string, which is enough for the names in the tables: even the overlong
    // NUL consists of the bytes C0 80, neither of them zero.
    if (reader.locate(name.c_str(), &entry, &storage) == ZipLookup::kFound) {
      verdict.found[name] = std::make_pair(entry.crc, entry.size);
    } else {
      verdict.found[name] = std::nullopt;
    }
  }
  return verdict;
}

// Names cross from the Java process as hex, so spaces, line breaks and invalid UTF-8 survive the
// line-based output. "612f" becomes "a/", and a lone "-" stands for the empty name, which would
// otherwise leave a field blank.
std::string fromHex(const std::string& hex) {
  if (hex == "-") return "";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Runs ZipVerdict on every jar in `paths` with the launcher `java`; the
// verdicts by path, or an empty map after a failure.
std::map<std::string, Verdict> jdkVerdicts(const std::string& java,
                                           const std::vector<std::string>& paths,
                                           const TempDir& dir) {
  // One path per line, and the whole table goes to a single JVM rather than starting one for each
  // jar.
  std::string list;
  for (const std::string& path : paths) list += path + "\n";
  writeFile(dir / "jars.txt", list);
  e2e::ProcessSpec spec;
  spec.argv = {java,         "-Xshare:auto",  "-cp", KESTORIN_ZIP_VERDICT_JAR,
               "ZipVerdict", dir / "jars.txt"};
  spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.stdoutPath = dir / "verdicts.txt";
  spec.stderrPath = dir / "java-stderr.txt";
  e2e::ProcessResult result = e2e::runProcess(spec);
  // The failure is recorded here without ending the test; the empty map then fails the caller's
  // size check, which stops the comparison.
  if (!result.exited || result.exitStatus != 0) {
    ADD_FAILURE() << java << ": " << result.describe() << "\n" << readFile(spec.stderrPath);
    return {};
  }
  std::map<std::string, Verdict> verdicts;
  std::istringstream lines(readFile(spec.stdoutPath));
  // Points into the map while more jars are added. That is valid because inserting into a std::map
  // does not move its existing elements.
  Verdict* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    std::string kind = line.substr(0, line.find(' '));
    // A line without a space is all kind and has no rest. The length check is needed because
    // substr throws when its start lies past the end of the string.
    std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : "";
    if (kind == "jar") {
      // A jar line opens a block, and the lines up to "end" describe that jar. Even a block with
      // nothing else in it creates an entry, so the jar is counted.
      current = &verdicts[rest];
    } else if (current == nullptr || kind == "end") {
      // Closes the block at "end"; any other line outside a block is ignored.
      current = kind == "end" ? nullptr : current;
    } else if (kind == "opened") {
      current->opened = true;
    } else if (kind == "refused" || kind == "failed") {
      // A failure counts as a refusal but keeps the entries already read. If it came after some
      // entries were listed, the verdict would not equal a plain refusal by the reader, which has
      // none.
      current->opened = false;
      current->message = rest;
    } else if (kind == "entry") {
      current->entries.push_back(fromHex(rest));
    } else if (kind == "found") {
      std::istringstream fields(rest);
      std::string name;
      std::string crc;
      uint64_t size = 0;
      fields >> name >> crc;
      // The CRC field is "-" when the JDK found no entry for the name, and no size is read then.
      if (crc == "-") {
        current->found[fromHex(name)] = std::nullopt;
      } else {
        fields >> size;
        // The CRC is written in hex and the size in decimal.
        current->found[fromHex(name)] =
            std::make_pair(static_cast<uint32_t>(std::stoul(crc, nullptr, 16)), size);
      }
    }
  }
  return verdicts;
}

// One row of the table. A non-empty reason turns the expectation round: the verdicts must then
// differ, and the text is printed if they have come to agree.
struct Case {
  std::string what;
  std::string bytes;
  // Empty: the two verdicts must agree. Otherwise why they differ.
  std::string differs{};
  // The same, on JDK 17 only.
  std::string differsOn17{};
};

// 0x0800 is bit 11 of the zip flags, which declares both the name and the comment of an entry to
// be UTF-8. That is why the comment rows below can use it with a plain name.
BuiltEntry flagged(const std::string& name, const std::string& comment = "") {
  return {name, "x", true, false, 0x0800, "", comment};
}

// A jar as the jar tool writes one (every name flagged as UTF-8) with one
// more entry.
std::string jarWith(const BuiltEntry& entry) {
  return buildZip(
             {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n", true, false, 0x0800}, entry})
      .bytes;
}

std::vector<Case> utf8Cases() {
  struct Name {
    const char* what;
    std::string name;
    std::string comment;
  };
  // The valid rows sit on the edges of the ranges and the invalid ones just past them: F4 8F BF BF
  // is U+10FFFF, and F4 90 80 80 would be U+110000. When adding a row, mind that a hex escape
  // takes every hex digit that follows it, so a letter from a to f or a digit right after one
  // needs a separate literal.
  const Name names[] = {
      {"UTF-8: U+00E9", "a/\xc3\xa9t\xc3\xa9.class", ""},
      {"UTF-8: U+0080, U+07FF", "a/\xc2\x80\xdf\xbf", ""},
      {"UTF-8: U+0800, U+D7FF, U+E000, U+FFFF",
       "a/\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", ""},
      {"UTF-8: U+10000, U+10FFFF", "a/\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", ""},
      {"UTF-8: control characters", std::string("a/\x01\x1b\x7f", 5), ""},
      {"UTF-8: overlong NUL", std::string("a/\xc0\x80", 4), ""},
      {"UTF-8: overlong two-byte form", "a/\xc1\xbf", ""},
      {"UTF-8: overlong three-byte form", "a/\xe0\x80\x80", ""},
      {"UTF-8: overlong three-byte form below U+0800", "a/\xe0\x9f\xbf", ""},
      {"UTF-8: overlong four-byte form", "a/\xf0\x8f\xbf\xbf", ""},
      {"UTF-8: high surrogate", "a/\xed\xa0\x80", ""},
      {"UTF-8: low surrogate", "a/\xed\xbf\xbf", ""},
      {"UTF-8: surrogate pair as two characters", "a/\xed\xa0\xbd\xed\xb8\x80", ""},
      {"UTF-8: past U+10FFFF", "a/\xf4\x90\x80\x80", ""},
      {"UTF-8: lead byte F5", "a/\xf5\x80\x80\x80", ""},
      {"UTF-8: lead byte F8", "a/\xf8\x88\x80\x80\x80", ""},
      {"UTF-8: lead byte FF", "a/\xff", ""},
      {"UTF-8: a continuation byte alone", "a/\x80", ""},
      {"UTF-8: cut inside a character", "a/\xe2\x82", ""},
      {"UTF-8: Latin-1", "a/\xe9t\xe9", ""},
      {"UTF-8: a surrogate in a comment", "a/c.class", "\xed\xa0\x80"},
      {"UTF-8: overlong NUL in a comment", "a/c.class", std::string("\xc0\x80", 2)},
      {"UTF-8: a comment past U+10FFFF", "a/c.class", "\xf4\x90\x80\x80"},
  };
  // None of the flagged rows gives a reason to differ, so the reader must accept and refuse
  // exactly the names and comments that the JDK does.
  std::vector<Case> cases;
  for (const Name& name : names)
    cases.push_back({name.what, jarWith(flagged(name.name, name.comment))});
  // The same name as in the first row but without the flag. Both sides must still agree on it;
  // only the Latin-1 name below parts them.
  cases.push_back({"not flagged: UTF-8", jarWith({"a/\xc3\xa9t\xc3\xa9.class", "x"})});
  cases.push_back({"not flagged: Latin-1", jarWith({"a/\xe9t\xe9.class", "x"}),
                   "ZipFile decodes names that are not flagged with its own charset, UTF-8 unless "
                   "told otherwise, and so refuses this jar; the reader takes names that are not "
                   "flagged as bytes (the format's code page 437) and checks only flagged ones"});
  return cases;
}

// A central record has 46 fixed bytes, and each name here has 108, so the two records take 308
// bytes. By size alone up to six minimal records would fit: a count of 3 can be caught only by
// walking the records, while 7 would need 322 bytes and is already too many for the size.
std::vector<Case> countCases() {
  // Long names: the directory's size could hold more records than it has.
  const std::vector<BuiltEntry> entries = {
      {"a/" + std::string(100, 'A') + ".class", "aaaa"},
      {"a/" + std::string(100, 'B') + ".class", "bbbb", false}};
  // Builds a new archive for each row, so one row's damage does not reach the next.
  auto with = [&](bool zip64End, const std::function<void(BuiltZip&)>& damage) {
    BuiltZip zip = buildZip(entries, {zip64End});
    damage(zip);
    return zip.bytes;
  };
  // Bytes 8 and 10 of the end record hold the entry counts for this disk and in total, two bytes
  // each.
  auto counts = [&](uint64_t onThisDisk, uint64_t total) {
    return with(false, [=](BuiltZip& zip) {
      putField(&zip.bytes, zip.layout.end + 8, onThisDisk, 2);
      putField(&zip.bytes, zip.layout.end + 10, total, 2);
    });
  };
  // The zip64 end record holds the same two counts at bytes 24 and 32, eight bytes wide, so they
  // can take values that the classic record cannot.
  auto zip64Counts = [&](uint64_t onThisDisk, uint64_t total) {
    return with(true, [=](BuiltZip& zip) {
      putField(&zip.bytes, zip.layout.zip64End + 24, onThisDisk, 8);
      putField(&zip.bytes, zip.layout.zip64End + 32, total, 8);
    });
  };
  std::vector<BuiltEntry> many;
  many.reserve(70000);
  // 70000 does not fit in the 16-bit count: modulo 65536 it leaves 4464. The entries are empty and
  // stored to keep the archive small.
  for (int i = 0; i < 70000; i++) many.push_back({"e" + std::to_string(i), "", false});
  // In the huge zip64 row the count times 46 does not fit in 64 bits, so a size check that
  // multiplied would wrap around.
  return {
      {"count: the records'", counts(2, 2)},
      {"count: one fewer than the records", counts(1, 1)},
      {"count: none recorded", counts(0, 0)},
      {"count: one more than the records", counts(3, 3)},
      {"count: on this disk fewer than the total", counts(1, 2)},
      {"count: on this disk more than the total", counts(7, 2)},
      {"count: more than the directory's size holds", counts(2, 7)},
      {"count: 0xffff", counts(0xffff, 0xffff)},
      {"count: zip64, one fewer than the records", zip64Counts(1, 1)},
      {"count: zip64, on this disk differs from the total", zip64Counts(1, 2)},
      {"count: zip64, more than the directory's size holds", zip64Counts(2, 7)},
      {"count: zip64, huge", zip64Counts(0x7fffffffffffffffULL, 0x7fffffffffffffffULL)},
      {"count: 70,000 entries recorded modulo 2^16", buildZip(many).bytes},
  };
}

constexpr const char kNoZip64Field[] =
    "JDK 17 takes a size or offset of 0xffffffff as it is when the record has no zip64 field "
    "(later JDKs refuse the jar, as the reader does)";

// The crafted jars of the reader's own unit tests, where a JDK verdict means
// something.
std::vector<Case> craftedCases() {
  // Covers the ordinary shapes: deflated, stored, empty in both forms, and a directory. The zip64
  // list below repeats the same entries, so only the encoding differs.
  const std::vector<BuiltEntry> plain = {{"META-INF/MANIFEST.MF", "Premain-Class: a.B\r\n"},
                                         {"a/Stored.class", "stored bytes", false},
                                         {"a/Empty.class", "", false},
                                         {"a/EmptyDeflated.class", ""},
                                         {"dir/", "", false}};
  std::vector<BuiltEntry> zip64 = plain;
  for (BuiltEntry& entry : zip64) entry.zip64 = true;
  // The first extra field is well formed: id 0x1234 and length 3, both little-endian, then "xyz".
  // The second is three zero bytes, too short for even the four-byte header of a field. The
  // explicit lengths are needed because a string made from the bare literal would stop at its
  // first zero byte.
  const std::vector<BuiltEntry> unusual = {
      {"comment.class", "c", true, false, 0, "", "an entry comment"},
      {"extra.class", "e", true, false, 0, std::string("\x34\x12\x03\x00xyz", 7)},
      {"padded.class", "p", false, false, 0, std::string("\0\0\0", 3)},
  };
  const std::vector<BuiltEntry> two = {{"a/A.class", "aaaa"}, {"a/B.class", "bbbb", false}};
  using Damage = std::function<void(BuiltZip&)>;
  auto damaged = [&](bool zip64End, const Damage& damage) {
    BuiltZip zip = buildZip(two, {zip64End});
    damage(zip);
    return zip.bytes;
  };
  // Overwrites one field of the end record, given its offset and width in bytes. The rows use 4
  // and 6 for the disk numbers, 16 for the directory offset and 20 for the comment length.
  auto inEnd = [&](size_t field, uint64_t value, size_t width) {
    return damaged(
        false, [=](BuiltZip& zip) { putField(&zip.bytes, zip.layout.end + field, value, width); });
  };
  // Changes a field of one central directory record and leaves that entry's local header as it
  // was. The rows use offsets 8 for flags, 10 for the method, 24 for the size, 28, 30 and 32 for
  // the lengths of name, extra field and comment, and 42 for the local header's offset.
  auto inRecord = [&](size_t record, size_t field, uint64_t value, size_t width) {
    return damaged(false, [=](BuiltZip& zip) {
      putField(&zip.bytes, zip.layout.central[record] + field, value, width);
    });
  };
  const BuiltZip commented = buildZip(two, {false, "c"});
  std::string gap = commented.bytes;
  // The three bytes move the end record back but leave its recorded directory offset and size
  // alone. The directory now ends three bytes before the end record, so counting back from that
  // record and using the recorded offset lead to different places.
  gap.insert(commented.layout.end, "gap");
  BuiltZip duplicates = buildZip({{"a/A.class", "first"}, {"a/B.class", "second"}});
  // The name follows the 46 fixed bytes of the record. The new name has the same nine bytes as the
  // old one, so no length or offset has to change. Looking up "a/A.class" can then give "first" or
  // "second", whose CRCs differ.
  duplicates.bytes.replace(duplicates.layout.central[1] + 46, 9, "a/A.class");
  // Rows without a reason must agree on both JDKs. In the row with an end signature in the
  // comment, the signature and 18 filler bytes make 22, the size of a whole end record, so a
  // search from the end of the file meets a complete false record before the real one.
  return {
      {"plain", buildZip(plain).bytes},
      {"zip64 extra fields", buildZip(zip64).bytes},
      {"zip64 end records", buildZip(plain, {true}).bytes},
      {"zip64 throughout", buildZip(zip64, {true}).bytes},
      {"no entries", buildZip({}).bytes},
      {"unusual entries", buildZip(unusual).bytes},
      {"archive comment", buildZip(plain, {false, "an archive comment"}).bytes},
      {"end signature inside the comment",
       buildZip(plain, {false, std::string("PK\x05\x06", 4) + std::string(18, 'x')}).bytes},
      {"bytes after the comment", commented.bytes + "appended"},
      {"a gap before the end record", gap,
       "ZipFile reads the directory right before the end record, whatever its recorded offset, "
       "and takes the difference as bytes before the archive; the reader reads it where the "
       "end record says it is"},
      {"a gap before the end record and bytes after the comment", gap + "appended"},
      {"directory offset past the end record", inEnd(16, 0x7fff, 4)},
      {"directory size runs into the end record",
       damaged(false,
               [](BuiltZip& zip) {
                 // The directory reaches exactly to the end record, so its true size is the
                 // difference of the two offsets; one more byte makes it overlap that record.
                 putField(&zip.bytes, zip.layout.end + 12,
                          zip.layout.end - zip.layout.directory + 1, 4);
               })},
      {"another disk", inEnd(4, 1, 2),
       "ZipFile reads no disk number; the reader refuses an archive that spans disks"},
      {"directory on another disk", inEnd(6, 1, 2),
       "ZipFile reads no disk number; the reader refuses an archive that spans disks"},
      {"comment runs past the file", inEnd(20, 1, 2)},
      {"wrong record signature", inRecord(1, 0, 0x02014b51, 4)},
      {"name runs past the directory", inRecord(1, 28, 0x7fff, 2)},
      {"extra field runs past the directory", inRecord(1, 30, 0x7fff, 2)},
      {"comment runs past the directory", inRecord(1, 32, 0x7fff, 2)},
      {"zip64 sizes without a zip64 field", inRecord(0, 24, 0xffffffff, 4), "", kNoZip64Field},
      {"zip64 offset without a zip64 field", inRecord(0, 42, 0xffffffff, 4), "", kNoZip64Field},
      {"encrypted entry", inRecord(0, 8, 1, 2),
       "ZipFile refuses the whole jar for one encrypted entry; the reader opens it and refuses "
       "to extract that entry"},
      {"another compression method", inRecord(0, 10, 12, 2),
       "ZipFile refuses the whole jar for one entry of another method; the reader opens it and "
       "refuses to extract that entry"},
      {"a duplicate name", duplicates.bytes,
       "ZipFile finds the last of entries that share a name; the reader finds the first"},
  };
}

class ZipAgreement : public ::testing::Test {
 protected:
  // Writes every case to its own jar, gets the JDK's verdicts in one run, and then compares case
  // by case. A reason that holds for all JDKs takes precedence, and the one for JDK 17 counts only
  // when `jdk17` is set.
  void agreeOn(const std::string& java, bool jdk17) {
    std::vector<Case> cases = utf8Cases();
    for (std::vector<Case> more : {countCases(), craftedCases()}) {
      cases.insert(cases.end(), more.begin(), more.end());
    }
    std::vector<std::string> paths;
    for (size_t i = 0; i < cases.size(); i++) {
      // The index ties things together: cases[i] is written to paths[i], and that path is the key
      // of its verdict.
      paths.push_back(dir_ / ("case" + std::to_string(i) + ".jar"));
      writeFile(paths.back(), cases[i].bytes);
    }
    std::map<std::string, Verdict> jdk = jdkVerdicts(java, paths, dir_);
    // Must stay fatal. Looking up an absent path below would create a default verdict, which reads
    // as a refusal and could match the reader's by accident.
    ASSERT_EQ(jdk.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
      SCOPED_TRACE(cases[i].what);
      const Verdict& theirs = jdk[paths[i]];
      std::string differs = cases[i].differs;
      if (differs.empty() && jdk17) differs = cases[i].differsOn17;
      if (differs.empty()) {
        EXPECT_EQ(ours(paths[i]), theirs);
      } else {
        EXPECT_NE(ours(paths[i]), theirs) << "now agree, though: " << differs;
      }
    }
  }

  // Holds the jars, the list of their paths and the output of the Java process.
  TempDir dir_;
};

TEST_F(ZipAgreement, Jdk17) {
  agreeOn(e2e::paths::kJdk17, true);
}

// This JDK is optional, so the test is skipped where its launcher cannot be executed. With `jdk17`
// false, the two rows that differ only on 17 must agree here.
TEST_F(ZipAgreement, Temurin25) {
  if (access(e2e::paths::kTemurin25, X_OK) != 0) {
    GTEST_SKIP() << "Temurin 25 is not installed at " << e2e::paths::kTemurin25;
  }
  agreeOn(e2e::paths::kTemurin25, false);
}

}  // namespace
