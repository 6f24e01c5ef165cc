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
