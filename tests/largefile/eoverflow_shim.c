/* Preloaded into the large-file test: every 32-bit file call without
   large-file support fails with EOVERFLOW, as it does for any file on XFS
   with inode64, NFS or overlayfs with xino, whose inode numbers do not fit
   32 bits (and for files beyond 2 GiB). The large-file forms (stat64,
   __xstat64, open64, fopen64, ...) are left alone. No C library header is
   included: these definitions take the place of its declarations. */

#include <errno.h>
#include <stddef.h>

static int refuse(void) {
  errno = EOVERFLOW;
  return -1;
}

static void* refusePointer(void) {
  errno = EOVERFLOW;
  return NULL;
}

int stat(const char* path, void* buffer) {
  return refuse();
}
int lstat(const char* path, void* buffer) {
  return refuse();
}
int fstat(int fd, void* buffer) {
  return refuse();
}
int fstatat(int dirfd, const char* path, void* buffer, int flags) {
  return refuse();
}
int __xstat(int version, const char* path, void* buffer) {
  return refuse();
}
int __lxstat(int version, const char* path, void* buffer) {
  return refuse();
}
int __fxstat(int version, int fd, void* buffer) {
  return refuse();
}
int __fxstatat(int version, int dirfd, const char* path, void* buffer, int flags) {
  return refuse();
}
int open(const char* path, int flags, ...) {
  return refuse();
}
int openat(int dirfd, const char* path, int flags, ...) {
  return refuse();
}
int creat(const char* path, unsigned mode) {
  return refuse();
}
void* fopen(const char* path, const char* mode) {
  return refusePointer();
}
void* freopen(const char* path, const char* mode, void* stream) {
  return refusePointer();
}
void* readdir(void* directory) {
  return refusePointer();
}
int statfs(const char* path, void* buffer) {
  return refuse();
}
int fstatfs(int fd, void* buffer) {
  return refuse();
}
