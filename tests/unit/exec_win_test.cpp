#include "bootstrap/exec_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootstrap/exec.h"
#include "support/test_support.h"

// The child these tests start is this test program itself: when the
// variable kChildMode is set, a static initialiser does what it names and
// ends the process before GoogleTest's main runs.

namespace {

constexpr wchar_t kChildMode[] = L"KESTORIN_EXEC_TEST_CHILD";
constexpr size_t kLargeBuffer = 1 << 20;

std::string utf8(const wchar_t* wide, int units = -1) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, units, &text[0], bytes, nullptr, nullptr);
  if (units == -1 && !text.empty()) text.pop_back();
  return text;
}

std::wstring wide(const std::string& text) {
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring result(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &result[0], units);
  result.pop_back();
  return result;
}

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

// The C runtime's own reading of the command line, as a program's wmain
// would get it (msvcrt's __wgetmainargs; no wildcard expansion).
std::vector<std::string> runtimeArguments() {
  using GetMainArgs = int(__cdecl*)(int*, wchar_t***, wchar_t***, int, int*);
  HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  auto getMainArgs = runtime == nullptr ? nullptr
                                        : reinterpret_cast<GetMainArgs>(reinterpret_cast<void*>(
                                              GetProcAddress(runtime, "__wgetmainargs")));
  std::vector<std::string> arguments;
  if (getMainArgs == nullptr) return arguments;
  int count = 0;
  wchar_t** argv = nullptr;
  wchar_t** envp = nullptr;
  int newMode = 0;
  if (getMainArgs(&count, &argv, &envp, 0, &newMode) != 0) return arguments;
  for (int i = 0; i < count; i++) arguments.push_back(utf8(argv[i]));
  return arguments;
}

// The child's side. Modes: "argv" prints its raw command line and the C
// runtime's arguments, hex-encoded, one per line; "print" writes the bytes
// its first argument holds in hex; "exit" ends with the code its first
// argument holds in hex; "flood" writes 1 MiB; "handles" tells whether
// the handle numbered by its first argument is open on the file its second
// names (hex), and what its standard handles are.
int runChild(const std::string& mode) {
  std::vector<std::string> arguments = runtimeArguments();
  std::string first = arguments.size() > 1 ? arguments[1] : "";
  if (mode == "argv") {
    writeOut("cmdline " + hex(utf8(GetCommandLineW())) + "\n");
    for (const std::string& argument : arguments) writeOut("arg " + hex(argument) + "\n");
    return 0;
  }
  if (mode == "print") {
    writeOut(unhex(first));
    return 0;
  }
  if (mode == "exit") return static_cast<int>(std::stoul(first, nullptr, 16));
  if (mode == "flood") {
    std::string chunk(65536, 'x');
    for (int i = 0; i < 16; i++) writeOut(chunk);
    return 0;
  }
  if (mode == "handles") {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(first)));
    wchar_t path[MAX_PATH * 2];
    DWORD units = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    std::string expected = arguments.size() > 2 ? unhex(arguments[2]) : "";
    bool open = units > 0 && units < MAX_PATH * 2 && utf8(path).find(expected) != std::string::npos;
    writeOut(std::string(open ? "inherited" : "absent") + "\n");
    DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
    writeOut(std::string("stdout ") + (type == FILE_TYPE_PIPE ? "pipe" : "other") + "\n");
    return 0;
  }
  return 99;
}

[[maybe_unused]] const bool kRanAsChild = [] {
  wchar_t mode[32];
  DWORD units = GetEnvironmentVariableW(kChildMode, mode, 32);
  if (units == 0 || units >= 32) return false;
  ExitProcess(static_cast<UINT>(runChild(utf8(mode))));
  return true;
}();

// This test program's own path, the child every test starts.
std::string selfPath() {
  wchar_t path[32768];
  DWORD units = GetModuleFileNameW(nullptr, path, 32768);
  return utf8(path, static_cast<int>(units));
}

// Sets kChildMode for the lifetime of the object; children inherit it.
class ChildMode {
 public:
  explicit ChildMode(const char* mode) { SetEnvironmentVariableW(kChildMode, wide(mode).c_str()); }
  ~ChildMode() { SetEnvironmentVariableW(kChildMode, nullptr); }
  ChildMode(const ChildMode&) = delete;
  ChildMode& operator=(const ChildMode&) = delete;
};

// The text of every "Process output: " line.
std::vector<std::string> outputLines(const std::vector<std::string>& logLines) {
  static const std::string kMarker = "Kestorin-JVMTI [DEBUG] Process output: ";
  std::vector<std::string> lines;
  for (const std::string& line : logLines) {
    if (line.rfind(kMarker, 0) == 0) lines.push_back(line.substr(kMarker.size()));
  }
  return lines;
}

