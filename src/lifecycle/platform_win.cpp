// The Windows twin of lifecycle/compat.h and of the file calls of
// lifecycle/files.h. Files in a folder are opened by NtCreateFile relative
// to the folder's handle (the folder that passed the checks is the one
// used, whatever its path names later), never following a reparse point,
// and never through the C runtime: its open is text mode by default and its
// stat knows no owner and no file id.

#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <bcrypt.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bootstrap/folder_security_win.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/compat.h"
#include "lifecycle/files.h"
#include "lifecycle/platform_win.h"

namespace {

// NTSTATUS values NtCreateFile and NtSetInformationFile give, beyond those
// RtlNtStatusToDosError maps as wanted.
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS kStatusDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101L);
// NtCreateFile's dispositions and options (ntifs.h; not in winternl.h).
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kFileDirectoryFile = 0x00000001;
constexpr ULONG kFileSynchronousIoNonAlert = 0x00000020;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
constexpr ULONG kFileOpenReparsePoint = 0x00200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The rename information NtSetInformationFile takes (FileRenameInformation).
struct RenameInformation {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  ULONG fileNameLength;
  WCHAR fileName[64];
};
constexpr int kFileRenameInformation = 10;

std::atomic<unsigned> removalsMade{0};

// winerror.h's ERROR_STOPPED_ON_SYMLINK, which mingw's headers lack.
constexpr DWORD kErrorStoppedOnSymlink = 681;

HANDLE asHandle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

NativeHandle asNative(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr
             ? kNoHandle
             : reinterpret_cast<NativeHandle>(handle);
}

bool failedWith(NTSTATUS status) {
  if (status == kStatusFileIsADirectory) {
    errno = EISDIR;
  } else if (status == kStatusNotADirectory) {
    errno = ENOTDIR;
  } else if (status == kStatusDirectoryNotEmpty) {
    errno = ENOTEMPTY;
  } else {
    errno = errnoFor(RtlNtStatusToDosError(status));
  }
  return false;
}

// Opens `name` relative to `folder` with NtCreateFile: the name is one
// component of that folder, whatever the current folder or the folder's
// path. `security` (may be null) is the descriptor of a file it creates.
HANDLE openRelative(HANDLE folder, const char* name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security) {
  HeapPtr<wchar_t> wide(wideFromUtf8(name));
  if (wide.get() == nullptr) return INVALID_HANDLE_VALUE;
  size_t length = wcslen(wide.get());
  if (length == 0 || length * sizeof(wchar_t) > 0xfffe) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING objectName;
  objectName.Buffer = wide.get();
  objectName.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, folder, security);
  IO_STATUS_BLOCK io;
  HANDLE handle = nullptr;
  NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   share, disposition, options | kFileSynchronousIoNonAlert, nullptr, 0);
  if (status < 0) {
    failedWith(status);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// `name` opened as a path of its own, never following a reparse point at
// its last component.
HANDLE openPath(const char* name, ACCESS_MASK access, ULONG share, DWORD disposition, DWORD flags,
                SECURITY_ATTRIBUTES* attributes) {
  HeapPtr<wchar_t> wide(wideFromUtf8(name));
  if (wide.get() == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE handle = CreateFileW(wide.get(), access, share, attributes, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) failed();
  return handle;
}

// Whether `name` may name a file of the folder itself: no separator (which
// would reach another folder) and no ':' (an alternate data stream).
bool plainName(const char* name) {
  return strpbrk(name, "\\/:") == nullptr;
}

// The attributes of the open file; false, errno set, when unreadable.
bool attributesOf(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO* info) {
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, info, sizeof(*info)) != 0 ||
         failed();
}

// Whether the DACL of `descriptor` grants any access at all to a SID other
// than the token's user or default owner, SYSTEM and Administrators (the
// Windows form of a mode with group or others bits). A NULL DACL grants
// everyone everything.
bool othersHaveAccess(PSECURITY_DESCRIPTOR descriptor, const TokenSids& sids) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return true;
  if (!present || dacl == nullptr) return true;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  unsigned char adminsSid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(systemSid);
  CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size);
  size = sizeof(adminsSid);
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &size);
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (allowed->Mask == 0) continue;
    if ((sids.userSid() != nullptr && EqualSid(sid, sids.userSid())) ||
        (sids.ownerSid() != nullptr && EqualSid(sid, sids.ownerSid())) ||
        EqualSid(sid, systemSid) || EqualSid(sid, adminsSid)) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

