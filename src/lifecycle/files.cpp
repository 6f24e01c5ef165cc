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
