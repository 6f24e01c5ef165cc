#pragma once

// How the bootstrap run's command line is written on Windows, where a
// program gets one string and splits it itself. The programs started are
// the JDK's launchers (java.exe reads its line back with its own rules,
// libjli's cmdtoargs) and, in tests, programs of the C runtime (whose
// rules differ only where this quoting never goes).

#include <cstddef>

// CreateProcessW's limit on the command line, in UTF-16 code units with the
// terminating NUL.
constexpr size_t kCommandLineLimit = 32767;

// New heap text: `argument` between double quotes, written so that both the
// JDK launcher and the C runtime read it back as exactly one argument with
// exactly its text: a run of backslashes before a double quote (the
// argument's own, or the closing one) is doubled, and each double quote of
// the argument gets one more backslash; other backslashes stay as they are.
// Always quoted, so that the empty argument survives, blanks do not split,
// and the launcher does not expand an unquoted `*` or `?`. Never null.
char* quoteForCommandLine(const char* argument);

// New heap text: every argument quoted as quoteForCommandLine does, with one
// blank between them and none at the end: exactly the command line the run
// passes to CreateProcessW (in UTF-8). The empty text for a count of 0 or
// less. Never null. The first argument, the program path, is read by the C
// runtime with simpler rules (quotes only, no backslash escapes); a path
// holds no double quote, so they agree unless it ends in a backslash.
char* joinForCommandLine(int count, const char* const* arguments);
