#include "bootstrap/exec.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/reference_readers.h"
#include "support/test_support.h"

namespace {

constexpr const char kShell[] = "/bin/sh";

// The standard output of `command`, run by popen (through the shell).
std::string popenOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// What a POSIX.1-2024 shell makes of `line`: the words it hands to a
// program, read back from `printf '%s\0'`. bash in its POSIX mode: Debian
// 12's dash predates that edition's $'...', which quotes control characters.
// `locale`, when given, is bash's LC_ALL.
std::vector<std::string> shellWords(const std::string& line, const std::string& locale = "") {
  TempDir dir;
  writeFile(dir / "script", "printf '%s\\0' " + line + "\n");
  std::string environment = locale.empty() ? "" : "LC_ALL=" + locale + " ";
  return referenceSplit(popenOutput(environment + "bash --posix '" + (dir / "script") + "'"));
}

// The child's output as the log shows it: the text of every "Process
// output: " line, the lines joined by line ends (the output's own last line
// end is not shown).
std::string shownOutput(const std::string& logText) {
  static const std::string kMarker = "Kestorin-JVMTI [DEBUG] Process output: ";
  std::string shown;
  bool any = false;
  for (const std::string& line : linesOf(logText)) {
    if (line.rfind(kMarker, 0) != 0) continue;
    if (any) shown += '\n';
    shown += line.substr(kMarker.size());
    any = true;
  }
  return shown;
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
  arguments.reserve(kAwkwardArguments.size());
  for (const std::string& argument : kAwkwardArguments) arguments.push_back(argument.c_str());
  char* line = joinForShell(static_cast<int>(arguments.size()), arguments.data());
  std::string text(line);
  free(line);
  EXPECT_EQ(text.back(), ' ');
  EXPECT_EQ(shellWords(text), kAwkwardArguments);
}

// bash reads a line by the locale's characters, inside quotes too. In
// these, a byte of 0x80 or more begins a character whose second byte may be
// a backslash (0xa1 0x5c is one character in BIG5, GBK and GB18030, 0x81
// 0x5c in Shift JIS), and in GB18030 a lead byte and a digit begin one of
// four bytes: such a character must not take in the backslash of an escape
// or the quote that ends a word. Every such byte is followed by a
// backslash, a quote, a digit and more, in a word with a control character
// and in one without, and it ends words, alone and with a digit.
TEST(ShellQuoting, WordsSurviveMultibyteLocalesByteForByte) {
  struct Locale {
    const char* name;
    const char* charmap;  // what `locale charmap` says when it is there
    const char* make;     // how to make it
  };
  const Locale locales[] = {
      {"zh_TW.BIG5", "BIG5", "localedef -i zh_TW -f BIG5 zh_TW.BIG5"},
      {"zh_CN.GB18030", "GB18030", "localedef -i zh_CN -f GB18030 zh_CN.GB18030"},
      {"zh_CN.GBK", "GBK", "localedef -i zh_CN -f GBK zh_CN.GBK"},
      {"ja_JP.SJIS", "SHIFT_JIS", "localedef -i ja_JP -f SHIFT_JIS ja_JP.SJIS"},
  };
  std::vector<std::string> words;
  for (int byte = 0x80; byte <= 0xff; byte++) {
    const std::string lead(1, static_cast<char>(byte));
    for (const char* tail : {"\\", "'", "\\\\;id", "';id;'", "0';id;'", "0\x81'"}) {
      words.push_back(lead + tail + "\x01");
      words.push_back(lead + tail);
    }
    for (const char* end : {"", "0", "0 x", "0\x81"}) {
      words.push_back("x" + lead + end);
      words.push_back("\n" + lead + end);
    }
  }
  std::vector<const char*> arguments;
  arguments.reserve(words.size());
  for (const std::string& word : words) arguments.push_back(word.c_str());
  char* line = joinForShell(static_cast<int>(arguments.size()), arguments.data());
  const std::string text(line);
  free(line);
  int tried = 0;
  for (const Locale& locale : locales) {
    std::string charmap = popenOutput(std::string("LC_ALL=") + locale.name + " locale charmap");
    if (charmap != std::string(locale.charmap) + "\n") {
      printf("[  SKIPPED ] locale %s is missing (make it: %s)\n", locale.name, locale.make);
      continue;
    }
    tried++;
    EXPECT_EQ(shellWords(text, locale.name), words) << locale.name;
  }
  if (tried == 0) GTEST_SKIP() << "none of the multibyte locales is there";
}

TEST(ShellQuoting, JoinShapes) {
  const char* one[] = {"a b"};
  const char* two[] = {"x", ""};
  // A word with a control character is written as $'...': the log escapes
  // control characters, so the line must hold none to stay runnable.
  const char* controls[] = {"a\nb\r\t\x01\x7f \\ ' \"$x\""};
  // Bytes of 0x80 or more are octal escapes too: the line is ASCII alone.
  const char* high[] = {"\xa1\\'\xe9", "\xa1\\'\xe9\n"};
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
      {1, controls, "$'a\\012b\\015\\011\\001\\177 \\\\ \\' \"$x\"' "},
      {2, high, "$'\\241\\\\\\'\\351' $'\\241\\\\\\'\\351\\012' "},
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
                       const std::vector<std::string>& extra = {}) {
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
    if (c.expectedOutput == nullptr) {
      EXPECT_EQ(text.find("Process output:"), std::string::npos) << c.script;
      continue;
    }
    std::string expected = c.expectedOutput;
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(shownOutput(text), expected) << c.script;
  }
}