wchar_t* wideFromUtf8(const char* text) {
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  auto* wide = static_cast<wchar_t*>(kvqa_malloc(static_cast<size_t>(units) * sizeof(wchar_t)));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units);
  return wide;
}

char* utf8FromWide(const wchar_t* text, int length) {
  int bytes = length == 0 ? 0
                          : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length,
                                                nullptr, 0, nullptr, nullptr);
  if (length != 0 && bytes <= 0) {
    errno = EILSEQ;
    return nullptr;
  }
  size_t size = static_cast<size_t>(bytes) + (length < 0 ? 0 : 1);
  char* utf8 = static_cast<char*>(kvqa_malloc(size == 0 ? 1 : size));
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8, bytes, nullptr, nullptr);
  }
  if (length >= 0) utf8[bytes] = '\0';
  return utf8;
}

int errnoFor(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DELETE_PENDING:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_CANT_ACCESS_FILE:
    case kErrorStoppedOnSymlink:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    default:
      return EIO;
  }
}

bool failed() {
  errno = errnoFor(GetLastError());
  return false;
}

bool readTokenSids(TokenSids* sids) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return failed();
  auto read = [&](TOKEN_INFORMATION_CLASS kind) -> HeapPtr<char> {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0) return HeapPtr<char>();
    HeapPtr<char> block(static_cast<char*>(kvqa_malloc(size)));
    if (!GetTokenInformation(token, kind, block.get(), size, &size)) return HeapPtr<char>();
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(block.get())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(block.get())->Owner;
    DWORD length = GetLengthSid(sid);
    HeapPtr<char> copy(static_cast<char*>(kvqa_malloc(length)));
    CopySid(length, copy.get(), sid);
    return copy;
  };
  sids->user = read(TokenUser);
  sids->owner = read(TokenOwner);
  CloseHandle(token);
  if (sids->user.get() == nullptr || sids->owner.get() == nullptr) {
    errno = EACCES;
    return false;
  }
  return true;
}

char* pathOfHandle(HANDLE handle) {
  DWORD size = MAX_PATH;
  for (;;) {
    HeapPtr<wchar_t> wide(static_cast<wchar_t*>(kvqa_malloc(size * sizeof(wchar_t))));
    DWORD length = GetFinalPathNameByHandleW(handle, wide.get(), size, VOLUME_NAME_DOS);
    if (length == 0) {
      failed();
      return nullptr;
    }
    if (length < size) {
      const wchar_t* text = wide.get();
      if (wcsncmp(text, L"\\\\?\\UNC\\", 8) == 0) {
        // "\\?\UNC\server\share" is "\\server\share".
        text += 6;
        wide.get()[6] = L'\\';
      } else if (wcsncmp(text, L"\\\\?\\", 4) == 0 && text[5] == L':') {
        text += 4;
      }
      return utf8FromWide(text, -1);
    }
    size = length + 1;
  }
}

bool handleIsPrivate(HANDLE handle, char* reason, size_t size) {
  TokenSids sids;
  if (!readTokenSids(&sids)) {
    snprintf(reason, size, "the process token cannot be read");
    return false;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    snprintf(reason, size, "its security cannot be read (error %lu)",
             static_cast<unsigned long>(error));
    return false;
  }
  bool result = folderSecurityIsPrivate(descriptor, sids.userSid(), sids.ownerSid(), reason, size);
  LocalFree(descriptor);
  return result;
}

ThreadIdentity currentThreadIdentity() {
  return GetCurrentThreadId();
}

bool sameThread(ThreadIdentity a, ThreadIdentity b) {
  return a == b;
}

void endProcessNow(int status) {
  // The JVM's own threads go on running exit handlers otherwise; as _exit
  // does, this ends every thread at once.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) Sleep(INFINITE);
}

