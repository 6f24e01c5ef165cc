#include "bootstrap/folderwalk_nix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Never writable by group or others, whatever the umask.
constexpr mode_t kMadeFolderMode = 0755;

#ifdef __APPLE__
// macOS has no O_PATH: folders on the way are opened for reading.
constexpr int kWalkFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// O_PATH needs no read permission on the folder (a 0711 one passes) and
// stands for the link itself when the name is one.
constexpr int kWalkFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Looks at `name` in the folder open as `dir` without following a link:
// fills *info and, for a folder, opens it into *handle (on Linux a handle
// on whatever the name is, a link included). 0, or -1 with errno set. The
// folder's information comes from the descriptor the walk goes on with.
int lookAt(int dir, const char* name, struct stat* info, Fd* handle) {
#ifdef __APPLE__
  if (fstatat(dir, name, info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(info->st_mode)) return 0;
  Fd folder(openat(dir, name, kWalkFolderFlags));
  if (folder.get() < 0 || fstat(folder.get(), info) != 0) return -1;
  *handle = std::move(folder);
  return 0;
#else
  // fstat of an O_PATH descriptor rather than fstatat: the library binds
  // fstat to an entry point that glibc 2.17 has (lifecycle/glibc_compat).
  Fd any(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (any.get() < 0 || fstat(any.get(), info) != 0) return -1;
  *handle = std::move(any);
  return 0;
#endif
}

// Reads the link `name` of the folder `dir` that lookAt gave `handle` for
// into `target` (NUL-terminated); its length, or -1 when it does not fit.
ssize_t readLink(int dir, const char* name, const Fd& handle, char* target, size_t size) {
#ifdef __APPLE__
  (void)handle;
  ssize_t length = readlinkat(dir, name, target, size);
#else
  // The very link looked at, whatever the name holds now.
  (void)dir;
  (void)name;
  ssize_t length = readlinkat(handle.get(), "", target, size);
#endif
  if (length <= 0 || static_cast<size_t>(length) >= size) return -1;
  target[length] = '\0';
  return length;
}

bool stickyAndOpenToOthers(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// Records a refusal of the folder at `where` with `info`; false.
bool refuse(FolderWalk* walk, WalkStop stop, const char* where, const struct stat& info,
            uid_t owner) {
  walk->stop = stop;
  snprintf(walk->where, sizeof(walk->where), "%s", where[0] == '\0' ? "/" : where);
  walk->owner = static_cast<unsigned long>(owner);
  walk->mode = static_cast<unsigned>(info.st_mode & 07777);
  return false;
}

// Checks the folder reached at `where` (with `info` from its descriptor);
// false after recording why it may not stand above the bootstrap folder.
bool passes(const struct stat& info, uid_t user, const char* where, FolderWalk* walk) {
  if (info.st_uid != 0 && info.st_uid != user) {
    return refuse(walk, WalkStop::kForeignOwner, where, info, info.st_uid);
  }
  // A sticky folder lets no one else rename or remove what is the user's
  // (or root's) in it; the folder below is checked in turn.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return refuse(walk, WalkStop::kOpenMode, where, info, info.st_uid);
  }
  return true;
}

// `resolved` with "/" and `name` appended; false when it would not fit.
bool append(char* resolved, const char* name) {
  size_t used = strlen(resolved);
  size_t length = strlen(name);
  if (used + 1 + length >= PATH_MAX) return false;
  resolved[used] = '/';
  memcpy(resolved + used + 1, name, length + 1);
  return true;
}

// What is left to walk: the names of the path, with each link's target put
// in front of the rest as it is met. Twice PATH_MAX and a "/": a target and
// the rest of a path that each fit.
struct Pending {
  char text[2 * PATH_MAX + 2];
  size_t next = 0;
  // Names that start at or after this offset come from the path itself and
  // may be made; those of a link's target may not.
  size_t creatableFrom = 0;
};

// Puts `target` in front of what follows `end` in *pending; false when it
// does not fit.
bool splice(Pending* pending, const char* target, size_t end) {
  char rest[sizeof(pending->text)];
  size_t restLength = strlen(pending->text + end);
  memcpy(rest, pending->text + end, restLength + 1);
  size_t targetLength = strlen(target);
  if (targetLength + 1 + restLength >= sizeof(pending->text)) return false;
  size_t creatable = pending->creatableFrom > end ? pending->creatableFrom - end : 0;
  memcpy(pending->text, target, targetLength);
  pending->text[targetLength] = '/';
  memcpy(pending->text + targetLength + 1, rest, restLength + 1);
  pending->next = 0;
  pending->creatableFrom = targetLength + 1 + creatable;
  return true;
}

// Opens "/" into *current with its information; false when it cannot.
bool openRoot(Fd* current, struct stat* info) {
  Fd root(open("/", kWalkFolderFlags));
  if (root.get() < 0 || fstat(root.get(), info) != 0) return false;
  *current = std::move(root);
  return true;
}

}  // namespace

bool walkToFolder(const char* path, uid_t user, bool create, FolderWalk* walk) {
  walk->stop = WalkStop::kUnreachable;
  walk->path[0] = '\0';
  walk->where[0] = '\0';
  if (path == nullptr || path[0] == '\0') return false;

  Pending pending;
  if (path[0] == '/') {
    if (strlen(path) >= PATH_MAX) return false;
    snprintf(pending.text, sizeof(pending.text), "%s", path);
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    if (strlen(cwd) + 1 + strlen(path) >= PATH_MAX) return false;
    snprintf(pending.text, sizeof(pending.text), "%s/%s", cwd, path);
  }

  // walk->path holds the folder reached so far; "" stands for "/".
  char* resolved = walk->path;
  Fd current;
  struct stat currentInfo;
  if (!openRoot(&current, &currentInfo)) return false;
  if (!passes(currentInfo, user, "/", walk)) return false;
  int links = 0;

  for (;;) {
    size_t start = pending.next;
    while (pending.text[start] == '/') start++;
    if (pending.text[start] == '\0') break;
    size_t end = start;
    while (pending.text[end] != '/' && pending.text[end] != '\0') end++;
    char name[NAME_MAX + 1];
    if (end - start > NAME_MAX) return false;
    memcpy(name, pending.text + start, end - start);
    name[end - start] = '\0';
    pending.next = end;

    if (strcmp(name, ".") == 0) continue;
    if (strcmp(name, "..") == 0) {
      // The folder above the one reached, as the kernel takes "..": the
      // text loses its last name, and the folder is checked again.
      Fd up(openat(current.get(), "..", kWalkFolderFlags));
      struct stat upInfo;
      if (up.get() < 0 || fstat(up.get(), &upInfo) != 0) return false;
      char* slash = strrchr(resolved, '/');
      if (slash != nullptr) *slash = '\0';
      if (!passes(upInfo, user, resolved, walk)) return false;
      current = std::move(up);
      currentInfo = upInfo;
      continue;
    }

    struct stat info;
    Fd handle;
    int looked = lookAt(current.get(), name, &info, &handle);
    if (looked != 0 && errno == ENOENT && create && start >= pending.creatableFrom) {
      // EEXIST: someone made it meanwhile; it is looked at like any other.
      if (mkdirat(current.get(), name, kMadeFolderMode) != 0 && errno != EEXIST) return false;
      looked = lookAt(current.get(), name, &info, &handle);
    }
    if (looked != 0) return false;

    if (S_ISLNK(info.st_mode)) {
      if (stickyAndOpenToOthers(currentInfo) && info.st_uid != user &&
          info.st_uid != currentInfo.st_uid) {
        return refuse(walk, WalkStop::kForeignLink, resolved, currentInfo, info.st_uid);
      }
      if (++links > kMostLinksFollowed) return false;
      char target[PATH_MAX];
      if (readLink(current.get(), name, handle, target, sizeof(target)) < 0) return false;
      if (!splice(&pending, target, end)) return false;
      if (target[0] == '/') {
        resolved[0] = '\0';
        if (!openRoot(&current, &currentInfo)) return false;
        if (!passes(currentInfo, user, "/", walk)) return false;
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return false;
    if (!append(resolved, name)) return false;
    if (!passes(info, user, resolved, walk)) return false;
    current = std::move(handle);
    currentInfo = info;
  }

  if (resolved[0] == '\0') snprintf(walk->path, sizeof(walk->path), "/");
  walk->folder = std::move(current);
  walk->stop = WalkStop::kNone;
  return true;
}
