#pragma once

#include <cstddef>

#include "lifecycle/files.h"

// The calls about files and the process that differ between the platforms:
// declared once here, defined in fileutils_nix.cpp (Linux, macOS) and
// fileutils_win.cpp.

// New heap copy of the agent library's own path, as the dynamic loader
// reports it (relative when loaded through a relative path); null when the
// loader cannot name the object holding Agent_OnLoad.
char* getPathToLoadedLibrary();

// POSIX dirname of `path`. May shorten `path` in place and may return a
// pointer into it or into static storage: hand it a private copy and never
// free the result.
char* getDirName(char* path);

// 1 when `path` can be stat'ed (symbolic links followed) and is not a
// directory; any other file type counts. Else 0.
int fileExists(const char* path);

// The process's own command line: on Linux the whole of "/proc/<pid>/cmdline",
// on macOS the C runtime's argument vector. Fills *count and *arguments (on
// Linux a new heap array of heap copies that the caller frees; on macOS the
// runtime's own vector, never to be freed). Returns 0 on success, 1 when the
// command line cannot be read.
int getCommandLineArguments(int* count, char*** arguments);

// Reads `path` whole as a command-line file (NUL-terminated texts one after
// another) into a new array of heap copies. Returns 0 on success, 1 when
// the file cannot be opened (after a DEBUG line) or read.
int readCommandLineFile(const char* path, int* count, char*** arguments);

// Splits `size` bytes of NUL-terminated texts into a new heap array of heap
// copies, one per text, empty texts included; a last text without its NUL
// counts too. Zero bytes give zero arguments (and a non-null array).
void splitCommandLine(const char* bytes, size_t size, int* count, char*** arguments);

// New heap text: `path` with every symbolic link, "." and ".." resolved
// against the current folder; null when it cannot be resolved.
char* getRealPath(const char* path);

// New heap text: the path through which a process that holds descriptor
// `fd` opens the file it refers to ("/proc/self/fd/N" on Linux, where that
// works for a file whose name was removed too; "/dev/fd/N" on macOS).
char* getDescriptorPath(int fd);

// The path by which the bootstrap run opens the VM options file `name`,
// written through *file, in the folder open as `folder`. On Linux and macOS
// *file is put back at offset 0 (where opening the descriptor's path shares
// its offset, macOS, the run must read from the start) and stays
// close-on-exec; *childFd is the fixed number the run gets it at (3, or 4
// when *file is 3 here), the path is getDescriptorPath's of that number, and
// *keepsName is false: the caller removes the name at once. On Windows,
// where a child inherits no path to a handle, the path is the chosen
// folder's text and the name, *file stays open sharing read access only (no
// one writes, renames or deletes the file while the run starts), *childFd
// is -1 and *keepsName is true: the name goes when the run is over. A new
// heap text; null, errno set, on failure.
char* optionsFileForRun(NativeHandle folder, const char* name, Fd* file, bool* keepsName,
                        int* childFd);