void* allocatePages(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releasePages(void* pages, size_t size) {
  (void)size;
  VirtualFree(pages, 0, MEM_RELEASE);
}

void adviseHugePages(void* start, size_t size) {
  // Large pages on Windows need a privilege (SeLockMemoryPrivilege) that
  // developers' accounts do not hold; the block works without them.
  (void)start;
  (void)size;
}

void gatherSystemSeed(void (*add)(const void* bytes, size_t length, void* context), void* context) {
  unsigned char random[16];
  if (BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0) {
    add(random, sizeof(random), context);
  }
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  add(&counter, sizeof(counter), context);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  add(&now, sizeof(now), context);
  DWORD pid = GetCurrentProcessId();
  add(&pid, sizeof(pid), context);
}

FILE* streamWritingTo(NativeHandle handle) {
  if (handle == kNoHandle) return nullptr;
  // Binary: the C runtime's text mode would write CR LF for each line end.
  int descriptor = _open_osfhandle(handle, _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(asHandle(handle));
    return nullptr;
  }
  FILE* file = _fdopen(descriptor, "wb");
  if (file == nullptr) _close(descriptor);
  return file;
}

void Fd::reset(NativeHandle fd) {
  if (fd_ != kNoHandle) CloseHandle(asHandle(fd_));
  fd_ = fd;
}

Fd openFileAt(NativeHandle folder, const char* name, int flags) {
  int access = flags & kOpenAccessMask;
  ACCESS_MASK rights = FILE_READ_ATTRIBUTES | READ_CONTROL;
  if (access == kOpenRead || access == kOpenReadWrite) rights |= GENERIC_READ;
  if (access == kOpenWrite || access == kOpenReadWrite) rights |= GENERIC_WRITE | WRITE_DAC;
  if ((flags & kOpenCreate) != 0) rights |= WRITE_DAC;
  bool create = (flags & kOpenCreate) != 0;
  bool mustBeNew = create && (flags & kOpenNew) != 0;
  SecurityDescriptor security;
  if (create) {
    TokenSids sids;
    if (!readTokenSids(&sids)) return Fd();
    security = privateFileSecurity(sids.userSid());
    if (security.get() == nullptr) {
      failed();
      return Fd();
    }
  }
  ULONG share = (flags & kOpenOthersReadOnly) != 0 ? FILE_SHARE_READ : kShareAll;
  HANDLE handle;
  if (folder == kCurrentFolder) {
    SECURITY_ATTRIBUTES attributes = security.attributes();
    DWORD disposition = mustBeNew ? CREATE_NEW : create ? OPEN_ALWAYS : OPEN_EXISTING;
    handle = openPath(name, rights, share, disposition,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                      create ? &attributes : nullptr);
  } else {
    if (!plainName(name)) {
      errno = EINVAL;
      return Fd();
    }
    ULONG disposition = mustBeNew ? kFileCreate : create ? kFileOpenIf : kFileOpen;
    handle = openRelative(asHandle(folder), name, rights, share, disposition,
                          kFileNonDirectoryFile | kFileOpenReparsePoint, security.get());
  }
  Fd file(asNative(handle));
  if (!file.valid()) return file;
  // A reparse point (a symbolic link, a junction) at the name is refused as
  // O_NOFOLLOW refuses a link.
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!attributesOf(handle, &info)) return Fd();
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
    return Fd();
  }
  return file;
}

