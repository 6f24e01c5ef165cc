// The Windows half of the tests' helpers (support/test_support.h):
// temporary folders through the W calls, and what Windows (and Wine, which
// the tests run under here) cannot do as POSIX does: give a file to another
// user, POSIX modes and owners, forked children.
#include <windows.h>

#include <atomic>
#include <iostream>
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

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; attempt++) {
    std::wstring path = std::wstring(base) + L"kestorin-test-" +
                        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
                        L"-" + std::to_wstring(GetTickCount());
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      path_ = utf8(path);
      owner_ = static_cast<int>(GetCurrentProcessId());
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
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
