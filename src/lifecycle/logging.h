#pragma once

#include "lifecycle/agent_state.h"

#define LOG_FATAL(...) log_write(kLevelFatal, "FATAL", __VA_ARGS__)
#define LOG_ERROR(...) log_write(kLevelError, "ERROR", __VA_ARGS__)
#define LOG_DEBUG(...) log_write(kLevelDebug, "DEBUG", __VA_ARGS__)

constexpr const char kAdviceLine[] =
    "If this error persists, turn off Kestorin native agent and use -javaagent:kestorin.jar "
    "instead.\n";
constexpr int kFatalExitStatus = 3;

// Writes "Kestorin-JVMTI [<label>] <message>\n" to standard error when
// `level` is within its threshold, then to the log file when one is open
// (whatever the level). Each destination is flushed after the line. Takes no
// lock; safe from any thread.
void log_write(int level, const char* label, const char* format, ...) KESTORIN_PRINTF(3, 4);

// Sets the highest level that reaches standard error (default 1).
void log_stderr(int level);

// Logs "Native agent is logging to file: <path>" (to standard error alone:
// the file is not open yet), then makes the file `name` in the folder open
// as `folder` the log file, a new private file (createPrivateFileAnew: the
// old name removed, whatever it was, then created 0600). `path` names that
// file in messages. Returns false, after the ERROR line "Unable to start
// logging to file <path>", when it cannot be made (a directory at the name,
// a folder that cannot be written): logging goes on to standard error, and
// the log file in use, if any, stays in use. A log file in use is replaced
// as stop_file_logging leaves it.
bool start_file_logging_in(NativeHandle folder, const char* name, const char* path);

// Ends logging to the log file, if one is in use. Other threads may still be
// writing a line to it, so the stream is flushed and kept open, never closed:
// it lives until the process ends.
void stop_file_logging();

// Ends the process with exit status 3. A non-zero `advice` first prints an
// empty line and the advice line on standard error (never to the log file).
// The caller has already logged the reason at FATAL. Ends through
// end_process.
[[noreturn]] void fatal_error_kill(int advice);

// Ends the process with `status` once standard output, standard error and
// the log file are flushed. On the thread running the load sequence, while
// it runs, through exit: the JVM has started no other thread yet, so nothing
// can race atexit handlers and static destructors, and whoever embeds the
// JVM sees a process end like any other. Anywhere else through _exit: the
// JVM's other threads go on running, and would use what atexit handlers and
// static destructors tear down under them.
[[noreturn]] void end_process(int status);

// Stops file logging and puts standard error's threshold back to its
// default; for tests.
void resetLoggingForTest();

// Marks the calling thread as the one running the load sequence, for the
// lifetime of the object; end_process uses exit there.
class LoadSequenceThread {
 public:
  LoadSequenceThread();
  ~LoadSequenceThread();
  LoadSequenceThread(const LoadSequenceThread&) = delete;
  LoadSequenceThread& operator=(const LoadSequenceThread&) = delete;
};
