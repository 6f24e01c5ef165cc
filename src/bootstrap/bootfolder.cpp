// The bootstrap folder search both platforms share: which places are tried
// in which order, what is said about each, and the chosen folder kept for
// the process. How a candidate is made usable and checked, and where the
// home is, are the platform twins' (bootcache_nix.cpp, bootcache_win.cpp).

#include <cstring>
#include <utility>

#include "bootstrap/bootcache_nix.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/compat.h"
#include "lifecycle/logging.h"

namespace {

constexpr const char kBootcacheDirProperty[] = "vorna.bootcache.dir";
constexpr const char kBaseProperty[] = "vorna.base";
constexpr const char kBaseEnvironment[] = "VORNA_BASE";
constexpr const char kBaseFolderName[] = "bootcache";
constexpr const char kHomeFolderName[] = ".kestorin";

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
// The home, then the separator: "HOME/.kestorin".
constexpr const char kHomeNotWritable[] =
    "Couldn't write to %s%s.kestorin. Please make sure that this location exists and is "
    "writable, or specify another location by setting the 'VORNA_BASE' system environment "
    "variable.";

// New heap text: `folder`, the separator, `name`.
char* inFolder(const char* folder, const char* name) {
  HeapPtr<char> withSeparator(kvqa_concat(folder, kFolderSeparator));
  return kvqa_concat(withSeparator.get(), name);
}

// The chosen folder's final form: `folder` with one separator appended,
// always.
char* withSeparator(const char* folder) {
  return kvqa_concat(folder, kFolderSeparator);
}

}  // namespace

bool leavesRoomForEntries(const char* folder) {
  size_t length = strlen(folder);
  if (length <= longestFolderPath()) return true;
  LOG_ERROR(kPathTooLong, folder, static_cast<unsigned long>(length),
            static_cast<unsigned long>(longestFolderPath()));
  return false;
}

char* chooseBootstrapFolder(jvmtiEnv* jvmti, const FolderSources& sources, Fd* descriptor) {
  HeapPtr<char> explicitFolder(copySystemProperty(jvmti, kBootcacheDirProperty));
  if (explicitFolder.get() != nullptr) {
    HeapPtr<char> chosen;
    Fd folder = makeFolderUsable(explicitFolder.get(), &chosen);
    if (folder.valid()) {
      *descriptor = std::move(folder);
      return withSeparator(chosen.get());
    }
  }

  HeapPtr<char> base(copySystemProperty(jvmti, kBaseProperty));
  bool fromProperty = base.get() != nullptr;
  if (!fromProperty) {
    const char* environment = sources.getEnv(kBaseEnvironment);
    if (environment != nullptr) base.reset(kvqa_dup(environment));
  }
  if (base.get() != nullptr) {
    base.reset(baseAsSearched(base.get()));
    HeapPtr<char> candidate(inFolder(base.get(), kBaseFolderName));
    HeapPtr<char> chosen;
    Fd folder = makeFolderUsable(candidate.get(), &chosen);
    if (!folder.valid()) {
      LOG_FATAL(fromProperty ? kBasePropertyNotWritable : kBaseEnvironmentNotWritable,
                candidate.get());
      fatal_error_kill(0);
    }
    *descriptor = std::move(folder);
    return withSeparator(chosen.get());
  }

  HeapPtr<char> home(findHome(sources));
  if (home.get() == nullptr) {
    LOG_DEBUG("Error finding user home, got NULL!");
    LOG_FATAL("%s", kNoSuitableFolder);
    fatal_error_kill(0);
  }
  if (!homeStillWritable(home.get())) {
    LOG_DEBUG("Found user home (%s) isn't writable!", home.get());
    LOG_FATAL("%s", kNoSuitableFolder);
    fatal_error_kill(0);
  }

  HeapPtr<char> homeFolder(inFolder(home.get(), kHomeFolderName));
  HeapPtr<char> candidate(inFolder(homeFolder.get(), kBaseFolderName));
  // A path too long is said once, by makeFolderUsable.
  bool roomy = strlen(candidate.get()) <= longestFolderPath();
  if (roomy && !isDir(candidate.get())) {
    LOG_DEBUG("%s is not a dir, trying to make it!", candidate.get());
  }
  HeapPtr<char> chosen;
  Fd folder = makeFolderUsable(candidate.get(), &chosen);
  if (!folder.valid()) {
    LOG_DEBUG("%s wasn't writable... a dir: %d", candidate.get(), isDir(candidate.get()));
    LOG_FATAL(kHomeNotWritable, home.get(), kFolderSeparator);
    fatal_error_kill(0);
  }
  *descriptor = std::move(folder);
  return withSeparator(chosen.get());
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
