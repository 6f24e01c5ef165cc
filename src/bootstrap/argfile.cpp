#include "bootstrap/argfile.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "bootstrap/fileutils_nix.h"
#include "lifecycle/agent_util.h"

namespace {

// JDK 9 is the first whose JVM reads -XX:VMOptionsFile.
constexpr long kFirstOptionsFileVersion = 9;

// Options the launcher acts on itself (prefixes), which must reach it.
// -Xss sizes the thread the launcher runs main on; JDK 17's launcher sets
// native memory tracking up before the JVM starts; the rest HotSpot refuses
// as unrecognized. A VM options file may not name another one.
constexpr const char* kLauncherOptionPrefixes[] = {
    "-Xss",
    "-XX:NativeMemoryTracking=",
    "-XshowSettings",
    "-Xdiag",
    "-Xdock:",
    "-XstartOnFirstThread",
    "-splash:",
    "-Xshareclasses",
    kVmOptionsFileOption,
};

constexpr char kSingleQuote = '\'';
constexpr char kDoubleQuote = '"';

// HotSpot's white space in a VM options file: isspace in the C locale,
// which the JVM still has while it reads its options.
bool isOptionsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool jvmReadsOptionsFiles(const char* version) {
  if (version == nullptr || version[0] < '1' || version[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  long major = strtol(version, &end, 10);
  // "1.8" stops at the dot with 1; "9", "17" or "25" end the text, and a
  // future "26.1" may carry more after a dot.
  if (errno != 0 || (*end != '\0' && *end != '.')) return false;
  return major >= kFirstOptionsFileVersion;
}

bool staysOnCommandLine(const char* option) {
  for (const char* prefix : kLauncherOptionPrefixes) {
    if (strncmp(option, prefix, strlen(prefix)) == 0) return true;
  }
  return false;
}

char* quoteForOptionsFile(const char* option) {
  // At most: each byte a run of its own, "'x'" or "\"'\"", and the line end.
  size_t length = strlen(option);
  char* text = static_cast<char*>(kvqa_malloc(3 * length + 3 + 1));
  char* out = text;
  const char* p = option;
  do {
    // A run of single quotes goes in double quotes, any other run in single
    // quotes; the empty option is one empty run.
    char quote = *p == kSingleQuote ? kDoubleQuote : kSingleQuote;
    *out++ = quote;
    while (*p != '\0' && (*p == kSingleQuote) == (quote == kDoubleQuote)) *out++ = *p++;
    *out++ = quote;
  } while (*p != '\0');
  *out++ = '\n';
  *out = '\0';
  return text;
}

bool splitOptionsText(const char* text, size_t size, TextList* options) {
  const char* end = text + size;
  const char* p = text;
  HeapPtr<char> option(static_cast<char*>(kvqa_malloc(size + 1)));
  for (;;) {
    while (p < end && isOptionsSpace(*p)) p++;
    if (p >= end) return true;
    char* out = option.get();
    while (p < end && !isOptionsSpace(*p)) {
      if (*p == kSingleQuote || *p == kDoubleQuote) {
        char quote = *p++;
        while (p < end && *p != quote) *out++ = *p++;
        if (p >= end) return false;
        p++;
      } else {
        *out++ = *p++;
      }
    }
    *out = '\0';
    // The JVM takes each option as C text: a NUL in it ends it there.
    options->add(kvqa_dup(option.get()));
  }
}

bool readOptionsFile(const char* path, TextList* options) {
  Fd file = openPathForReading(path);
  if (!file.valid()) return false;
  FileStatus status;
  if (!statusOf(file.get(), &status)) return false;
  if (!status.regular) {
    errno = EINVAL;
    return false;
  }
  size_t size = static_cast<size_t>(status.size);
  HeapPtr<char> text(static_cast<char*>(kvqa_malloc(size + 1)));
  if (size > 0 && !readAt(file.get(), text.get(), size, 0)) {
    errno = EIO;
    return false;
  }
  text.get()[size] = '\0';
  if (!splitOptionsText(text.get(), size, options)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

OptionsFile::~OptionsFile() {
  fd_.reset();
  if (name_.get() != nullptr) removeAt(folder_, name_.get());
}

bool OptionsFile::write(NativeHandle folder, const char* name, int count,
                        const char* const* options) {
  // A name left by a run whose JVM was killed before it could remove it.
  removeAt(folder, name);
  Fd file = openPrivateFile(folder, name, kOpenReadWrite | kOpenNew);
  if (!file.valid()) return false;
  bool written = true;
  for (int i = 0; written && i < count; i++) {
    HeapPtr<char> line(quoteForOptionsFile(options[i]));
    written = writeAll(file.get(), line.get(), strlen(line.get()));
  }
  int saved = errno;
  HeapPtr<char> path;
  bool keepsName = false;
  int childFd = -1;
  if (written) {
    path.reset(optionsFileForRun(folder, name, &file, &keepsName, &childFd));
    saved = errno;
    written = path.get() != nullptr;
  }
  // Where the run reads the file through a descriptor, that descriptor
  // reaches it from here on, written or not.
  if (!written || !keepsName) removeAt(folder, name);
  if (!written) {
    errno = saved;
    return false;
  }
  if (keepsName) {
    folder_ = folder;
    name_.reset(kvqa_dup(name));
  }
  childFd_ = childFd;
  option_.reset(kvqa_concat(kVmOptionsFileOption, path.get()));
  fd_ = std::move(file);
  return true;
}