Fd openPathForReading(const char* path) {
  return Fd(asNative(
      openPath(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

bool statusOf(NativeHandle file, FileStatus* status) {
  HANDLE handle = asHandle(file);
  FILE_ATTRIBUTE_TAG_INFO attributes;
  if (!attributesOf(handle, &attributes)) return false;
  FILE_ID_INFO id;
  if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof(id))) return failed();
  LARGE_INTEGER size;
  bool folder = (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder) {
    size.QuadPart = 0;
  } else if (!GetFileSizeEx(handle, &size)) {
    return failed();
  }
  FileStatus result;
  result.identity.device = id.VolumeSerialNumber;
  memcpy(&result.identity.inode, id.FileId.Identifier, sizeof(result.identity.inode));
  memcpy(&result.identity.inodeHigh, id.FileId.Identifier + 8, sizeof(result.identity.inodeHigh));
  result.regular = GetFileType(handle) == FILE_TYPE_DISK && !folder &&
                   (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  result.size = size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
  TokenSids sids;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  if (readTokenSids(&sids) &&
      GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
    result.ownedByUser =
        owner != nullptr && (EqualSid(owner, sids.userSid()) || EqualSid(owner, sids.ownerSid()));
    describeSid(owner, result.ownerText, sizeof(result.ownerText));
    describeSid(sids.userSid(), result.userText, sizeof(result.userText));
    if (result.ownedByUser) {
      char reason[sizeof(result.writersText) + 16];
      result.writableByOthers = !folderSecurityIsPrivate(descriptor, sids.userSid(),
                                                         sids.ownerSid(), reason, sizeof(reason));
      if (result.writableByOthers) {
        // The decision's reason reads "writable by S-1-1-0 (Everyone), ...".
        static const char kPrefix[] = "writable by ";
        size_t skip = strncmp(reason, kPrefix, sizeof(kPrefix) - 1) == 0 ? sizeof(kPrefix) - 1 : 0;
        snprintf(result.writersText, sizeof(result.writersText), "%s", reason + skip);
      }
    }
    result.openableByOthers = othersHaveAccess(descriptor, sids);
    result.privateMode = !result.openableByOthers;
    LocalFree(descriptor);
  }
  *status = result;
  return true;
}

bool identityOfPath(const char* path, FileIdentity* identity) {
  Fd file(asNative(openPath(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  if (!file.valid()) return false;
  FILE_ID_INFO id;
  if (!GetFileInformationByHandleEx(asHandle(file.get()), FileIdInfo, &id, sizeof(id))) {
    return failed();
  }
  identity->device = id.VolumeSerialNumber;
  memcpy(&identity->inode, id.FileId.Identifier, sizeof(identity->inode));
  memcpy(&identity->inodeHigh, id.FileId.Identifier + 8, sizeof(identity->inodeHigh));
  return true;
}

bool makePrivate(NativeHandle file) {
  TokenSids sids;
  if (!readTokenSids(&sids)) return false;
  SecurityDescriptor security = privateFileSecurity(sids.userSid());
  if (security.get() == nullptr) return failed();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(security.get(), &present, &dacl, &defaulted)) return failed();
  DWORD error = SetSecurityInfo(asHandle(file), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) {
    errno = errnoFor(error);
    return false;
  }
  return true;
}

// Renames what stands at `name` to a name of its own in the same folder, so
// that the name is free at once, then deletes it: a file others hold open
// (without sharing delete, or a running program) would otherwise keep its
// name until the last handle closes.
int removeAt(NativeHandle folder, const char* name) {
  if (folder != kCurrentFolder && !plainName(name)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE handle = folder == kCurrentFolder
                      ? openPath(name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                      : openRelative(asHandle(folder), name, DELETE | FILE_READ_ATTRIBUTES,
                                     kShareAll, kFileOpen, kFileOpenReparsePoint, nullptr);
  Fd file(asNative(handle));
  if (!file.valid()) return -1;
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!attributesOf(handle, &info)) return -1;
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    errno = EISDIR;
    return -1;
  }
  if (folder != kCurrentFolder) {
    RenameInformation rename = {};
    rename.replaceIfExists = FALSE;
    rename.rootDirectory = asHandle(folder);
    int length = _snwprintf(rename.fileName, sizeof(rename.fileName) / sizeof(wchar_t) - 1,
                            L".kestorin-removed-%lu-%u", GetCurrentProcessId(),
                            removalsMade.fetch_add(1, std::memory_order_relaxed));
    rename.fileNameLength = static_cast<ULONG>(length) * sizeof(wchar_t);
    IO_STATUS_BLOCK io;
    // Best effort: where the rename fails the delete below still frees the
    // name once the last handle goes.
    NtSetInformationFile(handle, &io, &rename, sizeof(rename),
                         static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition))) {
    failed();
    return -1;
  }
  return 0;
}

int removeFolderAt(NativeHandle folder, const char* name) {
  if (folder != kCurrentFolder && !plainName(name)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE handle = folder == kCurrentFolder
                      ? openPath(name, DELETE, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                      : openRelative(asHandle(folder), name, DELETE, kShareAll, kFileOpen,
                                     kFileDirectoryFile | kFileOpenReparsePoint, nullptr);
  Fd file(asNative(handle));
  if (!file.valid()) return -1;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition))) {
    failed();
    return -1;
  }
  return 0;
}

bool lockExclusive(NativeHandle file) {
  OVERLAPPED whole = {};
  return LockFileEx(asHandle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0 ||
         failed();
}

bool readAt(NativeHandle file, void* buffer, size_t size, uint64_t offset) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(asHandle(file), out, chunk, &n, &at) || n == 0) return false;
    out += n;
    size -= n;
    offset += n;
  }
  return true;
}

bool writeAll(NativeHandle file, const char* text, size_t size) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(asHandle(file), text, chunk, &n, nullptr)) return failed();
    if (n == 0) {
      errno = EIO;
      return false;
    }
    text += n;
    size -= n;
  }
  return true;
}

Fd createPrivateFileAnew(NativeHandle folder, const char* name, int flags) {
  // removeAt renames the old file to a name of its own before deleting it,
  // so the name is free at once, whoever holds the old file open. Another
  // process may put a file of its own at the name between the removal and
  // the creation; each round removes that one in turn.
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; round++) {
    if (removeAt(folder, name) != 0 && errno != ENOENT) return Fd();
    Fd file = openPrivateFile(folder, name, flags | kOpenNew);
    if (file.valid() || errno != EEXIST) return file;
  }
  errno = EEXIST;
  return Fd();
}
