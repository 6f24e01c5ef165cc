#include "bootstrap/exec_win.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "bootstrap/exec.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

// The Windows twin of exec_nix.cpp behind exec.h. What differs from the
// POSIX contract there: the command line shown is the Windows one
// (joinForCommandLine), exactly what CreateProcessW gets; no signals exist,
// so there is nothing of popen's signal settings to copy; exit codes are
// the child's full 32 bits (a crash's 0xC0000005 reads as a negative int);
// a line end of the child's output may be CR LF, and the CR is not logged.

namespace {

// Owner of a kernel handle: closes it unless released. Null and
// INVALID_HANDLE_VALUE both mean none.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// Owner of an initialised PROC_THREAD_ATTRIBUTE_LIST in a block of its own.
class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  // A list of one attribute: only `handles` (`count` of them) are inherited.
  // The array must outlive the list: the system keeps a pointer to it.
  // Returns false, with GetLastError's code, when the system refuses.
  bool inheritOnly(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    block_.reset(static_cast<char*>(kvqa_malloc(size)));
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    initialised_ = true;
    return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                     sizeof(HANDLE) * count, nullptr, nullptr) != FALSE;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(block_.get());
  }

 private:
  HeapPtr<char> block_;
  bool initialised_ = false;
};

// New heap UTF-16 copy of UTF-8 `text`, and its length in code units
// without the NUL in `*length`; null when `text` is not well-formed UTF-8.
wchar_t* wideFromUtf8(const char* text, size_t* length) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0) return nullptr;
  wchar_t* wide = static_cast<wchar_t*>(kvqa_malloc(sizeof(wchar_t) * static_cast<size_t>(units)));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units) != units) {
    free(wide);
    return nullptr;
  }
  *length = static_cast<size_t>(units) - 1;
  return wide;
}

// The system's text for `error`, in UTF-8 and without its line end, into
// `text` (`size` bytes); "error N" alone when the system has none.
void systemMessage(DWORD error, char* text, size_t size) {
  wchar_t wide[256];
  DWORD units = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, error, 0, wide, sizeof(wide) / sizeof(wide[0]), nullptr);
  while (units > 0 && (wide[units - 1] == L' ' || wide[units - 1] == L'\r' ||
                       wide[units - 1] == L'\n' || wide[units - 1] == L'.')) {
    units--;
  }
  int bytes = units == 0 ? 0
                         : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), text,
                                               static_cast<int>(size) - 1, nullptr, nullptr);
  if (bytes <= 0) {
    snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
    return;
  }
  text[bytes] = '\0';
  // Some texts name the file as an insert ("%1 is not a valid Win32
  // application"), which is not filled in here: the message names it first.
  for (char* insert = strstr(text, "%1"); insert != nullptr; insert = strstr(insert, "%1")) {
    insert[0] = 'i';
    insert[1] = 't';
  }
  snprintf(text + bytes, size - static_cast<size_t>(bytes), " (error %lu)",
           static_cast<unsigned long>(error));
}

// What a POSIX shell would answer for a program that cannot be started:
// not found when the path leads nowhere, cannot execute for anything else
// (a folder, not a program, access denied, no resources).
int shellCodeFor(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return kExitNotFound;
    default:
      return kExitNotExecutable;
  }
}

ExecResult notStarted(const char* program, DWORD error) {
  char reason[512];
  systemMessage(error, reason, sizeof(reason));
  LOG_ERROR("Unable to start %s: %s", program, reason);
  return ExecResult{false, shellCodeFor(error)};
}

