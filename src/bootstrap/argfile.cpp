#include "bootstrap/argfile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "bootstrap/fileutils_nix.h"
#include "lifecycle/agent_util.h"

namespace {

// JDK 9 is the first whose launcher reads argument files.
constexpr long kFirstArgumentFileVersion = 9;
constexpr char kArgumentFileMarker[] = "@";

// The escape for `c` inside a double-quoted token of an argument file, or 0
// when `c` stands for itself there. A line end or carriage return would end
// the token even inside quotes; tab and form feed are kept inside quotes,
// but escaped they survive any editor or tool that touches white space.
char escapeFor(char c) {
  switch (c) {
    case '\\':
      return '\\';
    case '"':
      return '"';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\f':
      return 'f';
    default:
      return 0;
  }
}

// Writes all `size` bytes of `text` to `fd`; false, errno set, when it cannot.
bool writeAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool launcherReadsArgumentFiles(const char* version) {
  if (version == nullptr || version[0] < '1' || version[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  long major = strtol(version, &end, 10);
  // "1.8" stops at the dot with 1; "9", "17" or "25" end the text, and a
  // future "26.1" may carry more after a dot.
  if (errno != 0 || (*end != '\0' && *end != '.')) return false;
  return major >= kFirstArgumentFileVersion;
}

char* quoteForArgumentFile(const char* argument) {
  size_t length = 3;  // the quotes and the line end
  for (const char* p = argument; *p != '\0'; p++) length += escapeFor(*p) != 0 ? 2 : 1;
  char* text = static_cast<char*>(kvqa_malloc(length + 1));
  char* out = text;
  *out++ = '"';
  for (const char* p = argument; *p != '\0'; p++) {
    char escape = escapeFor(*p);
    if (escape != 0) {
      *out++ = '\\';
      *out++ = escape;
    } else {
      *out++ = *p;
    }
  }
  *out++ = '"';
  *out++ = '\n';
  *out = '\0';
  return text;
}

bool ArgumentFile::write(int folder, const char* name, int count, const char* const* arguments) {
  // A name left by a run whose JVM was killed before it could remove it.
  unlinkat(folder, name, 0);
  Fd file = openPrivateFile(folder, name, O_RDWR | O_EXCL);
  if (file.get() < 0) return false;
  bool written = true;
  for (int i = 0; written && i < count; i++) {
    HeapPtr<char> line(quoteForArgumentFile(arguments[i]));
    written = writeAll(file.get(), line.get(), strlen(line.get()));
  }
  int saved = errno;
  // The descriptor reaches the file from here on, written or not.
  unlinkat(folder, name, 0);
  // Inherited by the run, which opens the file through it: dup gives a
  // descriptor without close-on-exec. Where that open shares the
  // descriptor's offset (macOS), it must read from the start.
  Fd inherited;
  if (written) {
    inherited.reset(dup(file.get()));
    if (inherited.get() < 0 || lseek(inherited.get(), 0, SEEK_SET) != 0) {
      saved = errno;
      written = false;
    }
  }
  if (!written) {
    errno = saved;
    return false;
  }
  HeapPtr<char> path(getDescriptorPath(inherited.get()));
  argument_.reset(kvqa_concat(kArgumentFileMarker, path.get()));
  fd_ = std::move(inherited);
  return true;
}
