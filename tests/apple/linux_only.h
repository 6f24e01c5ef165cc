#pragma once

// Forced into every source by the macOS syntax check. The C++ library needs
// glibc's GNU extensions, so they stay declared; the ones macOS lacks are
// poisoned here instead, after their headers are in, so a macOS code path
// that uses one fails to compile.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#pragma GCC poison pipe2 dup3 accept4 execvpe get_current_dir_name
#pragma GCC poison secure_getenv canonicalize_file_name euidaccess eaccess
#pragma GCC poison mempcpy strchrnul rawmemchr memrchr
#pragma GCC poison posix_fallocate posix_fadvise fallocate
#pragma GCC poison program_invocation_name program_invocation_short_name
#pragma GCC poison gettid getrandom memfd_create
