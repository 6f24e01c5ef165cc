#pragma once

#include <cstddef>

#include "lifecycle/compat.h"

// How a child process run ended, told as a POSIX shell tells it.
struct ExecResult {
  bool started;  // false when no process ran: nothing to run, or it could not be started
  // The exit status on a normal end; the raw wait status when a signal ended
  // it; -1 when no status can be had. A program that could not be started
  // gets the shell's codes: kExitNotFound or kExitNotExecutable. Nothing to
  // run succeeds, as the shell's empty command does.
  int exitCode;
};

// What a POSIX shell reports for a command it cannot find, and for one it
// finds but cannot execute (no permission, not a program, a directory, no
// resources to start it).
constexpr int kExitNotFound = 127;
constexpr int kExitNotExecutable = 126;

// Output buffer size for the bootstrap run: at most one byte less is logged.
constexpr size_t kExecOutputBufferSize = 4096;

// New heap text: `argument` quoted for a POSIX shell so that the shell gives
// it back as exactly one word with exactly its bytes: single quotes around
// it, each single quote written as '\''; or, for a word holding a control
// character (a line end, say) or a byte of 0x80 or more, POSIX.1-2024's
// $'...' with every such byte an octal escape and every backslash and
// single quote escaped, so that the quoted text is ASCII without control
// characters: it survives the log as it is and reads back the same under
// every locale (BIG5 and GB18030 included). Never null.
char* quoteForShell(const char* argument);

// New heap text: every argument quoted for a POSIX shell and followed by one
// blank; the empty text for a count of 0 or less. Never null. Only for
// showing the command: the process is started without a shell.
char* joinForShell(int count, const char* const* arguments);

// A descriptor of this process that a child gets at `childFd`, with
// close-on-exec clear there; this process's own stays as it is. A `fd` of
// kNoHandle passes none. Windows passes none: a child there opens what it
// reads by name.
struct PassedDescriptor {
  NativeHandle fd = kNoHandle;
  int childFd = -1;
};

// Logs "Executing command: %s" with `shown` (`shownCount` texts) quoted as
// a command line, and runs `arguments` (`count` texts) instead: the caller
// shows the command a run stands for where what runs differs in form (its
// options read from a VM options file). The child also gets `passed`
// (duplicated onto its number by the spawn's own file actions, never by
// clearing close-on-exec here, so no process another thread starts
// meanwhile inherits it). Otherwise as runAndReadStdOut.
ExecResult runShowing(int shownCount, const char* const* shown, int count,
                      const char* const* arguments, size_t bufferSize,
                      PassedDescriptor passed = PassedDescriptor());

// Logs "Executing command: %s" with the quoted command line and runs
// `arguments` (arguments[0] is the program path; no shell, no PATH search),
// with standard input and standard error shared with this process and
// standard output read through a pipe. The child gets the signal settings a
// child of popen would get (the calling thread's mask; ignored signals stay
// ignored, handled ones are reset by exec), except that SIGCHLD is always at
// its default. At most `bufferSize - 1` bytes of the output are logged
// (one line "Process output: %s" per line of it); the rest is read and
// dropped so that the child never blocks on a full pipe. Waits for the child to end. A program that
// cannot be started is logged at ERROR ("Unable to start %s: %s") and gets
// the shell's code. Never ends the process itself.
ExecResult runAndReadStdOut(int count, const char* const* arguments, size_t bufferSize);

// When `result` has a non-zero code: logs ERROR "Process finished with exit
// code %d" and ends the process with that code (not 3), through end_process.
// Returns otherwise.
void exitOnFailure(const ExecResult& result);

// How the child's output marks the end of a line: LF alone (POSIX: a CR
// before it is part of the line and logged), or CR LF as Windows programs
// write it (the CR is not logged).
enum class LineEnd { kLf, kCrLf };

// For the platform twins (exec_nix.cpp, exec_win.cpp).
//
// Reads `pipe` to its end: the first `size` bytes into `buffer`, the rest
// read and dropped, so that the child never blocks on a full pipe. Returns
// the number of bytes kept.
size_t readChildOutput(NativeHandle pipe, char* buffer, size_t size);
// Logs the kept output, one line "Process output: %s" per line of it (lines
// end as `lineEnd` says), a NUL after the last byte or in place of the last
// byte when the buffer is full: each line then carries the agent's prefix,
// and a child that prints something looking like one of the agent's lines
// cannot pass it off as one. Nothing for `kept` 0.
void logChildOutput(char* buffer, size_t kept, size_t size, LineEnd lineEnd);
// Each twin's: reads at most `room` bytes of `pipe` into `target`; the
// number read, 0 at the end of the output or on a failure.
size_t readFromPipe(NativeHandle pipe, char* target, size_t room);