TEST_F(RunTest, OutputFarBeyondTheBufferNeitherBlocksNorFailsTheChild) {
  LogCapture log;
  // 1 MiB is many times what a pipe holds: the child would block for good
  // if the rest were not read, and die of SIGPIPE if the pipe were closed.
  ExecResult result = runScript("head -c 1048576 /dev/zero | tr '\\0' x; echo done >&2", 4096);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(shownOutput(log.text()), std::string(4095, 'x'));
}

// Each line of the child's output is a log line of its own, with the
// agent's prefix, and its control characters are escaped: a child that
// prints a line of the agent's form, or moves the cursor back over one,
// cannot make it look like a line the agent wrote.
TEST_F(RunTest, ChildOutputCannotForgeALogLine) {
  LogCapture log;
  ExecResult result =
      runScript("printf 'Kestorin-JVMTI [FATAL] forged\\r\\nsecond\\033[2K\\n\\nlast'", 4096);
  EXPECT_EQ(result.exitCode, 0);
  const std::string prefix = "Kestorin-JVMTI [DEBUG] Process output: ";
  std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{prefix + "Kestorin-JVMTI [FATAL] forged\\r",
                                      prefix + "second\\x1b[2K", prefix, prefix + "last"}));
}

// The kept output as each platform's lines end: a CR before a line end is
// the line's own under kLf (logged, escaped) and part of the line end under
// kCrLf; a CR elsewhere, an empty line and a buffer filled to its last byte
// (which the NUL takes) are the same under both.
TEST(LogChildOutputTest, LinesAsEachLineEndRuleReadsThem) {
  struct Case {
    std::string kept;
    size_t size;
    LineEnd lineEnd;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"a\r\nb\n", 64, LineEnd::kLf, {"a\\r", "b"}},
      {"a\r\nb\n", 64, LineEnd::kCrLf, {"a", "b"}},
      {"\r\n\r\nlast\r", 64, LineEnd::kCrLf, {"", "", "last\\r"}},
      {"a\rb\n\n", 64, LineEnd::kCrLf, {"a\\rb", ""}},
      {"\r\n", 64, LineEnd::kLf, {"\\r"}},
      {"abc", 3, LineEnd::kLf, {"ab"}},
      {"ab\r", 3, LineEnd::kCrLf, {"ab"}},
      {"a\r\n", 3, LineEnd::kCrLf, {"a\\r"}},
      {"", 8, LineEnd::kCrLf, {}},
  };
  const std::string marker = "Kestorin-JVMTI [DEBUG] Process output: ";
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size);
    memcpy(buffer.data(), c.kept.data(), c.kept.size());
    LogCapture log;
    logChildOutput(buffer.data(), c.kept.size(), c.size, c.lineEnd);
    std::vector<std::string> shown;
    for (const std::string& line : log.lines()) {
      if (line.rfind(marker, 0) == 0) shown.push_back(line.substr(marker.size()));
    }
    EXPECT_EQ(shown, c.shown) << "case " << (&c - cases);
  }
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

void handleNothing(int) {}

// A signal's bit in the masks of /proc/<pid>/status.
uint64_t bitOf(int signal) {
  return uint64_t{1} << (signal - 1);
}

// Ignored and blocked signals of a process, as its /proc/self/status gives
// them.
struct SignalView {
  uint64_t ignored = ~uint64_t{0};
  uint64_t blocked = ~uint64_t{0};
};

SignalView signalViewOf(const std::string& status) {
  SignalView view;
  for (const std::string& line : linesOf(status)) {
    if (line.rfind("SigIgn:", 0) == 0) view.ignored = strtoull(line.c_str() + 7, nullptr, 16);
    if (line.rfind("SigBlk:", 0) == 0) view.blocked = strtoull(line.c_str() + 7, nullptr, 16);
  }
  return view;
}

// What a child the agent starts sees.
SignalView agentChildView() {
  LogCapture log;
  const char* argv[] = {"/bin/cat", "/proc/self/status"};
  ExecResult result = runAndReadStdOut(2, argv, kExecOutputBufferSize);
  EXPECT_EQ(result.exitCode, 0);
  // The log shows the tabs of the status file escaped.
  std::string shown = shownOutput(log.text());
  for (size_t at = shown.find("\\t"); at != std::string::npos; at = shown.find("\\t", at)) {
    shown.replace(at, 2, " ");
  }
  return signalViewOf(shown);
}

// What a child popen starts sees: the shell replaced by the program.
SignalView popenChildView() {
  return signalViewOf(popenOutput("exec /bin/cat /proc/self/status"));
}

