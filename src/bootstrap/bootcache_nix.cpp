#include "bootstrap/bootcache_nix.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "bootstrap/fileutils_nix.h"
#include "bootstrap/folderwalk_nix.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

constexpr const char kHomeEnvironment[] = "HOME";
// Never writable by group or others, whatever the umask.
constexpr mode_t kFolderMode = 0755;

constexpr const char kOwnedByAnother[] =
    "Not using bootstrap folder %s: owned by uid %lu, not uid %lu";
constexpr const char kOpenToOthers[] =
    "Not using bootstrap folder %s: writable by group or others (mode %04o)";

constexpr const char kAboveOwnedByAnother[] =
    "Not using bootstrap folder %s: %s above it is owned by uid %lu";
constexpr const char kAboveOpenToOthers[] =
    "Not using bootstrap folder %s: %s above it is writable by group or others (mode %04o)";
constexpr const char kForeignLink[] =
    "Not using bootstrap folder %s: a link in %s, a sticky folder others can write, owned by uid "
    "%lu";

const char* processGetEnv(const char* name) {
  return getenv(name);
}

const char* processUserDatabaseHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry == nullptr ? nullptr : entry->pw_dir;
}

// Opens `name` in the folder open as `parent` as the bootstrap folder
// `path`, when it passes the tests that chooseBootstrapFolder names; an empty
// Fd when it does not. The tests are made on the open folder, so that a
// folder put in its place afterwards is not the one used. Like the JDK's own
// per-user folder for performance data.
Fd openPrivateFolder(int parent, const char* name, const char* path) {
  Fd folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (folder.get() < 0 || fstat(folder.get(), &info) != 0) return Fd();
  if (info.st_uid != geteuid()) {
    LOG_ERROR(kOwnedByAnother, path, static_cast<unsigned long>(info.st_uid),
              static_cast<unsigned long>(geteuid()));
    return Fd();
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG_ERROR(kOpenToOthers, path, static_cast<unsigned>(info.st_mode & 07777));
    return Fd();
  }
  // Writable as access decides: a read-only mount is not.
  if (faccessat(folder.get(), ".", W_OK, 0) != 0) return Fd();
  return folder;
}

// PATH_MAX: the longest path the system takes.
constexpr size_t kLongestFolderPath = PATH_MAX - 2 - kLongestEntryName;

// The ERROR line for a walk to the folder above `candidate` that was
// refused; nothing for a folder that is simply not there.
void reportRefusedWalk(const char* candidate, const FolderWalk& walk) {
  switch (walk.stop) {
    case WalkStop::kForeignOwner:
      LOG_ERROR(kAboveOwnedByAnother, candidate, walk.where, walk.owner);
      break;
    case WalkStop::kOpenMode:
      LOG_ERROR(kAboveOpenToOthers, candidate, walk.where, walk.mode);
      break;
    case WalkStop::kForeignLink:
      LOG_ERROR(kForeignLink, candidate, walk.where, walk.owner);
      break;
    case WalkStop::kNone:
    case WalkStop::kUnreachable:
      break;
  }
}

// Splits `path` into a new heap text for the folder above its last name and
// one for that name ("." above a bare name); false when it ends in no name
// of a folder that could be made ("", "/", ".", "..").
bool splitLastName(const char* path, HeapPtr<char>* above, HeapPtr<char>* name) {
  HeapPtr<char> copy(kvqa_dup(path));
  char* text = copy.get();
  size_t length = strlen(text);
  while (length > 1 && text[length - 1] == '/') text[--length] = '\0';
  char* slash = strrchr(text, '/');
  const char* last = slash == nullptr ? text : slash + 1;
  if (last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) return false;
  name->reset(kvqa_dup(last));
  if (slash == nullptr) {
    above->reset(kvqa_dup("."));
  } else if (slash == text) {
    above->reset(kvqa_dup("/"));
  } else {
    *slash = '\0';
    above->reset(kvqa_dup(text));
  }
  return true;
}

// True when `path` leads to a folder (links followed as the kernel follows
// them) that access(W_OK) lets this process write.
bool leadsToWritableFolder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && access(path, W_OK) == 0;
}

}  // namespace

size_t longestFolderPath() {
  return kLongestFolderPath;
}

// From "/" down: the folders above `candidate` are walked and checked
// (walkToFolder), then the folder itself is made in the last of them,
// opened there and checked (openPrivateFolder); *chosen names it without
// the links on the way.
Fd makeFolderUsable(const char* candidate, HeapPtr<char>* chosen) {
  if (!leavesRoomForEntries(candidate)) return Fd();
  HeapPtr<char> above;
  HeapPtr<char> name;
  if (!splitLastName(candidate, &above, &name)) return Fd();
  FolderWalk walk;
  if (!walkToFolder(above.get(), geteuid(), true, &walk)) {
    reportRefusedWalk(candidate, walk);
    return Fd();
  }
  HeapPtr<char> aboveSlash(strcmp(walk.path, "/") == 0 ? kvqa_dup("/")
                                                       : kvqa_concat(walk.path, "/"));
  HeapPtr<char> real(kvqa_concat(aboveSlash.get(), name.get()));
  // Links on the way may have made the path longer.
  if (!leavesRoomForEntries(real.get())) return Fd();
  // EEXIST: a folder, or something the open below refuses.
  mkdirat(walk.folder.get(), name.get(), kFolderMode);
  Fd folder = openPrivateFolder(walk.folder.get(), name.get(), real.get());
  if (folder.get() >= 0) *chosen = std::move(real);
  return folder;
}

// New heap copy of the home folder from "HOME" or else the user database,
// the first that is a writable folder (links followed as the kernel follows
// them); null when neither is. Its folders are checked when the bootstrap
// folder below it is made.
char* findHome(const FolderSources& sources) {
  const char* candidates[] = {sources.getEnv(kHomeEnvironment), sources.userDatabaseHome()};
  for (const char* home : candidates) {
    if (home == nullptr || home[0] == '\0') continue;
    if (leadsToWritableFolder(home)) return kvqa_dup(home);
  }
  return nullptr;
}

const FolderSources& processFolderSources() {
  static const FolderSources sources = {processGetEnv, processUserDatabaseHome};
  return sources;
}

int isDir(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

int isDirWritable(const char* path) {
  return isDir(path) && access(path, W_OK) == 0 ? 1 : 0;
}

int mkSubDirs(const char* path) {
  HeapPtr<char> copy(kvqa_dup(path));
  char* cursor = copy.get();
  while (*cursor == '/') cursor++;
  for (char* slash = strchr(cursor, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    bool stop = !isDir(copy.get()) && mkdir(copy.get(), kFolderMode) != 0;
    *slash = '/';
    if (stop) break;
  }
  return mkdir(path, kFolderMode) == 0 ? 1 : 0;
}

bool homeStillWritable(const char* home) {
  return leadsToWritableFolder(home);
}

char* baseAsSearched(const char* base) {
  return kvqa_dup(base);
}

extern "C" JNIEXPORT int issetugid() {
  return getuid() != geteuid() || getgid() != getegid() ? 1 : 0;
}
