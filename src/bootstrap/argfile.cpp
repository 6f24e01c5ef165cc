#include "bootstrap/argfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The descriptor number the run reads its options file at, and the one it
// takes when the file's own descriptor has that number here.
constexpr int kChildDescriptor = 3;

constexpr char kSingleQuote = '\'';
constexpr char kDoubleQuote = '"';

// HotSpot's white space in a VM options file: isspace in the C locale,
// which the JVM still has while it reads its options.
bool isOptionsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

// Reads all of `fd` into new heap text (NUL-ended, its size in *size);
// null, errno set, when it cannot.
char* readAllOf(int fd, size_t* size) {
  size_t capacity = 4096;
  size_t used = 0;
  HeapPtr<char> text(static_cast<char*>(kvqa_malloc(capacity + 1)));
  for (;;) {
    if (used == capacity) {
      capacity *= 2;
      char* grown = static_cast<char*>(kvqa_malloc(capacity + 1));
      memcpy(grown, text.get(), used);
      text.reset(grown);
    }
    ssize_t n = read(fd, text.get() + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.get()[used] = '\0';
  *size = used;
  return text.release();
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
  Fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return false;
  struct stat info;
  if (fstat(file.get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return false;
  }
  size_t size = 0;
  HeapPtr<char> text(readAllOf(file.get(), &size));
  if (text.get() == nullptr) return false;
  if (!splitOptionsText(text.get(), size, options)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool OptionsFile::write(int folder, const char* name, int count, const char* const* options) {
  // A name left by a run whose JVM was killed before it could remove it.
  unlinkat(folder, name, 0);
  Fd file = openPrivateFile(folder, name, O_RDWR | O_EXCL);
  if (file.get() < 0) return false;
  bool written = true;
  for (int i = 0; written && i < count; i++) {
    HeapPtr<char> line(quoteForOptionsFile(options[i]));
    written = writeAll(file.get(), line.get(), strlen(line.get()));
  }
  int saved = errno;
  // The descriptor reaches the file from here on, written or not.
  unlinkat(folder, name, 0);
  // Where opening the descriptor's path shares its offset (macOS), the run
  // must read from the start.
  if (written && lseek(file.get(), 0, SEEK_SET) != 0) {
    saved = errno;
    written = false;
  }
  if (!written) {
    errno = saved;
    return false;
  }
  childFd_ = file.get() == kChildDescriptor ? kChildDescriptor + 1 : kChildDescriptor;
  HeapPtr<char> path(getDescriptorPath(childFd_));
  option_.reset(kvqa_concat(kVmOptionsFileOption, path.get()));
  fd_ = std::move(file);
  return true;
}
