#pragma once

#include <cstddef>

// What fileutils_win.cpp offers beyond fileutils_nix.h's shared calls: the
// pure parts of the Windows twin, for the tests.

// Splits `line` (UTF-8) into a new heap array of heap copies, as the JDK's
// Windows launcher splits its command line (libjli's cmdtoargs.c):
// arguments end at a blank or tab outside quotes; a double quote opens or
// closes quoting; 2n backslashes before a double quote give n backslashes
// and the quote counts, 2n+1 give n and a literal quote; a quote right after
// a closing one, outside quotes, gives a literal quote (so `"a b c""` is `a
// b c"`, where CommandLineToArgvW reads it otherwise); other backslashes
// stand for themselves. The launcher expands an unquoted `*` or `?` in an
// application argument (after the main class) as a file pattern; the split
// keeps every argument as written, which is what the JVM saw for every
// option before the main class, the only ones the agent reads.
void splitLauncherCommandLine(const char* line, int* count, char*** arguments);

// POSIX dirname for Windows paths: `\` and `/` both separate, and a root
// stays whole ("C:\", "C:", "\\server\share\", "\"). May shorten `path` in
// place; returns it, or a static "." for a name without a folder.
char* getWindowsDirName(char* path);

// The length of the root at the start of `path`: "\\server\share\" (and
// "\\?\C:\"), "C:\", "C:", "\", or 0 for a relative path.
size_t windowsRootLength(const char* path);
