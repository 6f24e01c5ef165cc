// The Windows half of the tests' helpers (support/test_support.h):
// temporary folders through the W calls, and what Windows (and Wine, which
// the tests run under here) cannot do as POSIX does: give a file to another
// user, POSIX modes and owners, forked children, a shell.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cwchar>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace {

std::wstring wide(const std::string& text) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  if (units <= 0) throw std::runtime_error("not UTF-8: " + text);
  std::wstring result(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &result[0], units);
  result.pop_back();
  return result;
}

std::string utf8(const std::wstring& text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) throw std::runtime_error("not UTF-16");
  std::string result(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &result[0], bytes, nullptr, nullptr);
  result.pop_back();
  return result;
}

// Removes `path` and everything under it, read-only files and folders too;
// a reparse point is removed itself, never followed.
void removeTree(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
  }
  if (folder) {
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

}  // namespace

namespace {

// Whether this process is a death test's child: GoogleTest starts it with
// the flag that names the death test to run.
bool inDeathTestChild() {
  return wcsstr(GetCommandLineW(), L"--gtest_internal_run_death_test") != nullptr;
}

// The id of the first process of this run of the program, which its death
// test children inherit through the environment.
std::wstring runId() {
  static const std::wstring id = [] {
    const wchar_t kName[] = L"KESTORIN_TEST_RUN";
    wchar_t value[32];
    DWORD length = GetEnvironmentVariableW(kName, value, 32);
    if (length > 0 && length < 32) return std::wstring(value, length);
    std::wstring own = std::to_wstring(GetCurrentProcessId());
    SetEnvironmentVariableW(kName, own.c_str());
    return own;
  }();
  return id;
}

// The current test's name with only letters and digits kept, and how many
// TempDirs it made before: the same in a death test's child at the same
// point of the test as in its parent.
std::wstring nextTestFolderName() {
  static std::mutex mutex;
  static std::string lastTest;
  static unsigned count = 0;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test == nullptr ? std::string("none")
                                     : std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (name != lastTest) {
    lastTest = name;
    count = 0;
  }
  return wide(name) + L"-" + std::to_wstring(count++);
}

}  // namespace

TempDir::TempDir() : owner_(0) {
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  std::wstring path =
      std::wstring(base) + L"kestorin-test-" + runId() + L"-" + nextTestFolderName();
  path_ = utf8(path);
  if (CreateDirectoryW(path.c_str(), nullptr)) {
    owner_ = static_cast<int>(GetCurrentProcessId());
    return;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot make " + path_);
  // The parent's folder, in a death test's child.
  if (inDeathTestChild()) return;
  // Left behind by an ended run whose process had this id (Wine reuses ids
  // soon): nobody uses it now.
  removeTree(path);
  if (!CreateDirectoryW(path.c_str(), nullptr)) throw std::runtime_error("cannot make " + path_);
  owner_ = static_cast<int>(GetCurrentProcessId());
}

TempDir::~TempDir() {
  if (static_cast<int>(GetCurrentProcessId()) != owner_) return;
  removeTree(wide(path_));
}

void makeDirs(const std::string& path) {
  std::wstring whole = wide(path);
  for (size_t at = 0; at != std::wstring::npos;) {
    at = whole.find_first_of(L"\\/", at + 1);
    std::wstring part = whole.substr(0, at);
    // A drive ("C:") or a share's root exists already or cannot be made.
    if (part.empty() || part.back() == L':') continue;
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetLastError() != ERROR_ACCESS_DENIED) {
      throw std::runtime_error("mkdir failed: " + path);
    }
  }
  DWORD attributes = GetFileAttributesW(whole.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw std::runtime_error("mkdir failed: " + path);
  }
}

// Giving a file another owner takes SeRestorePrivilege on Windows, and Wine
// reports success and keeps no owner at all: never done here.
bool canGiveFilesAway() {
  return false;
}

bool cannotGiveFilesAway(const char* what) {
  std::cout << "skipped: " << what
            << " (Wine cannot give a file another owner: it stores no owner)\n";
  return true;
}

void giveAway(const std::string& path) {
  throw std::runtime_error("cannot give away " + path + " on Windows");
}

// Wine's CreateSymbolicLinkW makes no link that opens its target, and
// Windows makes one only with a privilege or in developer mode.
void makeSymlink(const std::string& target, const std::string& link) {
  if (!CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    throw std::runtime_error("cannot link " + link + " to " + target);
  }
}

bool cannotMakeSymlinks(const char* what) {
  std::cout << "skipped: " << what << " (Wine makes no working symbolic link)\n";
  return true;
}

unsigned modeOf(const std::string& path) {
  throw std::runtime_error("no POSIX mode on Windows: " + path);
}

unsigned ownerOf(const std::string& path) {
  throw std::runtime_error("no POSIX owner on Windows: " + path);
}

bool isSymlink(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isRegularFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// CreateProcessW reports a program it cannot start as its own error.
bool spawnReportsUnexecutablePrograms() {
  return true;
}

std::vector<int> runTogether(int, const std::function<int()>&) {
  throw std::runtime_error("runTogether forks: POSIX only");
}

Fd openFolderByPath(const std::string& path) {
  HANDLE handle = CreateFileW(
      wide(path).c_str(),
      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_READ_ATTRIBUTES | READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
      nullptr);
  return Fd(handle == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<NativeHandle>(handle));
}

void setMode(const std::string& path, unsigned) {
  throw std::runtime_error("no POSIX mode on Windows: " + path);
}

void setEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unsetEnvironment(const std::string& name) {
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

bool runsOnWindows() {
  return true;
}

// By its full path: the agent's child is started by path, not looked up.
FailingCommand failingCommand() {
  wchar_t system[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetSystemDirectoryW failed");
  return {{utf8(std::wstring(system, length) + L"\\reg.exe"), "query",
           "HKLM\\Software\\KestorinNoSuchKey"},
          1};
}

void ignoreChildSignal() {
  throw std::runtime_error("no SIGCHLD on Windows");
}
