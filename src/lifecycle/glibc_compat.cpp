// The agent runs in JVMs on every Linux host from glibc 2.17 on (the oldest
// C library the JDKs' own Linux builds support), but is built against a
// current glibc, whose headers bind a few calls to symbol versions that old
// hosts lack: the dynamic loader then refuses the whole library and the JVM
// does not start. This module, linked into the agent library and nowhere in
// the core, gives those calls hidden definitions that forward to entry
// points every glibc from 2.17 on still exports:
//
// - stat, lstat, fstat (GLIBC_2.33) go to the versioned stat interface
//   (__xstat and its siblings) that glibc used up to 2.32. Its first
//   argument names the layout of struct stat the caller expects, a number
//   of each architecture's own; any other fails with EINVAL. The core is
//   built with large-file support, so the headers name these calls stat64,
//   lstat64 and fstat64 and this file, built alike, defines those names; on
//   i386 they go to the 64-bit interface (__xstat64), which does not fail
//   with EOVERFLOW on inode numbers or sizes beyond 32 bits.
// - dladdr (GLIBC_2.34, when it moved from libdl into libc) goes to its first
//   version. An older glibc has that one in libdl.so.2 only, so the library
//   names libdl.so.2 as needed.
//
// Each old entry point is reached through a local name that .symver binds
// to the exact version. Names and versions differ per architecture: the
// oldest of x86 date from glibc's first releases, while aarch64's glibc
// began at 2.17, so there every one is GLIBC_2.17. The hidden definitions
// take every call of the core at link time, so the core's sources stay
// plain POSIX. The library-linkage check (cmake/check_linkage.cmake) fails
// when a newer version slips in.

#include <dlfcn.h>
#include <sys/stat.h>

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))

#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
#error "built like the core, with large-file support: the stat names below must be the core's"
#endif

extern "C" {
int kestorin_glibc_xstat(int version, const char* path, struct stat* buffer);
int kestorin_glibc_lxstat(int version, const char* path, struct stat* buffer);
int kestorin_glibc_fxstat(int version, int fd, struct stat* buffer);
int kestorin_glibc_dladdr(const void* address, Dl_info* info);
}

#if defined(__x86_64__)
// struct stat of the x86-64 ABI is the one __xstat fills for version 1.
constexpr int kStatVersion = 1;
__asm__(".symver kestorin_glibc_xstat,__xstat@GLIBC_2.2.5");
__asm__(".symver kestorin_glibc_lxstat,__lxstat@GLIBC_2.2.5");
__asm__(".symver kestorin_glibc_fxstat,__fxstat@GLIBC_2.2.5");
__asm__(".symver kestorin_glibc_dladdr,dladdr@GLIBC_2.2.5");
#elif defined(__i386__)
// The large-file struct stat is struct stat64, filled by the 64-bit
// interface for version 3.
constexpr int kStatVersion = 3;
__asm__(".symver kestorin_glibc_xstat,__xstat64@GLIBC_2.2");
__asm__(".symver kestorin_glibc_lxstat,__lxstat64@GLIBC_2.2");
__asm__(".symver kestorin_glibc_fxstat,__fxstat64@GLIBC_2.2");
__asm__(".symver kestorin_glibc_dladdr,dladdr@GLIBC_2.0");
#else
// aarch64 starts at glibc 2.17 with the generic ABI: struct stat is the
// kernel's, which __xstat fills only for version 0 (any other fails with
// EINVAL).
constexpr int kStatVersion = 0;
__asm__(".symver kestorin_glibc_xstat,__xstat@GLIBC_2.17");
__asm__(".symver kestorin_glibc_lxstat,__lxstat@GLIBC_2.17");
__asm__(".symver kestorin_glibc_fxstat,__fxstat@GLIBC_2.17");
__asm__(".symver kestorin_glibc_dladdr,dladdr@GLIBC_2.17");
#endif

__attribute__((visibility("hidden"))) int stat(const char* __restrict path,
                                               struct stat* __restrict buffer) noexcept {
  return kestorin_glibc_xstat(kStatVersion, path, buffer);
}

__attribute__((visibility("hidden"))) int lstat(const char* __restrict path,
                                                struct stat* __restrict buffer) noexcept {
  return kestorin_glibc_lxstat(kStatVersion, path, buffer);
}

__attribute__((visibility("hidden"))) int fstat(int fd, struct stat* buffer) noexcept {
  return kestorin_glibc_fxstat(kStatVersion, fd, buffer);
}

__attribute__((visibility("hidden"))) int dladdr(const void* address, Dl_info* info) noexcept {
  return kestorin_glibc_dladdr(address, info);
}

#endif