// An inheritable duplicate of standard handle `which`, for the child; none
// when this process has none (javaw) or it cannot be duplicated. The
// originals may not be inheritable, and only inheritable handles may be
// listed for the child.
HANDLE inheritableStandard(DWORD which) {
  HANDLE original = GetStdHandle(which);
  if (original == nullptr || original == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// The length of `argument` quoted, without the NUL.
size_t quotedLength(const char* argument) {
  size_t length = 2;
  size_t slashes = 0;
  for (const char* p = argument; *p != '\0'; p++) {
    if (*p == '\\') {
      slashes++;
      length++;
      continue;
    }
    // Before a quote: the run doubled, plus the quote's own backslash.
    if (*p == '"')
      length += slashes + 2;
    else
      length++;
    slashes = 0;
  }
  return length + slashes;  // the run before the closing quote, doubled
}

}  // namespace

size_t readFromPipe(NativeHandle pipe, char* target, size_t room) {
  DWORD chunk = room > MAXDWORD ? MAXDWORD : static_cast<DWORD>(room);
  DWORD n = 0;
  // The end of the output is ERROR_BROKEN_PIPE once every write end is
  // closed; any other failure ends the read as well.
  if (!ReadFile(reinterpret_cast<HANDLE>(pipe), target, chunk, &n, nullptr)) return 0;
  return n;
}

char* quoteForCommandLine(const char* argument) {
  char* text = static_cast<char*>(kvqa_malloc(quotedLength(argument) + 1));
  char* out = text;
  *out++ = '"';
  size_t slashes = 0;
  for (const char* p = argument; *p != '\0'; p++) {
    if (*p == '\\') {
      slashes++;
      *out++ = '\\';
      continue;
    }
    if (*p == '"') {
      // 2n + 1 backslashes and the quote read back as n and the quote.
      for (size_t i = 0; i < slashes + 1; i++) *out++ = '\\';
    }
    *out++ = *p;
    slashes = 0;
  }
  // 2n backslashes and the closing quote read back as n and the end.
  for (size_t i = 0; i < slashes; i++) *out++ = '\\';
  *out++ = '"';
  *out = '\0';
  return text;
}

char* joinForCommandLine(int count, const char* const* arguments) {
  if (count <= 0) return kvqa_dup("");
  size_t length = 0;
  for (int i = 0; i < count; i++) length += quotedLength(arguments[i]) + 1;
  char* line = static_cast<char*>(kvqa_malloc(length));
  char* out = line;
  for (int i = 0; i < count; i++) {
    if (i > 0) *out++ = ' ';
    HeapPtr<char> quoted(quoteForCommandLine(arguments[i]));
    size_t part = strlen(quoted.get());
    memcpy(out, quoted.get(), part);
    out += part;
  }
  *out = '\0';
  return line;
}

ExecResult runShowing(int shownCount, const char* const* shown, int count,
                      const char* const* arguments, size_t bufferSize, PassedDescriptor passed) {
  // A child inherits no path to a handle: whatever it reads, it opens by
  // name (the VM options file stays at its name while the run lasts).
  (void)passed;
  HeapPtr<char> shownLine(joinForCommandLine(shownCount, shown));
  LOG_DEBUG("Executing command: %s", shownLine.get());
  // Nothing to run succeeds, as the shell's empty command does.
  if (count <= 0) return ExecResult{false, 0};

  const char* program = arguments[0];
  HeapPtr<char> line(count == shownCount && shown == arguments
                         ? shownLine.release()
                         : joinForCommandLine(count, arguments));
  size_t programLength = 0;
  size_t lineLength = 0;
  // The program path as given: CreateProcessW adds no ".exe" to it and
  // searches no PATH when it is named apart from the command line.
  HeapPtr<wchar_t> wideProgram(wideFromUtf8(program, &programLength));
  HeapPtr<wchar_t> wideLine(wideFromUtf8(line.get(), &lineLength));
  if (wideProgram.get() == nullptr || wideLine.get() == nullptr) {
    LOG_ERROR("Unable to start %s: %s", program, "the command is not valid UTF-8");
    return ExecResult{false, kExitNotExecutable};
  }
  if (lineLength + 1 > kCommandLineLimit) {
    LOG_ERROR("Unable to start %s: the command line is %lu characters, over Windows' limit of %lu",
              program, static_cast<unsigned long>(lineLength),
              static_cast<unsigned long>(kCommandLineLimit - 1));
    return ExecResult{false, kExitNotExecutable};
  }

  // Neither end inheritable: the write end is handed to this child alone
  // through the attribute list below, and no process another thread starts
  // meanwhile inherits an end and holds the pipe open.
  HANDLE readRaw = nullptr;
  HANDLE writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, nullptr, 0)) return notStarted(program, GetLastError());
  OwnedHandle readEnd(readRaw);
  OwnedHandle writeEnd(writeRaw);
  if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return notStarted(program, GetLastError());
  }
  OwnedHandle input(inheritableStandard(STD_INPUT_HANDLE));
  OwnedHandle error(inheritableStandard(STD_ERROR_HANDLE));

  // Only the pipe's write end and the standard handles are inherited,
  // whatever else this process holds inheritable (the JVM's or the
  // application's handles).
  HANDLE inherited[3];
  size_t inheritedCount = 0;
  inherited[inheritedCount++] = writeEnd.get();
  if (input.valid()) inherited[inheritedCount++] = input.get();
  if (error.valid()) inherited[inheritedCount++] = error.get();
  AttributeList attributes;
  if (!attributes.inheritOnly(inherited, inheritedCount)) {
    return notStarted(program, GetLastError());
  }

  STARTUPINFOEXW startup;
  memset(&startup, 0, sizeof(startup));
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writeEnd.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = attributes.list();
  // A JVM without a console (javaw) would have the console launcher open a
  // console window of its own; with one, the child shares it.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof(process));
  BOOL started = CreateProcessW(wideProgram.get(), wideLine.get(), nullptr, nullptr, TRUE, flags,
                                nullptr, nullptr, &startup.StartupInfo, &process);
  DWORD startError = started ? ERROR_SUCCESS : GetLastError();
  // Our copies must go, or the read below never sees the end.
  writeEnd.reset();
  input.reset();
  error.reset();
  if (!started) return notStarted(program, startError);
  OwnedHandle processHandle(process.hProcess);
  OwnedHandle threadHandle(process.hThread);
  threadHandle.reset();

  HeapPtr<char> buffer(bufferSize == 0 ? nullptr : static_cast<char*>(kvqa_malloc(bufferSize)));
  size_t kept =
      readChildOutput(reinterpret_cast<NativeHandle>(readEnd.get()), buffer.get(), bufferSize);
  readEnd.reset();
  int exitCode = -1;
  DWORD code = 0;
  if (WaitForSingleObject(processHandle.get(), INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(processHandle.get(), &code)) {
    // All 32 bits: an NTSTATUS such as 0xC0000005 reads as a negative int,
    // and ending the process with that int gives the same code back.
    exitCode = static_cast<int>(code);
  }
  logChildOutput(buffer.get(), kept, bufferSize, LineEnd::kCrLf);
  return ExecResult{true, exitCode};
}