// The child gets what a child of popen would get: ignored signals stay
// ignored (SIGHUP under nohup, SIGINT and SIGQUIT for a background job, so
// that a hang-up or Ctrl-C the JVM is shielded from does not kill the
// bootstrap run alone), handlers are reset by exec, the calling thread's
// mask goes with it. SIGCHLD alone is set back to the default.
TEST_F(RunTest, ChildInheritsTheSignalSettingsPopenWouldGiveIt) {
  enum class How { kIgnored, kHandled, kBlocked };
  struct Setting {
    const char* what;
    int signal;
    How how;
    bool ignoredInChild;
    bool blockedInChild;
  };
  const Setting settings[] = {
      {"SIGHUP ignored, as under nohup", SIGHUP, How::kIgnored, true, false},
      {"SIGINT ignored, as for a background job", SIGINT, How::kIgnored, true, false},
      {"SIGQUIT ignored, as for a background job", SIGQUIT, How::kIgnored, true, false},
      {"SIGPIPE handled, as the JVM handles it", SIGPIPE, How::kHandled, false, false},
      {"SIGUSR2 blocked on the calling thread", SIGUSR2, How::kBlocked, false, true},
      // Where popen's child would have it ignored too.
      {"SIGCHLD ignored", SIGCHLD, How::kIgnored, false, false},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.what);
    struct sigaction wanted {};
    wanted.sa_handler = setting.how == How::kIgnored ? SIG_IGN : &handleNothing;
    sigemptyset(&wanted.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(setting.signal, &wanted, &before), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (setting.how == How::kBlocked) sigaddset(&blocked, setting.signal);
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);

    SignalView child = agentChildView();
    SignalView popenChild = popenChildView();

    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(setting.signal, &before, nullptr);
    uint64_t bit = bitOf(setting.signal);
    EXPECT_EQ((child.ignored & bit) != 0, setting.ignoredInChild);
    EXPECT_EQ((child.blocked & bit) != 0, setting.blockedInChild);
    uint64_t exceptChildSignal = ~bitOf(SIGCHLD);
    EXPECT_EQ(child.ignored & exceptChildSignal, popenChild.ignored & exceptChildSignal);
    EXPECT_EQ(child.blocked, popenChild.blocked);
  }
}

// A program that cannot be executed gets the code a POSIX shell gives it:
// 127 when the path leads nowhere, 126 when the file cannot be executed.
TEST_F(RunTest, ProgramsThatCannotBeExecutedGetTheShellsCodes) {
  ExecResult nothing = runAndReadStdOut(0, nullptr, 64);
  EXPECT_FALSE(nothing.started);
  EXPECT_EQ(nothing.exitCode, 0) << "nothing to run succeeds, as the shell's empty command";

  writeFile(dir_ / "not-executable", "#!/bin/sh\nexit 0\n");
  chmod((dir_ / "not-executable").c_str(), 0644);
  writeFile(dir_ / "not-a-program", "neither a script nor an executable\n");
  chmod((dir_ / "not-a-program").c_str(), 0755);
  makeDirs(dir_ / "a-folder");
  struct Case {
    std::string program;
    int exitCode;
    const char* reason;
  };
  const Case cases[] = {
      {dir_ / "no-such-program", 127, "No such file or directory"},
      {dir_ / "not-executable/below-a-file", 127, "Not a directory"},
      {dir_ / "not-executable", 126, "Permission denied"},
      {dir_ / "a-folder", 126, "Permission denied"},
      {dir_ / "not-a-program", 126, "Exec format error"},
  };
  bool reported = spawnReportsUnexecutablePrograms();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const char* argv[] = {c.program.c_str(), "arg"};
    LogCapture log;
    ExecResult result = runAndReadStdOut(2, argv, 64);
    std::string text = log.text();
    EXPECT_NE(text.find("Executing command: '" + c.program + "' 'arg' "), std::string::npos);
    if (reported) {
      EXPECT_FALSE(result.started);
      EXPECT_EQ(result.exitCode, c.exitCode);
      EXPECT_NE(text.find("[ERROR] Unable to start " + c.program + ": " + c.reason + "\n"),
                std::string::npos)
          << text;
    } else {
      // qemu-user runs the spawn as a plain fork: every failed exec shows as
      // the child's exit status 127.
      EXPECT_EQ(result.exitCode, 127);
    }
  }
}

// A command that succeeds returns to the caller, which a failed one never
// does, and leaves no ERROR line: only the command and its output are
// logged.
TEST(ExitOnFailure, SuccessfulCommandReturnsQuietly) {
  const char* argv[] = {kShell, "-c", "echo done"};
  LogCapture log;
  testing::internal::CaptureStderr();
  exitOnFailure(runAndReadStdOut(3, argv, kExecOutputBufferSize));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "Kestorin-JVMTI [DEBUG] Executing command: '/bin/sh' '-c' 'echo done' ",
                "Kestorin-JVMTI [DEBUG] Process output: done"}));
}

}  // namespace
