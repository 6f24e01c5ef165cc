#include "bootstrap/bootcache_nix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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
constexpr mode_t kFolderMode = 0755;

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

// Creates `candidate` when it is not a folder yet; true when it is then a
// writable folder.
bool makeWritable(const char* candidate) {
  if (!isDir(candidate)) mkSubDirs(candidate);
  return isDirWritable(candidate) != 0;
}

const char* findHome(const FolderSources& sources) {
  const char* home = sources.getEnv(kHomeEnvironment);
  if (home != nullptr && isDirWritable(home)) return home;
  home = sources.userDatabaseHome();
  if (home != nullptr && home[0] != '\0' && isDirWritable(home)) return home;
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

char* copySystemProperty(jvmtiEnv* jvmti, const char* name) {
  JvmtiBuffer<char> value(jvmti);
  if (jvmti->GetSystemProperty(name, value.out()) != JVMTI_ERROR_NONE || value.get() == nullptr) {
    return nullptr;
  }
  return kvqa_dup(value.get());
}

char* chooseBootstrapFolder(jvmtiEnv* jvmti, const FolderSources& sources) {
  HeapPtr<char> explicitFolder(copySystemProperty(jvmti, kBootcacheDirProperty));
  if (explicitFolder.get() != nullptr && makeWritable(explicitFolder.get())) {
    return withSlash(explicitFolder.get());
  }

  HeapPtr<char> base(copySystemProperty(jvmti, kBaseProperty));
  bool fromProperty = base.get() != nullptr;
  if (!fromProperty) {
    const char* environment = sources.getEnv(kBaseEnvironment);
    if (environment != nullptr) base.reset(kvqa_dup(environment));
  }
  if (base.get() != nullptr) {
    HeapPtr<char> candidate(kvqa_concat(base.get(), kBaseSuffix));
    if (!makeWritable(candidate.get())) {
      LOG_FATAL(fromProperty ? kBasePropertyNotWritable : kBaseEnvironmentNotWritable,
                candidate.get());
      fatal_error_kill(0);
    }
    return withSlash(candidate.get());
  }

  const char* found = findHome(sources);
  if (found == nullptr) {
    LOG_DEBUG("Error finding user home, got NULL!");
    LOG_FATAL("%s", kNoSuitableFolder);
    fatal_error_kill(0);
  }
  HeapPtr<char> home(kvqa_dup(found));
  if (!isDirWritable(home.get())) {
    LOG_DEBUG("Found user home (%s) isn't writable!", home.get());
    LOG_FATAL("%s", kNoSuitableFolder);
    fatal_error_kill(0);
  }

  HeapPtr<char> candidate(kvqa_concat(home.get(), kHomeSuffix));
  if (!isDir(candidate.get())) {
    LOG_DEBUG("%s is not a dir, trying to make it!", candidate.get());
    mkSubDirs(candidate.get());
  }
  if (!isDirWritable(candidate.get())) {
    LOG_DEBUG("%s wasn't writable... a dir: %d", candidate.get(), isDir(candidate.get()));
    LOG_FATAL(kHomeNotWritable, home.get());
    fatal_error_kill(0);
  }
  return withSlash(candidate.get());
}

const char* getBootstrapFolder(jvmtiEnv* jvmti) {
  // Chosen during Agent_OnLoad, before any other thread exists.
  if (processState.bootstrapFolder == nullptr) {
    processState.bootstrapFolder = chooseBootstrapFolder(jvmti, processFolderSources());
  }
  return processState.bootstrapFolder;
}

void resetBootstrapFolderForTest() {
  HeapPtr<char> folder(processState.bootstrapFolder);
  processState.bootstrapFolder = nullptr;
}

extern "C" JNIEXPORT int issetugid() {
  return getuid() != geteuid() || getgid() != getegid() ? 1 : 0;
}
