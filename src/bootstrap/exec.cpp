#include "bootstrap/exec.h"

#include <cstdlib>
#include <cstring>

#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

// Output beyond the caller's buffer is read in chunks of this size and
// dropped.
constexpr size_t kDrainChunk = 512;

constexpr char kQuote = '\'';
// Closes the quoted run, adds an escaped quote, reopens the run.
constexpr const char kEscapedQuote[] = "'\\''";

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Written as an octal escape inside $'...', and the reason a word is
// written that way. bash reads a line by the locale's characters, inside
// quotes too: in BIG5, GBK, GB18030 or Shift JIS a byte of 0x80 or more may
// begin a character whose next byte is a backslash (0xa1 0x5c), and in
// GB18030 a lead byte and a digit begin a four-byte character that took in
// the closing quote of '...'. Either way the word ended elsewhere and the
// rest of it ran as shell code. With every such byte escaped, the line is
// ASCII alone and reads the same under every locale.
bool needsOctal(unsigned char c) {
  return isControl(c) || c >= 0x80;
}

bool needsEscapes(const char* text) {
  for (const char* p = text; *p != '\0'; p++) {
    if (needsOctal(static_cast<unsigned char>(*p))) return true;
  }
  return false;
}

// The word as POSIX.1-2024's dollar-single-quotes: $'...' in which a
// backslash, a single quote, every control character and every byte of
// 0x80 or more (needsOctal) are escapes, so the word is ASCII and holds no
// control character at all (the log escapes those, and the line would then
// no longer run). Three octal digits always: a hexadecimal escape followed
// by a hexadecimal digit is unspecified.
char* quoteWithEscapes(const char* argument) {
  size_t length = 3;
  for (const char* p = argument; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    length += needsOctal(c) ? 4 : (c == '\\' || c == kQuote) ? 2 : 1;
  }
  char* text = static_cast<char*>(kvqa_malloc(length + 1));
  char* out = text;
  *out++ = '$';
  *out++ = kQuote;
  for (const char* p = argument; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (needsOctal(c)) {
      *out++ = '\\';
      *out++ = static_cast<char>('0' + ((c >> 6) & 7));
      *out++ = static_cast<char>('0' + ((c >> 3) & 7));
      *out++ = static_cast<char>('0' + (c & 7));
    } else {
      if (c == '\\' || c == kQuote) *out++ = '\\';
      *out++ = static_cast<char>(c);
    }
  }
  *out++ = kQuote;
  *out = '\0';
  return text;
}

}  // namespace

char* quoteForShell(const char* argument) {
  if (needsEscapes(argument)) return quoteWithEscapes(argument);
  // Inside single quotes a POSIX shell takes every ASCII character literally
  // except the single quote itself, which cannot appear there at all.
  size_t length = 2;
  for (const char* p = argument; *p != '\0'; p++) {
    length += *p == kQuote ? sizeof(kEscapedQuote) - 1 : 1;
  }
  char* text = static_cast<char*>(kvqa_malloc(length + 1));
  char* out = text;
  *out++ = kQuote;
  for (const char* p = argument; *p != '\0'; p++) {
    if (*p == kQuote) {
      memcpy(out, kEscapedQuote, sizeof(kEscapedQuote) - 1);
      out += sizeof(kEscapedQuote) - 1;
    } else {
      *out++ = *p;
    }
  }
  *out++ = kQuote;
  *out = '\0';
  return text;
}

char* joinForShell(int count, const char* const* arguments) {
  if (count <= 0) return kvqa_dup("");
  TextList quoted;
  size_t length = 0;
  for (int i = 0; i < count; i++) {
    quoted.add(quoteForShell(arguments[i]));
    length += strlen(quoted.at(i)) + 1;
  }
  char* line = static_cast<char*>(kvqa_malloc(length + 1));
  char* out = line;
  for (int i = 0; i < count; i++) {
    size_t part = strlen(quoted.at(i));
    memcpy(out, quoted.at(i), part);
    out += part;
    *out++ = ' ';
  }
  *out = '\0';
  return line;
}

ExecResult runAndReadStdOut(int count, const char* const* arguments, size_t bufferSize) {
  return runShowing(count, arguments, count, arguments, bufferSize);
}

void exitOnFailure(const ExecResult& result) {
  if (result.exitCode == 0) return;
  LOG_ERROR("Process finished with exit code %d", result.exitCode);
  end_process(result.exitCode);
}

size_t readChildOutput(NativeHandle pipe, char* buffer, size_t size) {
  size_t kept = 0;
  char scratch[kDrainChunk];
  for (;;) {
    bool keeping = kept < size;
    char* target = keeping ? buffer + kept : scratch;
    size_t room = keeping ? size - kept : sizeof(scratch);
    size_t n = readFromPipe(pipe, target, room);
    if (n == 0) break;
    if (keeping) kept += n;
  }
  return kept;
}

void logChildOutput(char* buffer, size_t kept, size_t size, LineEnd lineEnd) {
  if (kept == 0) return;
  buffer[kept < size ? kept : size - 1] = '\0';
  char* line = buffer;
  while (*line != '\0') {
    char* end = strchr(line, '\n');
    if (end != nullptr) {
      *end = '\0';
      if (lineEnd == LineEnd::kCrLf && end > line && end[-1] == '\r') end[-1] = '\0';
    }
    LOG_DEBUG("Process output: %s", line);
    if (end == nullptr) break;
    line = end + 1;
  }
}
