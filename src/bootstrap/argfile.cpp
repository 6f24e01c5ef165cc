#include "bootstrap/argfile.h"

#include <errno.h>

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

ArgumentFile::~ArgumentFile() {
  fd_.reset();
  if (name_.get() != nullptr) removeAt(folder_, name_.get());
}

bool ArgumentFile::write(NativeHandle folder, const char* name, int count,
                         const char* const* arguments) {
  // A name left by a run whose JVM was killed before it could remove it.
  removeAt(folder, name);
  Fd file = openPrivateFile(folder, name, kOpenReadWrite | kOpenNew);
  if (!file.valid()) return false;
  bool written = true;
  for (int i = 0; written && i < count; i++) {
    HeapPtr<char> line(quoteForArgumentFile(arguments[i]));
    written = writeAll(file.get(), line.get(), strlen(line.get()));
  }
  int saved = errno;
  HeapPtr<char> path;
  bool keepsName = false;
  if (written) {
    path.reset(argumentFileForRun(folder, name, &file, &keepsName));
    saved = errno;
    written = path.get() != nullptr;
  }
  if (!written || !keepsName) removeAt(folder, name);
  if (!written) {
    errno = saved;
    return false;
  }
  if (keepsName) {
    folder_ = folder;
    name_.reset(kvqa_dup(name));
  }
  argument_.reset(kvqa_concat(kArgumentFileMarker, path.get()));
  fd_ = std::move(file);
  return true;
}
