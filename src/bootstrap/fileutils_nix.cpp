#include "bootstrap/fileutils_nix.h"

#include <dlfcn.h>
// Declares Agent_OnLoad, the library's own address for dladdr.
#include <jvmti.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#ifdef __APPLE__
#include <crt_externs.h>
#endif

#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

char* getPathToLoadedLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Agent_OnLoad), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  return kvqa_dup(info.dli_fname);
}

char* getDirName(char* path) {
  return dirname(path);
}

int fileExists(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return 0;
  return S_ISDIR(info.st_mode) ? 0 : 1;
}

namespace {

#ifndef __APPLE__
// macOS has no proc file system: its runtime keeps the command line.
constexpr const char kCommandLineFileFormat[] = "/proc/%d/cmdline";
#endif
// The first read's size; the buffer doubles until the whole file fits.
constexpr size_t kCommandLineChunk = 4096;

// Reads the whole of `file` into a new heap block; *size gets its length.
// Null on a read error. The proc file system reports a size of 0 for its
// files, so the file is read to its end rather than measured.
char* readWhole(FILE* file, size_t* size) {
  size_t capacity = kCommandLineChunk;
  size_t used = 0;
  HeapPtr<char> buffer(static_cast<char*>(kvqa_malloc(capacity)));
  for (;;) {
    if (used == capacity) {
      char* bigger = static_cast<char*>(kvqa_malloc(capacity * 2));
      memcpy(bigger, buffer.get(), used);
      buffer.reset(bigger);
      capacity *= 2;
    }
    size_t n = fread(buffer.get() + used, 1, capacity - used, file);
    used += n;
    if (n == 0) break;
  }
  if (ferror(file)) return nullptr;
  *size = used;
  return buffer.release();
}

}  // namespace

int readCommandLineFile(const char* path, int* count, char*** arguments) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    LOG_DEBUG("Failed opening %s", path);
    return 1;
  }
  size_t size = 0;
  HeapPtr<char> bytes(readWhole(file, &size));
  fclose(file);
  if (bytes.get() == nullptr) {
    LOG_DEBUG("Failed reading %s", path);
    return 1;
  }
  splitCommandLine(bytes.get(), size, count, arguments);
  return 0;
}

int getCommandLineArguments(int* count, char*** arguments) {
#ifdef __APPLE__
  *count = *_NSGetArgc();
  *arguments = *_NSGetArgv();
  return 0;
#else
  char path[sizeof(kCommandLineFileFormat) + 3 * sizeof(int)];
  snprintf(path, sizeof(path), kCommandLineFileFormat, static_cast<int>(getpid()));
  return readCommandLineFile(path, count, arguments);
#endif
}

char* getRealPath(const char* path) {
  // realpath allocates with malloc, like the kvqa_ helpers: callers free it.
  return realpath(path, nullptr);
}

char* getDescriptorPath(int fd) {
#ifdef __APPLE__
  static const char kFormat[] = "/dev/fd/%d";
#else
  // /dev/fd is a link into /proc that minimal root file systems may lack.
  static const char kFormat[] = "/proc/self/fd/%d";
#endif
  char path[sizeof(kFormat) + 3 * sizeof(int)];
  snprintf(path, sizeof(path), kFormat, fd);
  return kvqa_dup(path);
}

char* optionsFileForRun(NativeHandle folder, const char* name, Fd* file, bool* keepsName,
                        int* childFd) {
  (void)folder;
  (void)name;
  *keepsName = false;
  if (lseek(file->get(), 0, SEEK_SET) != 0) return nullptr;
  constexpr int kChildDescriptor = 3;
  *childFd = file->get() == kChildDescriptor ? kChildDescriptor + 1 : kChildDescriptor;
  return getDescriptorPath(*childFd);
}
