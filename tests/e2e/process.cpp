/*
 * Starts a child with posix_spawn, then polls it until it ends or its deadline passes. The raw
 * wait status is decoded into the ProcessResult in one place, after the loop, for normal ends and
 * timeouts alike.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {

std::string ProcessResult::describe() const {
  // The order matters: a child killed on timeout also has a signal recorded, so timedOut is tested
  // before it.
  if (!started) return "not started: " + error;
  if (timedOut) return "timed out";
  if (exited) return "exit status " + std::to_string(exitStatus);
  return "killed by signal " + std::to_string(signal);
}

namespace {

// The pointers borrow from `texts`, which must outlive the result unchanged; the null at the end
// is the terminator posix_spawn needs.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

void record(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult runProcess(const ProcessSpec& spec) {
  ProcessResult result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spec.stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spec.stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so relative output paths are opened from the caller's
  // folder, before this change of folder.
  if (!spec.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a timeout takes down everything it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what lets kill(-pid) below reach the
  // group.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv = pointers(spec.argv);
  std::vector<char*> envp = pointers(spec.env);
  pid_t pid = 0;
  int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself and need not set errno.
  if (error != 0) {
    result.error = spec.argv[0] + ": " + strerror(error);
    return result;
  }
  result.started = true;

  auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  int status = 0;
  for (;;) {
    // With WNOHANG, 0 means still running, so the loop goes on to check the deadline and sleep.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.error = std::string("waitpid: ") + strerror(errno);
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      // Reaps the killed child so no zombie stays, and fills `status` for record(), typically
      // giving signal 9.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  record(result, status);
  return result;
}

}  // namespace e2e
