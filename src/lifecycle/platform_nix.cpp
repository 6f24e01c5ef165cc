// The POSIX twin of lifecycle/compat.h and of the file calls of
// lifecycle/files.h (Linux and macOS).

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#ifdef __APPLE__
#include <stdlib.h>
#else
#include <sys/auxv.h>
#endif

#include "lifecycle/compat.h"
#include "lifecycle/files.h"

namespace {

// The kernel gives each program this many random bytes.
constexpr size_t kKernelRandomBytes = 16;

FileIdentity identityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.inode = static_cast<uint64_t>(info.st_ino);
  return identity;
}

}  // namespace

ThreadIdentity currentThreadIdentity() {
  return pthread_self();
}

bool sameThread(ThreadIdentity a, ThreadIdentity b) {
  return pthread_equal(a, b) != 0;
}

void endProcessNow(int status) {
  _exit(status);
}

void* allocatePages(size_t size) {
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

void releasePages(void* pages, size_t size) {
  munmap(pages, size);
}

void adviseHugePages(void* start, size_t size) {
#ifdef MADV_HUGEPAGE
  madvise(start, size, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

void gatherSystemSeed(void (*add)(const void* bytes, size_t length, void* context), void* context) {
#ifdef __APPLE__
  unsigned char kernelRandom[kKernelRandomBytes];
  arc4random_buf(kernelRandom, sizeof(kernelRandom));
  add(kernelRandom, sizeof(kernelRandom), context);
#else
  const void* kernelRandom = reinterpret_cast<const void*>(getauxval(AT_RANDOM));
  if (kernelRandom != nullptr) add(kernelRandom, kKernelRandomBytes, context);
#endif
  struct timespec clocks[2] = {};
  clock_gettime(CLOCK_REALTIME, &clocks[0]);
  clock_gettime(CLOCK_MONOTONIC, &clocks[1]);
  add(clocks, sizeof(clocks), context);
  pid_t pid = getpid();
  add(&pid, sizeof(pid), context);
}

FILE* streamWritingTo(NativeHandle handle) {
  FILE* file = handle >= 0 ? fdopen(handle, "w") : nullptr;
  if (file == nullptr && handle >= 0) close(handle);
  return file;
}

void Fd::reset(NativeHandle fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Fd openFileAt(NativeHandle folder, const char* name, int flags) {
  int access = flags & kOpenAccessMask;
  int mode = access == kOpenWrite ? O_WRONLY : access == kOpenReadWrite ? O_RDWR : O_RDONLY;
  if ((flags & kOpenCreate) != 0) mode |= O_CREAT;
  if ((flags & kOpenNew) != 0) mode |= O_EXCL;
  // O_NONBLOCK lets a FIFO at `name` fail the caller's type test rather than
  // wait for a peer; for the regular file that alone passes it means nothing.
  return Fd(openat(folder, name, mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateFileMode));
}

Fd openPathForReading(const char* path) {
  // O_NONBLOCK: a FIFO at `path` fails the caller's type check rather than
  // hold the open up; for a regular file it means nothing.
  return Fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

bool statusOf(NativeHandle file, FileStatus* status) {
  struct stat info;
  if (fstat(file, &info) != 0) return false;
  status->identity = identityOf(info);
  status->regular = S_ISREG(info.st_mode);
  status->ownedByUser = info.st_uid == geteuid();
  status->writableByOthers = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  status->openableByOthers = (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
  status->privateMode = (info.st_mode & 07777) == kPrivateFileMode;
  status->size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  status->owner = static_cast<unsigned long>(info.st_uid);
  status->mode = static_cast<unsigned>(info.st_mode & 07777);
  snprintf(status->ownerText, sizeof(status->ownerText), "uid %lu", status->owner);
  snprintf(status->userText, sizeof(status->userText), "uid %lu",
           static_cast<unsigned long>(geteuid()));
  snprintf(status->writersText, sizeof(status->writersText), "group or others (mode %04o)",
           status->mode);
  return true;
}

bool identityOfPath(const char* path, FileIdentity* identity) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  *identity = identityOf(info);
  return true;
}

bool makePrivate(NativeHandle file) {
  return fchmod(file, kPrivateFileMode) == 0;
}

int removeAt(NativeHandle folder, const char* name) {
  return unlinkat(folder, name, 0);
}

int removeFolderAt(NativeHandle folder, const char* name) {
  return unlinkat(folder, name, AT_REMOVEDIR);
}

bool lockExclusive(NativeHandle file) {
  int result;
  do {
    result = flock(file, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool readAt(NativeHandle file, void* buffer, size_t size, uint64_t offset) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = pread(file, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool writeAll(NativeHandle file, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(file, text, size);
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

Fd createPrivateFileAnew(NativeHandle folder, const char* name, int flags) {
  // The file is made under a name of its own, then renamed over `name`: the
  // rename takes the name from whatever held it in one step, so processes
  // doing this at once never undo each other's creation (removing the name
  // first and then creating the file lets them take turns indefinitely).
  // The temporary name need only be unique among those processes: the
  // process id with the clock and a count, tried again on a collision.
  static std::atomic<unsigned> made{0};
  constexpr int kAttempts = 16;
  char temporary[PATH_MAX];
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long stamp = static_cast<unsigned long>(now.tv_nsec) ^
                          (static_cast<unsigned long>(made.fetch_add(1)) << 20);
    int length = snprintf(temporary, sizeof(temporary), "%s.%ld.%lx", name,
                          static_cast<long>(getpid()), stamp);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(temporary)) {
      errno = ENAMETOOLONG;
      return Fd();
    }
    Fd file = openPrivateFile(folder, temporary, flags | kOpenNew);
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return file;
    }
    if (renameat(folder, temporary, folder, name) != 0) {
      int saved = errno;
      unlinkat(folder, temporary, 0);
      errno = saved;
      return Fd();
    }
    return file;
  }
  errno = EEXIST;
  return Fd();
}
