// The Windows twin of fileutils_nix.cpp (the shared declarations are in
// fileutils_nix.h).

#include "bootstrap/fileutils_win.h"

#include <errno.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "bootstrap/bootcache_nix.h"
#include "bootstrap/fileutils_nix.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"
#include "lifecycle/onLoad.h"
#include "lifecycle/platform_win.h"

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// The length of the root at the start of `path`: "\\server\share\" (or
// "\\?\C:\" and the like), "C:\", "C:", "\", or 0 for a relative path.
size_t rootLength(const char* path) {
  if (isSeparator(path[0]) && isSeparator(path[1])) {
    // "\\?\C:\..." and "\\.\C:\...": the prefix and the drive.
    if ((path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
      size_t rest = rootLength(path + 4);
      return rest == 0 ? 4 : 4 + rest;
    }
    // "\\server\share\": two components after the two separators.
    size_t at = 2;
    for (int component = 0; component < 2; component++) {
      while (path[at] != '\0' && !isSeparator(path[at])) at++;
      if (path[at] == '\0') return at;
      at++;
    }
    return at;
  }
  if (path[0] != '\0' && path[1] == ':') return isSeparator(path[2]) ? 3 : 2;
  return isSeparator(path[0]) ? 1 : 0;
}

// The bytes of a file read whole, for readCommandLineFile.
char* readWholeFile(const char* path, size_t* size) {
  Fd file = openPathForReading(path);
  FileStatus status;
  if (!file.valid() || !statusOf(file.get(), &status)) return nullptr;
  size_t length = static_cast<size_t>(status.size);
  HeapPtr<char> bytes(static_cast<char*>(kvqa_malloc(length + 1)));
  if (length > 0 && !readAt(file.get(), bytes.get(), length, 0)) return nullptr;
  *size = length;
  return bytes.release();
}

}  // namespace

size_t windowsRootLength(const char* path) {
  return rootLength(path);
}

char* getWindowsDirName(char* path) {
  static char dot[] = ".";
  size_t root = rootLength(path);
  size_t end = strlen(path);
  while (end > root && isSeparator(path[end - 1])) end--;
  while (end > root && !isSeparator(path[end - 1])) end--;
  while (end > root && isSeparator(path[end - 1])) end--;
  if (end == 0) return dot;
  path[end] = '\0';
  return path;
}

void splitLauncherCommandLine(const char* line, int* count, char*** arguments) {
  TextList list;
  size_t size = strlen(line);
  HeapPtr<char> arg(static_cast<char*>(kvqa_malloc(size + 1)));
  const char* src = line;
  bool more = true;
  while (more) {
    char* dest = arg.get();
    bool separator = false;
    bool done = false;
    int quotes = 0;
    int slashes = 0;
    char prev = 0;
    auto emitSlashes = [&](int n) {
      for (int i = 0; i < n; i++) *dest++ = '\\';
    };
    while (!done && *src != '\0') {
      char ch = *src;
      switch (ch) {
        case '"':
          if (separator) {
            done = true;
            break;
          }
          if (prev == '\\') {
            emitSlashes(slashes / 2);
            if (slashes % 2 == 1) {
              *dest++ = ch;
            } else {
              quotes++;
            }
          } else if (prev == '"' && quotes % 2 == 0) {
            // A quote right after a closing one is a literal quote.
            quotes++;
            *dest++ = ch;
          } else if (quotes == 0) {
            quotes++;
          } else {
            quotes--;
          }
          slashes = 0;
          break;
        case '\\':
          slashes++;
          if (separator) {
            done = true;
            separator = false;
          }
          break;
        case ' ':
        case '\t':
          if (prev == '\\') emitSlashes(slashes);
          if (quotes % 2 == 1) {
            *dest++ = ch;
          } else {
            separator = true;
          }
          slashes = 0;
          break;
        default:
          if (prev == '\\') {
            emitSlashes(slashes);
            *dest++ = ch;
          } else if (separator) {
            done = true;
          } else {
            *dest++ = ch;
          }
          slashes = 0;
          break;
      }
      if (!done) {
        prev = ch;
        src++;
      }
    }
    if (prev == '\\') emitSlashes(slashes);
    *dest = '\0';
    // Each round gives an argument, an empty one too; a round that ends at
    // the line's end is the last (blanks after the last argument start
    // none).
    more = done;
    list.add(kvqa_dup(arg.get()));
  }
  *arguments = list.release(count);
}

