// The Windows twin of bootcache_nix.cpp (the shared declarations are in
// bootcache_nix.h): where the bootstrap folder is, and the checks it must
// pass, made on the folder's open handle. The handle is held without
// sharing delete, so the folder that passed them cannot be renamed or
// removed, nor another put at its path, while the agent holds it.

#include <windows.h>
// After windows.h.
#include <errno.h>
#include <sddl.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "bootstrap/bootcache_nix.h"
#include "bootstrap/fileutils_nix.h"
#include "bootstrap/fileutils_win.h"
#include "bootstrap/folder_security_win.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"
#include "lifecycle/platform_win.h"

namespace {

constexpr const char kHomeEnvironment[] = "HOME";
constexpr const char kProfileEnvironment[] = "USERPROFILE";

// The Linux messages, with the reason Windows gives in place of uid and mode.
constexpr const char kNotPrivate[] = "Not using bootstrap folder %s: %s";
constexpr const char kNoPersistentAcls[] =
    "Not using bootstrap folder %s: its volume keeps no access control lists";

// The rights the folder is held with: list and traverse it, read its
// attributes and security, add files and folders to it (the test of
// "writable": a folder that refuses them is not usable).
constexpr DWORD kFolderRights = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                READ_CONTROL | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

// The environment as UTF-8 texts kept for the life of the process, as
// getenv's are: the search reads a few names once, at load.
const char* processGetEnv(const char* name) {
  HeapPtr<wchar_t> wideName(wideFromUtf8(name));
  if (wideName.get() == nullptr) return nullptr;
  DWORD size = GetEnvironmentVariableW(wideName.get(), nullptr, 0);
  if (size == 0) return nullptr;
  HeapPtr<wchar_t> value(static_cast<wchar_t*>(kvqa_malloc(size * sizeof(wchar_t))));
  DWORD length = GetEnvironmentVariableW(wideName.get(), value.get(), size);
  if (length == 0 || length >= size) return nullptr;
  // Never freed: the caller keeps the text as getenv's.
  return utf8FromWide(value.get(), static_cast<int>(length));
}

// The token user's profile folder as the system keeps it (what
// GetUserProfileDirectoryW reads, without userenv.dll): the ProfileList
// entry of the user's SID.
const char* processUserDatabaseHome() {
  TokenSids sids;
  if (!readTokenSids(&sids)) return nullptr;
  wchar_t* sidText = nullptr;
  if (!ConvertSidToStringSidW(sids.userSid(), &sidText)) return nullptr;
  static const wchar_t kProfileList[] =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
  size_t keyLength = wcslen(kProfileList) + wcslen(sidText) + 1;
  HeapPtr<wchar_t> key(static_cast<wchar_t*>(kvqa_malloc(keyLength * sizeof(wchar_t))));
  wcscpy(key.get(), kProfileList);
  wcscat(key.get(), sidText);
  LocalFree(sidText);
  DWORD bytes = 0;
  // RegGetValueW expands the REG_EXPAND_SZ value ("%SystemDrive%\Users\...").
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.get(), L"ProfileImagePath",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS) {
    return nullptr;
  }
  HeapPtr<wchar_t> value(static_cast<wchar_t*>(kvqa_malloc(bytes + sizeof(wchar_t))));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.get(), L"ProfileImagePath",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, value.get(),
                   &bytes) != ERROR_SUCCESS) {
    return nullptr;
  }
  return utf8FromWide(value.get(), -1);
}

// Opens `path` as the bootstrap folder, when it passes the tests that
// chooseBootstrapFolder names; an empty Fd when it does not. The tests are
// made on the open handle, so that a folder put in its place afterwards is
// not the one used. Like the JDK's own per-user folder for performance data
// (hsperfdata): a folder itself, no reparse point (link, junction), on a
// volume that keeps ACLs, owned by the token's user or default owner, and
// writable by nobody else but SYSTEM and Administrators.
Fd openPrivateFolder(const char* path) {
  HeapPtr<wchar_t> wide(wideFromUtf8(path));
  if (wide.get() == nullptr) return Fd();
  // No FILE_SHARE_DELETE: nobody renames or removes the folder meanwhile.
  HANDLE handle = CreateFileW(wide.get(), kFolderRights, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fd();
  Fd folder(reinterpret_cast<NativeHandle>(handle));
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info)) ||
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fd();
  }
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      (flags & FILE_PERSISTENT_ACLS) == 0) {
    LOG_ERROR(kNoPersistentAcls, path);
    return Fd();
  }
  char reason[2 * kSidTextSize + 64];
  if (!handleIsPrivate(handle, reason, sizeof(reason))) {
    LOG_ERROR(kNotPrivate, path, reason);
    return Fd();
  }
  return folder;
}

