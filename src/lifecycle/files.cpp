#include "lifecycle/files.h"

#include <errno.h>

Fd openPrivateFile(NativeHandle folder, const char* name, int flags) {
  Fd file = openFileAt(folder, name, flags | kOpenCreate);
  if (!file.valid()) return file;
  FileStatus status;
  int refusal = 0;
  if (!statusOf(file.get(), &status)) {
    refusal = errno;
  } else if (!status.regular) {
    refusal = EINVAL;
  } else if (!status.ownedByUser) {
    refusal = EPERM;
  }
  if (refusal == 0 && !status.privateMode && !makePrivate(file.get())) refusal = errno;
  if (refusal == 0) return file;
  file.reset();
  errno = refusal;
  return file;
}

Fd createPrivateFileAnew(NativeHandle folder, const char* name, int flags) {
  // Another process may put a file of its own at the name between the
  // removal and the creation; each round removes that one in turn. A few
  // rounds settle any number of JVMs started together.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; round++) {
    if (removeAt(folder, name) != 0 && errno != ENOENT) return Fd();
    Fd file = openPrivateFile(folder, name, flags | kOpenNew);
    if (file.valid() || errno != EEXIST) return file;
  }
  errno = EEXIST;
  return Fd();
}