// What the child in `mode` makes of `arguments` (after the program path):
// its output lines, the run's result in `*result`.
std::vector<std::string> runChildWith(const char* mode, const std::vector<std::string>& arguments,
                                      ExecResult* result, std::vector<std::string>* log = nullptr,
                                      size_t bufferSize = kLargeBuffer) {
  std::string self = selfPath();
  std::vector<const char*> argv = {self.c_str()};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  ChildMode childMode(mode);
  LogCapture capture;
  *result = runAndReadStdOut(static_cast<int>(argv.size()), argv.data(), bufferSize);
  std::vector<std::string> lines = capture.lines();
  if (log != nullptr) *log = lines;
  return outputLines(lines);
}

// The JDK launcher's reading of a command line (libjli's cmdtoargs, which
// java.exe and javaw.exe apply to GetCommandLine): a reference written from
// its rules, checked against the launcher's own test vectors below. Quotes
// are counted, not toggled; a quote right after a quote that left the
// count even is a literal one; backslashes are literal except before a
// quote, where each pair is one backslash and an odd one escapes it.
std::vector<std::string> launcherSplit(const std::string& line) {
  std::vector<std::string> arguments;
  size_t at = 0;
  for (;;) {
    std::string argument;
    int quotes = 0;
    size_t slashes = 0;
    char previous = 0;
    bool blankSeen = false;
    bool more = false;
    for (; at < line.size(); at++) {
      char c = line[at];
      bool blank = c == ' ' || c == '\t';
      if (blankSeen && !blank) {
        more = true;
        break;
      }
      if (c == '\\') {
        slashes++;
      } else if (c == '"') {
        if (previous == '\\') {
          argument.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            argument += '"';
          } else {
            quotes++;
          }
        } else if (previous == '"' && quotes % 2 == 0) {
          quotes++;
          argument += '"';
        } else {
          quotes += quotes == 0 ? 1 : -1;
        }
        slashes = 0;
      } else {
        if (previous == '\\') argument.append(slashes, '\\');
        slashes = 0;
        if (blank && quotes % 2 == 0) {
          blankSeen = true;
        } else {
          argument += c;
        }
      }
      previous = c;
    }
    if (previous == '\\') argument.append(slashes, '\\');
    arguments.push_back(argument);
    if (!more) return arguments;
  }
}

TEST(LauncherSplitReference, ReadsTheLaunchersOwnTestVectors) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"abcd", {"abcd"}},
      {"\"a b c d\"", {"a b c d"}},
      {"a\"b c d\"e", {"ab c de"}},
      {"ab\\\"cd", {"ab\"cd"}},
      {"\"a b c d\\\\\"", {"a b c d\\"}},
      {"ab\\\\\\\"cd", {"ab\\\"cd"}},
      {"a\\\\\\c", {"a\\\\\\c"}},
      {"\"a b c\" d e", {"a b c", "d", "e"}},
      {"\"ab\\\"c\"  \"\\\\\"  d", {"ab\"c", "\\", "d"}},
      {"a\\\\\\c d\"e f\"g h", {"a\\\\\\c", "de fg", "h"}},
      {"a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
      {"\"a b c\"\"", {"a b c\""}},
      {"\"\"a b c\"\"", {"a", "b", "c"}},
      {"\"\"\"a b c\"\"\"", {"\"a b c\""}},
      {"\"\"\"\"a b c\"\"\"\"", {"\"a", "b", "c\""}},
      {"\"\"\"\"\"a b c\"\"\"\"\"", {"\"\"a b c\"\""}},
      {"\"C:\\TEST A\\\\\"", {"C:\\TEST A\\"}},
      {"\"\"C:\\TEST A\\\\\"\"", {"C:\\TEST", "A\\"}},
      {"X\\Y\\Z", {"X\\Y\\Z"}},
      {"\"\" x", {"", "x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcherSplit(c.line), c.arguments) << c.line;
  }
}

std::string quoted(const char* argument) {
  char* text = quoteForCommandLine(argument);
  std::string result(text);
  free(text);
  return result;
}

TEST(CommandLineQuoting, Shapes) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\Program Files\\Java\\bin\\java.exe", "\"C:\\Program Files\\Java\\bin\\java.exe\""},
      {"trailing\\", "\"trailing\\\\\""},
      {"trailing\\\\", "\"trailing\\\\\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\server\\share\\", "\"\\\\server\\share\\\\\""},
      {"*.jar", "\"*.jar\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.argument), c.quoted) << c.argument;
  const char* two[] = {"x", ""};
  char* line = joinForCommandLine(2, two);
  EXPECT_STREQ(line, "\"x\" \"\"");
  free(line);
  line = joinForCommandLine(0, nullptr);
  EXPECT_STREQ(line, "");
  free(line);
}

