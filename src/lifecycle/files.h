#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Owner of one file descriptor: closes it when it goes out of scope, unless
// release() handed it out first.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_;
};

// The mode of every file the agent keeps for itself: the log files hold the
// JVM's system properties, passwords given as "-D" options among them, and
// anyone who can open the lock file can take the lock.
constexpr mode_t kPrivateFileMode = 0600;

// Opens the file `name` in the folder open as `folder` (AT_FDCWD: `name` as
// a path of its own) for this user alone, as openat with `flags` (O_WRONLY
// or O_RDWR, and O_EXCL to insist on a new file) and O_CREAT would, and
// close-on-exec. A symbolic link at `name` is never followed (ELOOP), and a
// FIFO there does not hold the open up. A new file gets mode 0600. An
// existing one must be a regular file (else EINVAL) of the effective user
// (else EPERM), and gets mode 0600 too: a file created before this rule may
// be readable by everyone. Its content is left as it is, so that a caller
// truncates only a file it then uses. Returns an empty Fd, errno set, on
// failure.
Fd openPrivateFile(int folder, const char* name, int flags);

// Makes the file `name` in the folder open as `folder` a new one, private,
// as openPrivateFile with O_EXCL: whatever stood at the name first loses it
// (a file, a link, another user's file; the name only, never what a link
// points to), so a descriptor someone opened on the old file sees nothing
// written from now on. A directory there stays, and the call fails. Of
// processes doing so at once, each ends with a file of its own, and the last
// one's keeps the name. The file is made beside `name` under a temporary
// name ("NAME.PID.HEX"), which only a process killed before the rename
// leaves behind. Returns an empty Fd, errno set, on failure.
Fd createPrivateFileAnew(int folder, const char* name, int flags);

// Which file a descriptor or a path leads to: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
inline FileIdentity identityOf(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}
inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) {
  return !(a == b);
}
