#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// One child process: what to run, in which environment, where its output goes.
struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::vector<std::string> env;   // the whole environment, "NAME=value" each
  std::string stdoutPath;
  std::string stderrPath;
  std::string workingDir;  // empty: the caller's
  // A safety net against a hung JVM, not a performance bound.
  std::chrono::seconds timeout{300};
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;
  bool exited = false;  // false: ended by a signal (or never started)
  int exitStatus = -1;
  int signal = 0;
  std::string error;  // why it did not start

  // "exit status 3", "killed by signal 11", "timed out", ...
  std::string describe() const;
};

// Runs the process to its end with standard input from /dev/null. On timeout
// the whole process group is killed.
ProcessResult runProcess(const ProcessSpec& spec);

}  // namespace e2e
