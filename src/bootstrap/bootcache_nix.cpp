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
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

constexpr const char kBootcacheDirProperty[] = "vorna.bootcache.dir";
constexpr const char kBaseProperty[] = "vorna.base";
constexpr const char kBaseEnvironment[] = "VORNA_BASE";
constexpr const char kHomeEnvironment[] = "HOME";
constexpr const char kBaseSuffix[] = "/bootcache";
constexpr const char kHomeSuffix[] = "/.kestorin/bootcache";
// Never writable by group or others, whatever the umask.
constexpr mode_t kFolderMode = 0755;

constexpr const char kOwnedByAnother[] =
    "Not using bootstrap folder %s: owned by uid %lu, not uid %lu";
constexpr const char kOpenToOthers[] =
    "Not using bootstrap folder %s: writable by group or others (mode %04o)";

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
    "Couldn't write to %s/.kestorin. Please make sure that this location exists and is "
    "writable, or specify another location by setting the 'VORNA_BASE' system environment "
    "variable.";

const char* processGetEnv(const char* name) {
  return getenv(name);
}

const char* processUserDatabaseHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry == nullptr ? nullptr : entry->pw_dir;
}

// `folder` with one "/" appended, always: the chosen folder's final form.
char* withSlash(const char* folder) {
  return kvqa_concat(folder, "/");
}

// Opens `path` as the bootstrap folder, when it passes the tests that
// chooseBootstrapFolder names; an empty Fd when it does not. The tests are
// made on the open folder, so that a folder put in its place afterwards is
// not the one used. Like the JDK's own per-user folder for performance data.
Fd openPrivateFolder(const char* path) {
  Fd folder(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// The longest folder path whose files all have paths the system takes: the
// folder, its "/", the longest name, the NUL. The bootstrap run and the boot
// class path name the jar and the run's log by path.
constexpr size_t kLongestFolderPath = PATH_MAX - 2 - kLongestEntryName;

// True when `folder` leaves room for the names the agent puts in it; false,
// after an ERROR line naming it, when it does not: such a folder is one that
// cannot be written, refused before anything is created in or for it.
bool leavesRoomForEntries(const char* folder) {
  size_t length = strlen(folder);
  if (length <= kLongestFolderPath) return true;
  LOG_ERROR(kPathTooLong, folder, static_cast<unsigned long>(length),
            static_cast<unsigned long>(kLongestFolderPath));
  return false;
}

// Creates `candidate` when it is not a folder yet; a descriptor open on it
// when it is then a folder the agent may use, else an empty Fd.
Fd makeUsable(const char* candidate) {
  if (!leavesRoomForEntries(candidate)) return Fd();
  if (!isDir(candidate)) mkSubDirs(candidate);
  return openPrivateFolder(candidate);
}

// New heap text: `path` with its symbolic links resolved, or a copy of it
// when it cannot be resolved (it does not exist yet, say). Only the
// bootstrap folder itself must not be a link: home folders and bases that
// lead elsewhere (a home on another disk, a network mount) are common.
char* resolved(const char* path) {
  char* real = getRealPath(path);
  return real != nullptr ? real : kvqa_dup(path);
}

// New heap text: the home folder, resolved, from "HOME" or else the user
// database, the first that is a writable folder; null when neither is.
char* findHome(const FolderSources& sources) {
  const char* candidates[] = {sources.getEnv(kHomeEnvironment), sources.userDatabaseHome()};
  for (const char* home : candidates) {
    if (home == nullptr || home[0] == '\0') continue;
    HeapPtr<char> real(resolved(home));
    if (isDirWritable(real.get())) return real.release();
  }
  return nullptr;
}

}  // namespace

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

char* chooseBootstrapFolder(jvmtiEnv* jvmti, const FolderSources& sources, Fd* descriptor) {
  HeapPtr<char> explicitFolder(copySystemProperty(jvmti, kBootcacheDirProperty));
  if (explicitFolder.get() != nullptr) {
    Fd folder = makeUsable(explicitFolder.get());
    if (folder.get() >= 0) {
      *descriptor = std::move(folder);
      return withSlash(explicitFolder.get());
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
    if (folder.get() < 0) {
      LOG_FATAL(fromProperty ? kBasePropertyNotWritable : kBaseEnvironmentNotWritable,
                candidate.get());
      fatal_error_kill(0);
    }
    *descriptor = std::move(folder);
    return withSlash(candidate.get());
  }

  HeapPtr<char> home(findHome(sources));
  if (home.get() == nullptr) {
    LOG_DEBUG("Error finding user home, got NULL!");
    LOG_FATAL("%s", kNoSuitableFolder);
    fatal_error_kill(0);
  }
  if (!isDirWritable(home.get())) {
    LOG_DEBUG("Found user home (%s) isn't writable!", home.get());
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
  if (folder.get() < 0) {
    LOG_DEBUG("%s wasn't writable... a dir: %d", candidate.get(), isDir(candidate.get()));
    LOG_FATAL(kHomeNotWritable, home.get());
    fatal_error_kill(0);
  }
  *descriptor = std::move(folder);
  return withSlash(candidate.get());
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

extern "C" JNIEXPORT int issetugid() {
  return getuid() != geteuid() || getgid() != getegid() ? 1 : 0;
}
