#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bootstrap/exec.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/files.h"
#include "lifecycle/logging.h"

#ifdef __APPLE__
// The C library declares environ on Linux; macOS shared libraries reach it
// through the runtime.
#include <crt_externs.h>
#define environ (*_NSGetEnviron())
#endif

namespace {

constexpr int kNoExitCode = -1;

// posix_spawn file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsError_ = posix_spawn_file_actions_init(&actions_);
    attributesError_ = posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    if (actionsError_ == 0) posix_spawn_file_actions_destroy(&actions_);
    if (attributesError_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard output goes to `outputFd`. Signals are left as popen leaves
  // them: the child starts with the calling thread's mask, exec resets the
  // JVM's handlers to the default, and whatever whoever started the JVM left
  // ignored stays ignored (SIGHUP under nohup, SIGINT and SIGQUIT for a
  // background job), so a hang-up or Ctrl-C the JVM is shielded from cannot
  // kill the bootstrap run alone. During Agent_OnLoad the start-up thread
  // still has the mask the JVM was started with: HotSpot sets its own masks
  // on the thread only when it attaches it, after the agents have loaded,
  // and a child JVM sets its own masks in turn. SIGCHLD alone is reset to
  // the default: a child that inherits it ignored cannot learn how its own
  // children end (see ChildStatusKept). Returns 0, or the error number of
  // the step that failed. `passed` goes to the child after its standard
  // output, at a number other than its own: posix_spawn_file_actions_adddup2
  // with both numbers equal clears close-on-exec only on newer C libraries
  // (glibc 2.29, recent musl), and is a no-op that leaves it set on older
  // ones, whereas a dup2 onto another number always gives a descriptor
  // without it. Whatever the child inherited at that number goes first.
  int prepare(int outputFd, PassedDescriptor passed) {
    if (actionsError_ != 0) return actionsError_;
    if (attributesError_ != 0) return attributesError_;
    int error = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
    if (error != 0) return error;
    if (passed.fd >= 0) {
      if (passed.childFd == passed.fd || passed.childFd <= STDERR_FILENO) return EINVAL;
      error = posix_spawn_file_actions_adddup2(&actions_, passed.fd, passed.childFd);
      if (error != 0) return error;
    }
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    error = posix_spawnattr_setsigdefault(&attributes_, &childSignal);
    return error != 0 ? error : posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int actionsError_;
  int attributesError_;
};

// A pipe whose both ends are close-on-exec.
bool closeOnExecPipe(int ends[2]) {
#ifdef __APPLE__
  // macOS has no pipe2. The flags follow right after: the load sequence
  // runs before any other thread could start a process in between.
  if (pipe(ends) != 0) return false;
  if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0) {
    return true;
  }
  int saved = errno;
  close(ends[0]);
  close(ends[1]);
  errno = saved;
  return false;
#else
  return pipe2(ends, O_CLOEXEC) == 0;
#endif
}

// Keeps the child's exit status to be had while it runs. Whoever started the
// JVM may have left SIGCHLD ignored (or SA_NOCLDWAIT set), and the process
// inherits that: the kernel then reaps children itself, waitpid finds no
// status, and a child that succeeded would read as a failed one and end the
// JVM. The default disposition is restored for the length of the run only;
// the load sequence runs before any other thread exists, so no one else sees
// the change.
class ChildStatusKept {
 public:
  ChildStatusKept() {
    struct sigaction current;
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
    bool reaped = current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
    if (!reaped) return;
    struct sigaction plain;
    memset(&plain, 0, sizeof(plain));
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    if (sigaction(SIGCHLD, &plain, &saved_) == 0) restore_ = true;
  }
  ~ChildStatusKept() {
    if (restore_) sigaction(SIGCHLD, &saved_, nullptr);
  }
  ChildStatusKept(const ChildStatusKept&) = delete;
  ChildStatusKept& operator=(const ChildStatusKept&) = delete;

 private:
  struct sigaction saved_;
  bool restore_ = false;
};

// Exit code of child `pid`: its exit status when it ended normally, the raw
// wait status when a signal ended it, -1 when no status can be had.
int waitForExit(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return kNoExitCode;
  return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

// Logs why `program` could not be started, and gives it the code a POSIX
// shell would: not found when the path leads nowhere, cannot execute for any
// other reason. Where the system spawns through a plain fork (qemu-user
// does), a failed exec shows only as the child's exit status 127 instead.
ExecResult notStarted(const char* program, int error) {
  LOG_ERROR("Unable to start %s: %s", program, strerror(error));
  return ExecResult{false,
                    error == ENOENT || error == ENOTDIR ? kExitNotFound : kExitNotExecutable};
}

}  // namespace

size_t readFromPipe(NativeHandle pipe, char* target, size_t room) {
  for (;;) {
    ssize_t n = read(pipe, target, room);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0 ? 0 : static_cast<size_t>(n);
  }
}

ExecResult runShowing(int shownCount, const char* const* shown, int count,
                      const char* const* arguments, size_t bufferSize, PassedDescriptor passed) {
  HeapPtr<char> line(joinForShell(shownCount, shown));
  LOG_DEBUG("Executing command: %s", line.get());
  // Nothing to run succeeds, as the shell's empty command does.
  if (count <= 0) return ExecResult{false, 0};

  // posix_spawn wants a null-terminated, non-const vector.
  HeapPtr<char*> argvOwner(
      static_cast<char**>(kvqa_malloc(sizeof(char*) * (static_cast<size_t>(count) + 1))));
  char** argv = argvOwner.get();
  for (int i = 0; i < count; i++) argv[i] = const_cast<char*>(arguments[i]);
  argv[count] = nullptr;

  // Both ends close-on-exec: the child gets the write end only as its
  // standard output (dup2 clears the flag there), and no other process
  // started meanwhile inherits either end and holds the pipe open.
  int ends[2];
  if (!closeOnExecPipe(ends)) return notStarted(arguments[0], errno);
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);

  SpawnSetup setup;
  int error = setup.prepare(writeEnd.get(), passed);
  if (error != 0) return notStarted(arguments[0], error);
  ChildStatusKept statusKept;
  pid_t pid = 0;
  error = posix_spawn(&pid, argv[0], setup.actions(), setup.attributes(), argv, environ);
  // Our copy of the write end must go, or the read below never sees the end.
  writeEnd.reset();
  if (error != 0) return notStarted(arguments[0], error);

  HeapPtr<char> buffer(bufferSize == 0 ? nullptr : static_cast<char*>(kvqa_malloc(bufferSize)));
  size_t kept = readChildOutput(readEnd.get(), buffer.get(), bufferSize);
  readEnd.reset();
  int exitCode = waitForExit(pid);
  logChildOutput(buffer.get(), kept, bufferSize, LineEnd::kLf);
  return ExecResult{true, exitCode};
}
