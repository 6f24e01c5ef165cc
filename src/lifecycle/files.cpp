#include "lifecycle/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Another process may put a file of its own at the name between the
  // removal and the creation; each round removes that one in turn. A few
  // rounds settle any number of JVMs started together.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; round++) {
    if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) return Fd();
    Fd file = openPrivateFile(folder, name, flags | O_EXCL);
    if (file.get() >= 0 || errno != EEXIST) return file;
  }
  errno = EEXIST;
  return Fd();
}
