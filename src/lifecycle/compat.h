#pragma once

// The one place where the platforms differ in what the core sees: the type
// of an open file or folder, the thread identity, and the few calls of the
// platform the core makes through plain functions. Their bodies are the
// twins lifecycle/platform_nix.cpp (Linux, macOS) and platform_win.cpp.
// Errors are told as on POSIX: a false or -1 result with errno set (the
// Windows twin maps the system's error codes onto errno's values).

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
// A kernel HANDLE, kept as an integer so that "none" is a constant: -1 is
// INVALID_HANDLE_VALUE, and 0 (no root folder) stands for the current folder.
using NativeHandle = intptr_t;
constexpr NativeHandle kNoHandle = -1;
constexpr NativeHandle kCurrentFolder = 0;
// GetCurrentThreadId: unique among running threads, as pthread_t is.
using ThreadIdentity = unsigned long;
// mingw reads the plain printf attribute as Microsoft's printf, which has no
// %zu; this one is the C runtime's (mingw's C99 printf).
#if defined(__clang__)
#define KESTORIN_PRINTF(pattern, first) __attribute__((format(printf, pattern, first)))
#else
#define KESTORIN_PRINTF(pattern, first) __attribute__((format(gnu_printf, pattern, first)))
#endif
// The separator of path lists (java.class.path, sun.boot.class.path).
constexpr char kPathListSeparator[] = ";";
// The characters that end a path's component.
constexpr char kPathSeparators[] = "\\/";
// The separator the agent writes between a folder and a name in it.
constexpr char kFolderSeparator[] = "\\";
// The JDK's launcher below java.home.
constexpr char kJavaLauncherSuffix[] = "\\bin\\java.exe";
#else
#include <fcntl.h>
#include <pthread.h>
using NativeHandle = int;
constexpr NativeHandle kNoHandle = -1;
constexpr NativeHandle kCurrentFolder = AT_FDCWD;
using ThreadIdentity = pthread_t;
#define KESTORIN_PRINTF(pattern, first) __attribute__((format(printf, pattern, first)))
constexpr char kPathListSeparator[] = ":";
constexpr char kPathSeparators[] = "/";
constexpr char kFolderSeparator[] = "/";
constexpr char kJavaLauncherSuffix[] = "/bin/java";
#endif

// The calling thread's identity, and whether two identities are the same
// thread's.
ThreadIdentity currentThreadIdentity();
bool sameThread(ThreadIdentity a, ThreadIdentity b);

// Ends the process at once with `status`, running no exit handlers and
// destructors of the C runtime or of any other library: for a stop from a
// thread other than the load sequence's, where those would race with the
// JVM's threads (_exit; TerminateProcess on Windows).
[[noreturn]] void endProcessNow(int status);

// `size` bytes of zeroed, readable and writable memory straight from the
// system (mmap; VirtualAlloc), page aligned; null when it has none.
// Released with releasePages and the same size.
void* allocatePages(size_t size);
void releasePages(void* pages, size_t size);
// Advice that the block at `start` (`size` bytes) may use huge pages; may
// do nothing.
void adviseHugePages(void* start, size_t size);

// Hands `add` unpredictable bytes of the system (the kernel's AT_RANDOM
// bytes, arc4random, BCryptGenRandom) and this process's id, for a hash
// seed. Hands nothing when the system gives none.
void gatherSystemSeed(void (*add)(const void* bytes, size_t length, void* context), void* context);

// A stream that writes to the file open as `handle` and owns it from then
// on; null (the handle closed) when none can be made. The stream stays
// inside the agent.
FILE* streamWritingTo(NativeHandle handle);
