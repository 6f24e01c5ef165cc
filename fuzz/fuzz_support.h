#pragma once

// Shared by the fuzz targets: failure reports and the private folder where
// inputs become files for the readers that take a path.

#include <cstddef>
#include <cstdint>
#include <string>

// Prints what went wrong and aborts, which libFuzzer (and the replay
// driver's caller) counts as a failure and keeps the input for.
[[noreturn]] void fuzzFail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(condition, ...)                                            \
  do {                                                                        \
    if (!(condition)) fuzzFail("check failed: " #condition "\n" __VA_ARGS__); \
  } while (0)

// The input as a string (it may hold NUL bytes).
inline std::string inputText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A folder of this process's own under $TMPDIR, made on first use and
// removed at exit with everything in it. Its name never holds "kestorin".
const std::string& fuzzFolder();

// Writes `bytes` as the whole content of the file `name` in fuzzFolder()
// (subfolders made as needed) and returns its path.
std::string writeInputFile(const std::string& name, const std::string& bytes);

// Silences the agent's standard error lines: every input would print some.
void quietAgentLog();

// Where libzip, the reference zip reader, reads an archive differently from
// the agent's reader by design, so that their answers cannot be compared.
struct ZipEntry;

// Whether the archive's last 64 KiB hold exactly one end record signature
// with room for the record. With several, each reader has its own rule for
// which one to believe (libzip the first that parses, the agent the last),
// and whether the archive opens is not comparable.
bool hasOneEndRecordCandidate(const std::string& bytes);

// Whether libzip takes the archive's last end record as the agent does. It
// takes one whatever follows its comment; the agent, as the JDK, takes bytes
// after the comment only when the directory lies right before the end
// records (an archive with bytes appended). A zip64 end record in such an
// archive counts as taken differently.
bool referenceTakesTheEndRecordAlike(const std::string& bytes);

// Whether libzip reads every central directory record the agent's way. It
// takes a record's zip64 disk number (when the fixed field holds 0xffff and
// the zip64 field is read) from the bytes after the record instead of from
// the zip64 field, and so reads a different directory; it refuses a record
// flagged as UTF-8 whose name or comment holds a control character other
// than tab, CR and LF (NUL too in a comment), which the agent reads, as the
// JDK does; and it reads such texts that are not well-formed UTF-8 (overlong
// forms, surrogates, past U+10FFFF), which the agent refuses, as the JDK
// does. Any record signature in the input with such fields
// counts, whether or not it is in the directory.
bool referenceReadsRecordsAlike(const std::string& bytes);

// Whether libzip counts the entries of an archive the agent opened with
// `records` entries as the agent does: it demands that the end record's two
// counts (or the zip64 end record's) agree and that their total is the
// number of records (modulo 2^16 without zip64 records); the agent, as the
// JDK, reads only the total, as a bound.
bool referenceCountsAlike(const std::string& bytes, uint64_t records);

// Whether libzip sees `entry`'s name as the agent does: it turns NUL bytes
// in names into blanks, and takes a name from an Info-ZIP Unicode Path extra
// field.
bool referenceSeesName(const ZipEntry& entry);

// Whether libzip extracts `entry` by the agent's rules: it decompresses more
// methods than stored and deflate, reads data after a local header whatever
// its signature, and does not hold the data to the file's end (it stops
// where the deflate stream ends, and reads nothing, not even the local
// header, for an entry without data).
bool referenceExtractsAlike(const ZipEntry& entry, const std::string& bytes);
