#pragma once

#include <cstddef>

// How a child process run ended.
struct ExecResult {
  bool started;  // false when the program could not be started at all
  int exitCode;  // exit status on a normal end; otherwise the raw wait status, or -1
};

// Output buffer size for the bootstrap run: at most one byte less is logged.
constexpr size_t kExecOutputBufferSize = 4096;

// New heap text: `argument` quoted for a POSIX shell so that the shell gives
// it back as exactly one word with exactly its bytes (single quotes around
// it, each single quote written as '\''). Never null.
char* quoteForShell(const char* argument);

// New heap text: every argument quoted for a POSIX shell and followed by one
// blank; the empty text for a count of 0 or less. Never null. Only for
// showing the command: the process is started without a shell.
char* joinForShell(int count, const char* const* arguments);

// Logs "Executing command: %s" with the quoted command line and runs
// `arguments` (arguments[0] is the program path; no shell, no PATH search),
// with standard input and standard error shared with this process and
// standard output read through a pipe. At most `bufferSize - 1` bytes of the
// output are logged ("Process output:\n%s"); the rest is read and dropped so
// that the child never blocks on a full pipe. Waits for the child to end.
// Never ends the process itself.
ExecResult runAndReadStdOut(int count, const char* const* arguments, size_t bufferSize);

// When `result` is a failure (started, non-zero code): logs ERROR "Process
// finished with exit code %d" and ends the process with that code (not 3).
// Returns otherwise.
void exitOnFailure(const ExecResult& result);

// runAndReadStdOut followed by exitOnFailure: returns only when the command
// ended with status 0 or could not be started.
void execAndReadStdOut2(int count, const char* const* arguments, size_t bufferSize);
