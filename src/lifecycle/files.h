#pragma once

#include <cstddef>
#include <cstdint>

#include "lifecycle/compat.h"

// Owner of one open file or folder (a descriptor; a HANDLE on Windows):
// closes it when it goes out of scope, unless release() handed it out first.
class Fd {
 public:
  explicit Fd(NativeHandle fd = kNoHandle) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  NativeHandle get() const { return fd_; }
  bool valid() const { return fd_ != kNoHandle; }
  NativeHandle release() {
    NativeHandle fd = fd_;
    fd_ = kNoHandle;
    return fd;
  }
  // Closes what is held, if anything, and takes `fd` instead.
  void reset(NativeHandle fd = kNoHandle);

 private:
  NativeHandle fd_;
};

// Which file an open file or a path leads to: its device and inode (on
// Windows the volume's serial number and the 128-bit file id of FileIdInfo).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t inodeHigh = 0;
};
inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.inodeHigh == b.inodeHigh;
}
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) {
  return !(a == b);
}

// What the agent checks of a file it opened, read on the open file itself.
struct FileStatus {
  FileIdentity identity;
  bool regular = false;      // a regular file (on Windows a disk file, no folder, no reparse point)
  bool ownedByUser = false;  // the effective user's (the token's user or default owner)
  bool writableByOthers =
      false;  // group or others may write it (an ACE grants another SID a write right)
  bool openableByOthers = false;  // group or others may open it at all
  bool privateMode = false;       // exactly the private mode (0600; a protected owner-only DACL)
  uint64_t size = 0;
  unsigned long owner = 0;  // the owner's uid, for messages (0 on Windows)
  unsigned mode = 0;        // the permission bits, for messages (0 on Windows)
  // For messages: the owner and the effective user ("uid 5", "uid 1000";
  // SIDs on Windows), and who besides the owner may write ("group or others
  // (mode 0664)"; "S-1-1-0 (Everyone), access mask 0x001f01ff").
  char ownerText[192] = "";
  char userText[192] = "";
  char writersText[256] = "";
};

// How openFileAt opens: one access, and the creation rule.
constexpr int kOpenRead = 0;
constexpr int kOpenWrite = 1;
constexpr int kOpenReadWrite = 2;
constexpr int kOpenAccessMask = 3;
constexpr int kOpenCreate = 4;  // create the file when missing
constexpr int kOpenNew = 8;     // with kOpenCreate: fail (EEXIST) unless the file is new
// On Windows, while the file is open others may only read it: no one
// writes, renames or deletes it (sharing read alone). Nothing on POSIX.
constexpr int kOpenOthersReadOnly = 16;

// Opens the file `name` in the folder open as `folder` (kCurrentFolder:
// `name` as a path of its own) as `flags` say, never following a symbolic
// link (or, on Windows, any reparse point) at `name` (ELOOP), never waiting
// on a FIFO, never inherited by a child process. A file it creates is
// private from the start (mode 0600; a protected DACL granting the user
// alone). On Windows a `name` holding `\`, `/` or `:` (which would name
// another folder's file or an alternate data stream) is refused (EINVAL)
// unless `folder` is kCurrentFolder. Returns an empty Fd, errno set, on
// failure.
Fd openFileAt(NativeHandle folder, const char* name, int flags);

// Opens `path` for reading, links followed, not inherited, never waiting
// on a FIFO (whose type the caller then refuses); an empty Fd,
// errno set, on failure.
Fd openPathForReading(const char* path);

// The status of the file open as `file`; false, errno set, when it cannot
// be read.
bool statusOf(NativeHandle file, FileStatus* status);
// The identity of the file `path` leads to, links followed; false, errno
// set, when there is none.
bool identityOfPath(const char* path, FileIdentity* identity);

// Makes the file open as `file` private (mode 0600; a protected DACL that
// grants its user alone full control); false, errno set, on failure.
bool makePrivate(NativeHandle file);

// Removes the name `name` (a file or a link, never what a link leads to) in
// the folder open as `folder`: 0, or -1 with errno (ENOENT when nothing is
// there; EISDIR or EPERM for a folder). On Windows the file is renamed to
// a new name of its own in the same folder first and then deleted, so the
// name is free at once even while others hold the file open.
int removeAt(NativeHandle folder, const char* name);
// Removes the empty folder `name` in the folder open as `folder`: 0, or -1
// with errno (ENOTEMPTY or EEXIST when it holds anything).
int removeFolderAt(NativeHandle folder, const char* name);

// Waits for the exclusive lock of the whole file open as `file` (flock;
// LockFileEx), held until the file is closed. False, errno set, on failure.
bool lockExclusive(NativeHandle file);

// Reads exactly `size` bytes at `offset`, never through the C runtime's
// text mode; false on an error or a short file.
bool readAt(NativeHandle file, void* buffer, size_t size, uint64_t offset);
// Writes all `size` bytes of `text` at the file's current offset; false,
// errno set, when it cannot.
bool writeAll(NativeHandle file, const char* text, size_t size);

// The mode of every file the agent keeps for itself: the log files hold the
// JVM's system properties, passwords given as "-D" options among them, and
// anyone who can open the lock file can take the lock.
constexpr unsigned kPrivateFileMode = 0600;

// Opens the file `name` in the folder open as `folder` (kCurrentFolder:
// `name` as a path of its own) for this user alone, as openFileAt with
// `flags` (kOpenWrite or kOpenReadWrite, and kOpenNew to insist on a new
// file) and kOpenCreate. A new file is private. An existing one must be a
// regular file (else EINVAL) of the effective user (else EPERM), and is
// made private too: a file created before this rule may be readable by
// everyone. Its content is left as it is, so that a caller truncates only a
// file it then uses. Returns an empty Fd, errno set, on failure.
Fd openPrivateFile(NativeHandle folder, const char* name, int flags);

// Makes the file `name` in the folder open as `folder` a new one, private,
// as openPrivateFile with kOpenNew: whatever stood at the name first loses
// it (a file, a link, another user's file; the name only, never what a link
// points to), so a descriptor someone opened on the old file sees nothing
// written from now on. A directory there stays, and the call fails. Of
// processes doing so at once, each ends with a file of its own, and the last
// one's keeps the name. On Linux and macOS the file is made beside `name`
// under a temporary name ("NAME.PID.HEX", which only a process killed
// before the rename leaves behind) and renamed over it in one step; on
// Windows the old file is renamed away and deleted (removeAt) and the new
// one created, again while another process takes the name first. Returns
// an empty Fd, errno set, on failure. Defined in the platform twins.
Fd createPrivateFileAnew(NativeHandle folder, const char* name, int flags);
