#pragma once

// What the Windows twins share (lifecycle/platform_win.cpp,
// bootstrap/fileutils_win.cpp, bootstrap/bootcache_win.cpp): UTF-8 and
// UTF-16 texts, the system's error codes as errno values, and the token's
// SIDs the ownership checks compare with.

#include <windows.h>

#include <cstddef>

#include "lifecycle/heap.h"

// New heap UTF-16 copy of the UTF-8 text `text` (MultiByteToWideChar with
// MB_ERR_INVALID_CHARS); null, errno EILSEQ, when it is not valid UTF-8.
wchar_t* wideFromUtf8(const char* text);
// New heap UTF-8 copy of `length` UTF-16 units at `text` (-1: up to its
// NUL); null, errno EILSEQ, when they are not valid UTF-16.
char* utf8FromWide(const wchar_t* text, int length);

// errno's value for the system error `error` (ENOENT for a missing file,
// EEXIST, EACCES, ENOTEMPTY, ELOOP for a reparse point...; EIO otherwise).
int errnoFor(DWORD error);
// Sets errno from GetLastError(); returns false, for `return failed();`.
bool failed();

// The token's user and default owner (TokenUser, TokenOwner: Administrators
// for an elevated administrator), copied into blocks that live as long as
// this object. Both null when the token cannot be read.
struct TokenSids {
  HeapPtr<char> user;
  HeapPtr<char> owner;
  PSID userSid() const { return user.get(); }
  PSID ownerSid() const { return owner.get(); }
};
bool readTokenSids(TokenSids* sids);

// The path of the file or folder open as `handle` (GetFinalPathNameByHandleW,
// without the "\\?\" prefix of a drive path; "\\?\UNC\" becomes "\\"), as
// a new heap UTF-8 text; null, errno set, on failure.
char* pathOfHandle(HANDLE handle);

// Whether the security of the object open as `handle` (read with
// GetSecurityInfo: its owner and DACL) keeps it private to this token
// (folderSecurityIsPrivate). On false, the reason in `reason` (`size`
// bytes).
bool handleIsPrivate(HANDLE handle, char* reason, size_t size);
