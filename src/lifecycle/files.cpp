#include "lifecycle/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Fd openPrivateFile(int folder, const char* name, int flags) {
  // O_NONBLOCK lets a FIFO at `name` fail the type test below rather than
  // wait for a peer; for the regular file that alone passes it means nothing.
  Fd file(openat(folder, name, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                 kPrivateFileMode));
  if (file.get() < 0) return file;
  struct stat info;
  int refusal = 0;
  if (fstat(file.get(), &info) != 0) {
    refusal = errno;
  } else if (!S_ISREG(info.st_mode)) {
    refusal = EINVAL;
  } else if (info.st_uid != geteuid()) {
    refusal = EPERM;
  }
  if (refusal == 0 && (info.st_mode & 07777) != kPrivateFileMode &&
      fchmod(file.get(), kPrivateFileMode) != 0) {
    refusal = errno;
  }
  if (refusal == 0) return file;
  file.reset();
  errno = refusal;
  return file;
}

Fd createPrivateFileAnew(int folder, const char* name, int flags) {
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
    Fd file = openPrivateFile(folder, temporary, flags | O_EXCL);
    if (file.get() < 0) {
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
