#include "bootstrap/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lifecycle/logging.h"
#include "support/test_support.h"

namespace {

constexpr const char kShell[] = "/bin/sh";

// Routes the agent's log lines into a file for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() { start_file_logging((dir_ / "log").c_str()); }
  ~LogCapture() { stop_file_logging(); }
  std::string text() const { return readFile(dir_ / "log"); }

 private:
  TempDir dir_;
};

// What a real POSIX shell makes of `line`: the words it hands to a program,
// read back from `printf '%s\0'`.
std::vector<std::string> shellWords(const std::string& line) {
  std::string command = std::string("sh -c 'printf \"%s\\0\" \"$@\"' x ") + line;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i < output.size(); i++) {
    if (output[i] == '\0') {
      words.push_back(output.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

std::string quoted(const char* argument) {
  char* text = quoteForShell(argument);
  std::string result(text);
  free(text);
  return result;
}

const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "line\nend",
    "carriage\rreturn",
    "'",
    "''",
    "it's",
    "\"double\"",
    "mixed '\"' quotes",
    "$HOME",
    "${PATH}",
    "`id`",
    "$(id)",
    "back\\slash\\",
    "semi;colon",
    "pipe|and&amp",
    "redirect>out<in",
    "*",
    "?",
    "[a-z]",
    "~",
    "#comment",
    "-Dkey=a b'c\"d$e`f;g",
    "(sub) {brace}",
    "\\'\\\"",
    "!history",
    "%s%n",
};

TEST(ShellQuoting, EveryArgumentSurvivesARealShellByteForByte) {
  for (const std::string& argument : kAwkwardArguments) {
    std::vector<std::string> words = shellWords(quoted(argument.c_str()));
    ASSERT_EQ(words.size(), 1u) << "[" << argument << "]";
    EXPECT_EQ(words[0], argument);
  }
}

TEST(ShellQuoting, JoinedLineGivesBackTheWholeArgumentList) {
  std::vector<const char*> arguments;
  for (const std::string& argument : kAwkwardArguments) arguments.push_back(argument.c_str());
  char* line = joinForShell(static_cast<int>(arguments.size()), arguments.data());
  std::string text(line);
  free(line);
  EXPECT_EQ(text.back(), ' ');
  EXPECT_EQ(shellWords(text), kAwkwardArguments);
}

TEST(ShellQuoting, JoinShapes) {
  const char* one[] = {"a b"};
  const char* two[] = {"x", ""};
  struct Case {
    int count;
    const char* const* arguments;
    const char* expected;
  };
  const Case cases[] = {
      {0, nullptr, ""},
      {-1, nullptr, ""},
      {1, one, "'a b' "},
      {2, two, "'x' '' "},
  };
  for (const Case& c : cases) {
    char* line = joinForShell(c.count, c.arguments);
    EXPECT_STREQ(line, c.expected) << c.count;
    free(line);
  }
}

class RunTest : public ::testing::Test {
 protected:
  ExecResult runScript(const std::string& script, size_t bufferSize = kExecOutputBufferSize,
                       std::vector<std::string> extra = {}) {
    std::vector<const char*> argv = {kShell, "-c", script.c_str(), "x"};
    for (const std::string& argument : extra) argv.push_back(argument.c_str());
    return runAndReadStdOut(static_cast<int>(argv.size()), argv.data(), bufferSize);
  }
  TempDir dir_;
};

TEST_F(RunTest, ArgumentsReachTheProgramExactlyWithoutAShell) {
  std::string out = dir_ / "args";
  LogCapture log;
  ExecResult result = runScript("printf '%s\\0' \"$@\" > \"$1\"", kExecOutputBufferSize, [&] {
    std::vector<std::string> all = {out};
    all.insert(all.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    return all;
  }());
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);
  std::string written = readFile(out);
  std::string expected = out + '\0';
  for (const std::string& argument : kAwkwardArguments) expected += argument + '\0';
  EXPECT_EQ(written, expected);
  // The logged command can be pasted into a shell.
  std::string text = log.text();
  size_t at = text.find("Executing command: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find("'$HOME'"), std::string::npos);
}

TEST_F(RunTest, OutputIsLoggedUpToOneByteLessThanTheBuffer) {
  struct Case {
    const char* script;
    size_t bufferSize;
    const char* expectedOutput;  // null: no output line
  };
  const Case cases[] = {
      {"printf hello", 4096, "hello"},  {"printf 'two\\nlines\\n'", 4096, "two\nlines\n"},
      {"true", 4096, nullptr},          {"printf abcdefgh", 4, "abc"},
      {"printf abc", 4, "abc"},         {"printf 'ab%%s'", 16, "ab%s"},
      {"printf something", 0, nullptr},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ExecResult result = runScript(c.script, c.bufferSize);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0) << c.script;
    std::string text = log.text();
    size_t at = text.find("Process output:\n");
    if (c.expectedOutput == nullptr) {
      EXPECT_EQ(at, std::string::npos) << c.script;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << c.script;
    std::string shown = text.substr(at + strlen("Process output:\n"));
    EXPECT_EQ(shown, std::string(c.expectedOutput) + "\n") << c.script;
  }
}

TEST_F(RunTest, OutputFarBeyondTheBufferNeitherBlocksNorFailsTheChild) {
  LogCapture log;
  // 1 MiB is many times what a pipe holds: the child would block for good
  // if the rest were not read, and die of SIGPIPE if the pipe were closed.
  ExecResult result = runScript("head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2", 4096);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);
  std::string text = log.text();
  size_t at = text.find("Process output:\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + strlen("Process output:\n")), std::string(4095, 'x') + "\n");
}

TEST_F(RunTest, ExitCodes) {
  struct Case {
    const char* script;
    int exitCode;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 2", 2},
      {"exit 255", 255},
      // A signal gives the raw wait status, which is never 0.
      {"kill -KILL $$", SIGKILL},
  };
  for (const Case& c : cases) {
    ExecResult result = runScript(c.script);
    EXPECT_TRUE(result.started) << c.script;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.script;
  }
}

// A JVM started with SIGCHLD ignored (or SA_NOCLDWAIT) still learns how its
// child ended, and keeps its own disposition afterwards.
TEST_F(RunTest, ExitCodesSurviveAnInheritedChildSignalSetting) {
  struct Setting {
    const char* what;
    void (*handler)(int);
    int flags;
  };
  const Setting settings[] = {{"SIGCHLD ignored", SIG_IGN, 0},
                              {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.what);
    struct sigaction wanted {};
    wanted.sa_handler = setting.handler;
    wanted.sa_flags = setting.flags;
    sigemptyset(&wanted.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGCHLD, &wanted, &before), 0);
    ExecResult success = runScript("exit 0");
    ExecResult failure = runScript("exit 2");
    struct sigaction after {};
    sigaction(SIGCHLD, &before, &after);
    EXPECT_EQ(success.exitCode, 0);
    EXPECT_EQ(failure.exitCode, 2);
    EXPECT_EQ(after.sa_handler, setting.handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, setting.flags);
  }
}

TEST_F(RunTest, AProgramThatCannotStartIsReportedAndNotFatal) {
  EXPECT_FALSE(runAndReadStdOut(0, nullptr, 64).started);
  if (!spawnReportsUnexecutablePrograms()) {
    GTEST_SKIP() << "posix_spawn here reports an unexecutable program as exit status 127 "
                    "(qemu-user runs the spawn as a plain fork)";
  }
  std::string missing = dir_ / "no-such-program";
  const char* argv[] = {missing.c_str(), "arg"};
  LogCapture log;
  ExecResult result = runAndReadStdOut(2, argv, 64);
  EXPECT_FALSE(result.started);
  EXPECT_NE(log.text().find("Executing command: '" + missing + "' 'arg' "), std::string::npos);
  execAndReadStdOut2(2, argv, 64);  // returns
}

TEST(ExecAndReadStdOut2, FailedCommandEndsTheProcessWithItsCode) {
  const char* argv[] = {kShell, "-c", "echo partial; exit 2"};
  EXPECT_EXIT(execAndReadStdOut2(3, argv, kExecOutputBufferSize), ::testing::ExitedWithCode(2),
              "Process finished with exit code 2");
}

TEST(ExecAndReadStdOut2, SuccessfulCommandReturns) {
  const char* argv[] = {kShell, "-c", "exit 0"};
  execAndReadStdOut2(3, argv, kExecOutputBufferSize);
  SUCCEED();
}

}  // namespace