char* getPathToLoadedLibrary() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&Agent_OnLoad), &module)) {
    return nullptr;
  }
  // MAX_PATH is no limit on the path of a loaded module: the buffer grows
  // until the name fits.
  for (DWORD size = MAX_PATH;; size *= 2) {
    HeapPtr<wchar_t> wide(static_cast<wchar_t*>(kvqa_malloc(size * sizeof(wchar_t))));
    DWORD length = GetModuleFileNameW(module, wide.get(), size);
    if (length == 0) return nullptr;
    if (length < size) return utf8FromWide(wide.get(), static_cast<int>(length));
    if (size >= 0x8000 * 2) return nullptr;
  }
}

char* getDirName(char* path) {
  return getWindowsDirName(path);
}

int fileExists(const char* path) {
  HeapPtr<wchar_t> wide(wideFromUtf8(path));
  if (wide.get() == nullptr) return 0;
  DWORD attributes = GetFileAttributesW(wide.get());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1
                                                                                               : 0;
}

int getCommandLineArguments(int* count, char*** arguments) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) return 1;
  HeapPtr<char> utf8(utf8FromWide(line, -1));
  if (utf8.get() == nullptr) return 1;
  splitLauncherCommandLine(utf8.get(), count, arguments);
  return 0;
}

int readCommandLineFile(const char* path, int* count, char*** arguments) {
  size_t size = 0;
  HeapPtr<char> bytes(readWholeFile(path, &size));
  if (bytes.get() == nullptr) {
    LOG_DEBUG("Failed opening %s", path);
    return 1;
  }
  splitCommandLine(bytes.get(), size, count, arguments);
  return 0;
}

char* getRealPath(const char* path) {
  HeapPtr<wchar_t> wide(wideFromUtf8(path));
  if (wide.get() == nullptr) return nullptr;
  // Backup semantics open folders too; the final path resolves every link
  // and junction on the way, as realpath does.
  HANDLE handle = CreateFileW(wide.get(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  char* real = pathOfHandle(handle);
  CloseHandle(handle);
  return real;
}

char* getDescriptorPath(int fd) {
  // No path reaches an open handle on Windows.
  (void)fd;
  errno = ENOSYS;
  return nullptr;
}

char* optionsFileForRun(NativeHandle folder, const char* name, Fd* file, bool* keepsName,
                        int* childFd) {
  *keepsName = true;
  *childFd = -1;
  // The JVM reads the file in the ANSI code page: the UTF-8 written is
  // turned into it, and a character that code page lacks fails the run
  // rather than reach the JVM as another.
  FileStatus status;
  if (!statusOf(file->get(), &status)) return nullptr;
  size_t size = static_cast<size_t>(status.size);
  HeapPtr<char> utf8(static_cast<char*>(kvqa_malloc(size + 1)));
  if (size > 0 && !readAt(file->get(), utf8.get(), size, 0)) {
    errno = EIO;
    return nullptr;
  }
  utf8.get()[size] = '\0';
  HeapPtr<wchar_t> wide(wideFromUtf8(utf8.get()));
  if (wide.get() == nullptr) return nullptr;
  BOOL lost = FALSE;
  int bytes =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.get(), -1, nullptr, 0, nullptr, &lost);
  if (bytes <= 0 || lost) {
    errno = EILSEQ;
    return nullptr;
  }
  HeapPtr<char> ansi(static_cast<char*>(kvqa_malloc(static_cast<size_t>(bytes))));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.get(), -1, ansi.get(), bytes, nullptr,
                      nullptr);
  HANDLE handle = reinterpret_cast<HANDLE>(file->get());
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) ||
      !writeAll(file->get(), ansi.get(), static_cast<size_t>(bytes - 1)) || !SetEndOfFile(handle)) {
    failed();
    return nullptr;
  }
  // Reopened sharing read access alone while the run starts: nobody (this
  // user's other processes included) writes, renames or deletes it then.
  FileIdentity written = status.identity;
  file->reset();
  Fd reading = openFileAt(folder, name, kOpenRead | kOpenOthersReadOnly);
  FileStatus now;
  if (!reading.valid() || !statusOf(reading.get(), &now) || now.identity != written) {
    if (reading.valid()) errno = EBUSY;
    return nullptr;
  }
  HeapPtr<char> folderPath(pathOfHandle(reinterpret_cast<HANDLE>(folder)));
  if (folderPath.get() == nullptr) return nullptr;
  HeapPtr<char> withSeparator(kvqa_concat(folderPath.get(), "\\"));
  *file = std::move(reading);
  return kvqa_concat(withSeparator.get(), name);
}
