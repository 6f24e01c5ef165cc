/* The 32-bit file calls without large-file support, made the way code built
   without it makes them: the large-file test checks with these that its
   preloaded shim really refuses them. */

#undef _FILE_OFFSET_BITS

#include "non_large_file_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int plainStatError(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 ? 0 : errno;
}

int plainLstatError(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 ? 0 : errno;
}

int plainOpenError(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int plainFopenError(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == NULL) return errno;
  fclose(file);
  return 0;
}

int plainFstatError(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? 0 : errno;
}