const std::vector<std::string> kAwkwardArguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "line\nend",
    "\"",
    "\"\"",
    "\"quoted\"",
    "mid\"quote",
    "back\\slash",
    "trailing\\",
    "trailing two\\\\",
    "\\\"",
    "\\\\\"\\\\",
    "\\",
    "\\\\server\\share\\",
    "C:\\Program Files\\Java\\",
    "-Dkey=\"value with blanks\"",
    "*",
    "*.jar",
    "lib\\?.jar",
    "@argfile",
    "%PATH%",
    "^&|<>()",
    "caf\xc3\xa9",
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe3\x83\x91\xe3\x82\xb9",
    "emoji \xf0\x9f\x98\x80",
    "-cp",
    "a.jar;b\\c.jar;C:\\d e\\",
};

// Every argument reaches the child as it was, by the C runtime's reading
// and by the JDK launcher's, and the command line it got is the one
// logged.
TEST(WindowsRun, ArgumentsRoundTripThroughCreateProcess) {
  ExecResult result;
  std::vector<std::string> log;
  std::vector<std::string> lines = runChildWith("argv", kAwkwardArguments, &result, &log);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines[0].rfind("cmdline ", 0), 0u);
  std::string commandLine = unhex(lines[0].substr(8));
  std::vector<std::string> runtime;
  for (size_t i = 1; i < lines.size(); i++) {
    ASSERT_EQ(lines[i].rfind("arg ", 0), 0u) << lines[i];
    runtime.push_back(unhex(lines[i].substr(4)));
  }
  std::string self = selfPath();
  std::vector<std::string> expected = {self};
  expected.insert(expected.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
  EXPECT_EQ(runtime, expected) << "the C runtime's reading";
  EXPECT_EQ(launcherSplit(commandLine), expected) << "the JDK launcher's reading";

  std::vector<const char*> argv;
  argv.reserve(expected.size());
  for (const std::string& argument : expected) argv.push_back(argument.c_str());
  char* joined = joinForCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(commandLine, joined);
  free(joined);
}

// "Executing command:" shows the exact command line the child gets.
TEST(WindowsRun, TheLoggedCommandIsTheCommandLine) {
  ExecResult result;
  std::vector<std::string> log;
  std::vector<std::string> lines =
      runChildWith("argv", {"a b", "", "c\\", "d\"e", "caf\xc3\xa9"}, &result, &log);
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "Kestorin-JVMTI [DEBUG] Executing command: " + unhex(lines[0].substr(8)));
  EXPECT_EQ(log[0], "Kestorin-JVMTI [DEBUG] Executing command: \"" + selfPath() +
                        "\" \"a b\" \"\" \"c\\\\\" \"d\\\"e\" \"caf\xc3\xa9\"");
}

TEST(WindowsRun, OutputIsLoggedLineByLineUpToOneByteLessThanTheBuffer) {
  struct Case {
    std::string output;
    size_t bufferSize;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"hello", 4096, {"hello"}},
      {"two\r\nlines\r\n", 4096, {"two", "lines"}},
      {"unix\nends\n", 4096, {"unix", "ends"}},
      {"", 4096, {}},
      {"abcdefgh", 4, {"abc"}},
      {"abc", 4, {"abc"}},
      {"ab%s", 16, {"ab%s"}},
      {"something", 0, {}},
      {"lone\rreturn\r\n\r\nlast", 4096, {"lone\\rreturn", "", "last"}},
      {"Kestorin-JVMTI [FATAL] forged\r\n", 4096, {"Kestorin-JVMTI [FATAL] forged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.output));
    ExecResult result;
    std::vector<std::string> lines =
        runChildWith("print", {hex(c.output)}, &result, nullptr, c.bufferSize);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(lines, c.lines);
  }
}

// Output far beyond what a pipe holds neither blocks the child nor fails it.
TEST(WindowsRun, OutputFarBeyondTheBufferIsDrained) {
  ExecResult result;
  std::vector<std::string> lines = runChildWith("flood", {}, &result, nullptr, 4096);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(4095, 'x')});
}

TEST(WindowsRun, ExitCodesKeepAllTheirBits) {
  const DWORD codes[] = {0, 1, 2, 255, 256, 0x7fffffff, 0xC0000005, 0xC000013A, 0xFFFFFFFF};
  for (DWORD code : codes) {
    char text[16];
    snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(code));
    ExecResult result;
    runChildWith("exit", {text}, &result);
    EXPECT_TRUE(result.started) << text;
    EXPECT_EQ(result.exitCode, static_cast<int>(code)) << text;
  }
}

