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

constexpr const char kBootcacheDirProperty[] = "vorna.bootcache.dir";
constexpr const char kBaseProperty[] = "vorna.base";
constexpr const char kBaseEnvironment[] = "VORNA_BASE";
constexpr const char kHomeEnvironment[] = "HOME";
constexpr const char kProfileEnvironment[] = "USERPROFILE";
constexpr const char kBaseSuffix[] = "\\bootcache";
constexpr const char kHomeSuffix[] = "\\.kestorin\\bootcache";

// The Linux messages, with the reason Windows gives in place of uid and mode.
constexpr const char kNotPrivate[] = "Not using bootstrap folder %s: %s";
constexpr const char kNoPersistentAcls[] =
    "Not using bootstrap folder %s: its volume keeps no access control lists";

constexpr const char kPathTooLong[] =
    "Not using bootstrap folder %s: its path is too long for the files kept in it (%lu bytes, at "
    "most %lu)";

constexpr const char kBasePropertyNotWritable[] =
    "Couldn't write to %s. Please make sure that this location exists and is writable, or "
    "specify another location by changing the 'vorna.base' system property.";
constexpr const char kBaseEnvironmentNotWritable[] =
    "Couldn't write to %s. Please make sure that this location exists and is writable, or "
    "specify another location by changing the 'VORNA_BASE' system environment variable.";
constexpr const char kNoSuitableFolder[] =
    "Error finding a suitable bootstrap folder! Please specify a folder that exists and is "
    "writable by setting the 'VORNA_BASE' system environment variable.";
constexpr const char kHomeNotWritable[] =
    "Couldn't write to %s\\.kestorin. Please make sure that this location exists and is "
    "writable, or specify another location by setting the 'VORNA_BASE' system environment "
    "variable.";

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

// `folder` with one "\" appended, always: the chosen folder's final form.
char* withSeparator(const char* folder) {
  return kvqa_concat(folder, "\\");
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

// The longest folder path whose files all have paths the JVM and the
// launcher open without a long-path prefix: MAX_PATH with the separator,
// the longest name and the NUL. The bootstrap run and the boot class path
// name the jar and the run's log by path.
constexpr size_t kLongestFolderPath = MAX_PATH - 2 - kLongestEntryName;

bool leavesRoomForEntries(const char* folder) {
  size_t length = strlen(folder);
  if (length <= kLongestFolderPath) return true;
  LOG_ERROR(kPathTooLong, folder, static_cast<unsigned long>(length),
            static_cast<unsigned long>(kLongestFolderPath));
  return false;
}

Fd makeUsable(const char* candidate) {
  if (!leavesRoomForEntries(candidate)) return Fd();
  if (!isDir(candidate)) mkSubDirs(candidate);
  return openPrivateFolder(candidate);
}

char* resolved(const char* path) {
  char* real = getRealPath(path);
  return real != nullptr ? real : kvqa_dup(path);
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

char* chooseBootstrapFolder(jvmtiEnv* jvmti, const FolderSources& sources, Fd* descriptor) {
  HeapPtr<char> explicitFolder(copySystemProperty(jvmti, kBootcacheDirProperty));
  if (explicitFolder.get() != nullptr) {
    Fd folder = makeUsable(explicitFolder.get());
    if (folder.valid()) {
      *descriptor = std::move(folder);
      return withSeparator(explicitFolder.get());
    }
  }

  HeapPtr<char> base(copySystemProperty(jvmti, kBaseProperty));
  bool fromProperty = base.get() != nullptr;
  if (!fromProperty) {
    const char* environment = sources.getEnv(kBaseEnvironment);
    if (environment != nullptr) base.reset(kvqa_dup(environment));
  }
  if (base.get() != nullptr) {
    base.reset(resolved(base.get()));
    HeapPtr<char> candidate(kvqa_concat(base.get(), kBaseSuffix));
    Fd folder = makeUsable(candidate.get());
    if (!folder.valid()) {
      LOG_FATAL(fromProperty ? kBasePropertyNotWritable : kBaseEnvironmentNotWritable,
                candidate.get());
      fatal_error_kill(0);
    }
    *descriptor = std::move(folder);
    return withSeparator(candidate.get());
  }

  HeapPtr<char> home(findHome(sources));
  if (home.get() == nullptr) {
    LOG_DEBUG("Error finding user home, got NULL!");
    LOG_FATAL("%s", kNoSuitableFolder);
    fatal_error_kill(0);
  }

  HeapPtr<char> candidate(kvqa_concat(home.get(), kHomeSuffix));
  bool roomy = leavesRoomForEntries(candidate.get());
  if (roomy && !isDir(candidate.get())) {
    LOG_DEBUG("%s is not a dir, trying to make it!", candidate.get());
    mkSubDirs(candidate.get());
  }
  Fd folder = roomy ? openPrivateFolder(candidate.get()) : Fd();
  if (!folder.valid()) {
    LOG_DEBUG("%s wasn't writable... a dir: %d", candidate.get(), isDir(candidate.get()));
    LOG_FATAL(kHomeNotWritable, home.get());
    fatal_error_kill(0);
  }
  *descriptor = std::move(folder);
  return withSeparator(candidate.get());
}

const char* getBootstrapFolder(jvmtiEnv* jvmti) {
  // Chosen during Agent_OnLoad, before any other thread exists.
  if (processState.bootstrapFolder == nullptr) {
    Fd folder;
    processState.bootstrapFolder = chooseBootstrapFolder(jvmti, processFolderSources(), &folder);
    processState.bootstrapFolderFd = folder.release();
  }
  return processState.bootstrapFolder;
}

NativeHandle bootstrapFolderDescriptor() {
  return processState.bootstrapFolderFd;
}

const char* chosenBootstrapFolder() {
  return processState.bootstrapFolder;
}

void resetBootstrapFolderForTest() {
  HeapPtr<char> folder(processState.bootstrapFolder);
  processState.bootstrapFolder = nullptr;
  Fd descriptor(processState.bootstrapFolderFd);
  processState.bootstrapFolderFd = kNoHandle;
}

// No set-user-id programs on Windows. Exported through the module
// definition, as every export of the DLL.
extern "C" int issetugid() {
  return 0;
}