// MAX_PATH: the longest path the JVM and the launcher open without a
// long-path prefix.
constexpr size_t kLongestFolderPath = MAX_PATH - 2 - kLongestEntryName;

char* resolved(const char* path) {
  char* real = getRealPath(path);
  return real != nullptr ? real : kvqa_dup(path);
}

// Creates the folder `path` with the hsperfdata-like DACL; true when it did.
bool createFolder(const char* path) {
  HeapPtr<wchar_t> wide(wideFromUtf8(path));
  TokenSids sids;
  if (wide.get() == nullptr || !readTokenSids(&sids)) return false;
  SecurityDescriptor security = createdFolderSecurity(sids.userSid());
  if (security.get() == nullptr) return false;
  SECURITY_ATTRIBUTES attributes = security.attributes();
  return CreateDirectoryW(wide.get(), &attributes) != 0;
}

}  // namespace

size_t longestFolderPath() {
  return kLongestFolderPath;
}

// The path as given names the folder from then on: the handle, held without
// sharing delete, keeps it the folder that was checked.
Fd makeFolderUsable(const char* candidate, HeapPtr<char>* chosen) {
  if (!leavesRoomForEntries(candidate)) return Fd();
  if (!isDir(candidate)) mkSubDirs(candidate);
  Fd folder = openPrivateFolder(candidate);
  if (folder.valid()) chosen->reset(kvqa_dup(candidate));
  return folder;
}

char* baseAsSearched(const char* base) {
  return resolved(base);
}

// New heap text: the home folder, resolved, from "HOME", else
// "USERPROFILE", else the token's profile folder, the first that is a
// writable folder; null when none is.
char* findHome(const FolderSources& sources) {
  const char* candidates[] = {sources.getEnv(kHomeEnvironment), sources.getEnv(kProfileEnvironment),
                              sources.userDatabaseHome()};
  for (const char* home : candidates) {
    if (home == nullptr || home[0] == '\0') continue;
    HeapPtr<char> real(resolved(home));
    if (isDirWritable(real.get())) return real.release();
  }
  return nullptr;
}

// findHome took only a writable folder.
bool homeStillWritable(const char* /*home*/) {
  return true;
}

const FolderSources& processFolderSources() {
  static const FolderSources sources = {processGetEnv, processUserDatabaseHome};
  return sources;
}

int isDir(const char* path) {
  HeapPtr<wchar_t> wide(wideFromUtf8(path));
  if (wide.get() == nullptr) return 0;
  DWORD attributes = GetFileAttributesW(wide.get());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                 (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
             ? 1
             : 0;
}

int isDirWritable(const char* path) {
  if (!isDir(path)) return 0;
  // The access check the system makes for adding a file: the read-only
  // attribute means nothing for a folder.
  HeapPtr<wchar_t> wide(wideFromUtf8(path));
  HANDLE handle =
      CreateFileW(wide.get(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(handle);
  return 1;
}

int mkSubDirs(const char* path) {
  HeapPtr<char> copy(kvqa_dup(path));
  char* cursor = copy.get() + windowsRootLength(copy.get());
  for (char* p = cursor; *p != '\0'; p++) {
    if (*p != '\\' && *p != '/') continue;
    char separator = *p;
    *p = '\0';
    bool stop = copy.get()[0] != '\0' && !isDir(copy.get()) && !createFolder(copy.get());
    *p = separator;
    if (stop) break;
  }
  return createFolder(path) ? 1 : 0;
}

// No set-user-id programs on Windows. Exported through the module
// definition, as every export of the DLL.
extern "C" int issetugid() {
  return 0;
}