// A program that cannot be started gets the shell's codes: 127 when the
// path leads nowhere, 126 when what is there cannot run.
TEST(WindowsRun, ProgramsThatCannotBeStartedGetTheShellsCodes) {
  ExecResult nothing = runAndReadStdOut(0, nullptr, 64);
  EXPECT_FALSE(nothing.started);
  EXPECT_EQ(nothing.exitCode, 0);

  wchar_t base[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
  std::string folder = utf8(base) + "kestorin-exec-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr));
  std::string text = folder + "\\not-a-program.exe";
  HANDLE file = CreateFileW(wide(text).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "neither a script nor a program\r\n", 32, &written, nullptr);
  CloseHandle(file);
  std::string sub = folder + "\\a-folder";
  ASSERT_TRUE(CreateDirectoryW(wide(sub).c_str(), nullptr));

  struct Case {
    std::string program;
    int exitCode;
  };
  const Case cases[] = {
      {folder + "\\no-such-program.exe", 127},
      {folder + "\\no-such-folder\\java.exe", 127},
      // No ".exe" is added to a path that lacks it.
      {selfPath().substr(0, selfPath().size() - 4), 127},
      {text + "\\below-a-file.exe", 127},
      {text, 126},
      {sub, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const char* argv[] = {c.program.c_str(), "arg"};
    LogCapture log;
    ExecResult result = runAndReadStdOut(2, argv, 64);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.exitCode, c.exitCode);
    std::string logged = log.text();
    EXPECT_NE(logged.find("Executing command: \"" + c.program + "\" \"arg\"\n"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[ERROR] Unable to start " + c.program + ": "), std::string::npos)
        << logged;
    // The system's text, its inserts not left unfilled, and its code.
    EXPECT_EQ(logged.find("%1"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" (error "), std::string::npos) << logged;
  }
  DeleteFileW(wide(text).c_str());
  RemoveDirectoryW(wide(sub).c_str());
  RemoveDirectoryW(wide(folder).c_str());
}

// Past CreateProcessW's limit the run fails cleanly, before anything
// starts; just under it the child gets the whole line.
TEST(WindowsRun, CommandLineLimit) {
  std::string self = selfPath();
  // The line: the quoted path, then a blank and the quoted argument.
  size_t fixed = self.size() + 2 + 1 + 2;
  struct Case {
    size_t lineLength;
    bool starts;
  };
  const Case cases[] = {{kCommandLineLimit - 1, true}, {kCommandLineLimit, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lineLength);
    std::string argument(c.lineLength - fixed, 'a');
    ExecResult result;
    std::vector<std::string> log;
    std::vector<std::string> lines = runChildWith("argv", {argument}, &result, &log);
    EXPECT_EQ(result.started, c.starts);
    if (c.starts) {
      EXPECT_EQ(result.exitCode, 0);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(unhex(lines[2].substr(4)), argument);
    } else {
      EXPECT_EQ(result.exitCode, kExitNotExecutable);
      EXPECT_TRUE(lines.empty());
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(), "Kestorin-JVMTI [ERROR] Unable to start " + self +
                                ": the command line is 32767 characters, over Windows' limit "
                                "of 32766");
    }
  }
}

// Not valid UTF-8: nothing starts.
TEST(WindowsRun, ArgumentsThatAreNotUtf8AreRefused) {
  std::string self = selfPath();
  const char* argv[] = {self.c_str(), "bad \xff byte"};
  LogCapture log;
  ExecResult result = runAndReadStdOut(2, argv, 64);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.exitCode, kExitNotExecutable);
  EXPECT_NE(log.text().find("[ERROR] Unable to start " + self + ": the command is not valid UTF-8"),
            std::string::npos);
}

// An inheritable handle of this process reaches a child started the plain
// way, but not the bootstrap run's child, whose standard output is the
// pipe.
TEST(WindowsRun, OnlyThePipeAndStandardHandlesAreInherited) {
  wchar_t base[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, base), 0u);
  std::string name = "kestorin-inherit-" + std::to_string(GetCurrentProcessId());
  std::string path = utf8(base) + name;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::string number = std::to_string(reinterpret_cast<uintptr_t>(file));

  // Control: a plain CreateProcessW that inherits handles hands it over.
  {
    ChildMode mode("handles");
    SECURITY_ATTRIBUTES pipeAttributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &pipeAttributes, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    PROCESS_INFORMATION process;
    std::wstring line = L"\"" + wide(selfPath()) + L"\" " + wide(number) + L" " + wide(hex(name));
    ASSERT_TRUE(CreateProcessW(wide(selfPath()).c_str(), &line[0], nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &process));
    CloseHandle(writeEnd);
    std::string output;
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof(buffer), &n, nullptr) && n > 0)
      output.append(buffer, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readEnd);
    EXPECT_EQ(output.substr(0, output.find('\n')), "inherited") << output;
  }

  ExecResult result;
  std::vector<std::string> lines = runChildWith("handles", {number, hex(name)}, &result);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"absent", "stdout pipe"}));
  CloseHandle(file);
}

}  // namespace
