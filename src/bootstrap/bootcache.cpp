#include "bootstrap/bootcache.h"

#include <errno.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "bootstrap/argfile.h"
#include "bootstrap/bootcache_nix.h"
#include "bootstrap/exec.h"
#include "bootstrap/fileutils_nix.h"
#include "bootstrap/zipfile.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/build_id.h"
#include "lifecycle/files.h"
#include "lifecycle/logging.h"

// The jar of the last cache hit, open, until emulation takes it.
struct CheckedJar {
  ZipReader jar;
  HeapPtr<char> path;
  FileIdentity identity;
};

namespace {

constexpr const char* kIgnoredPropertyPrefixes[] = {
    "vorna.log.file", "vorna.notification", "vorna.bootcache.dir",
    "idea.launcher.", "was.status.socket",  "java.class.path",
    "test.",          "sun.boot.",          "sun.java.",
};
// Known to the child through its own JVM; passing them on would pin the
// child to values that belong to this JVM's launcher.
constexpr const char* kNotPassedPrefixes[] = {"java.home", "java.vm."};

// Launcher options that end the options (exact matches, then prefixes).
constexpr const char* kEndingOptions[] = {"-m",    "-listmods", "-version", "-fullversion",
                                          "-help", "-?",        "-X"};
constexpr const char kEndingOptionPrefix[] = "-listmods:";
// Launcher options whose value is the next argument.
constexpr const char* kValueOptions[] = {"-classpath",         "-cp",      "-modulepath", "-mp",
                                         "-upgrademodulepath", "-addmods", "-limitmods"};

constexpr const char kShareClassesPrefix[] = "-Xshareclasses:";
constexpr const char kShareClassesNone[] = "-Xshareclasses:none";
constexpr const char kXOptionPrefix[] = "-X";
constexpr const char* kDroppedXPrefixes[] = {
    "-Xdebug",
    "-Xrunjdwp",
    "-Xmx",
    "-Xms",
    "-Xmn",
    "-XX:NewSize",
    "-XX:MaxPermSize",
    "-XX:MaxNewSize",
    "-XX:ReservedCodeCacheSize",
};
constexpr const char kAgentPathPrefix[] = "-agentpath";
constexpr const char kAgentPathOption[] = "-agentpath:";
constexpr const char kOwnName[] = "kestorin";

constexpr const char kJavaHomeProperty[] = "java.home";
constexpr const char kClassPathProperty[] = "java.class.path";
constexpr const char kSkipClassPathProperty[] = "vorna.skipcp";
constexpr const char kPropertyOptionFormat[] = "-D%s=%s";
constexpr const char kBootstrapRunOption[] = "-Dvorna.tamsel.bootstrap_run=true";
constexpr const char kBootstrapPathOption[] = "-Dvorna.tamsel.bootstrap_path=";
constexpr const char kClassPathOption[] = "-cp";
constexpr const char kJavaAgentOption[] = "-javaagent:";
constexpr const char kBootClassPathOption[] = "-Xbootclasspath:";
constexpr const char kLogFileOption[] = "-Dvorna.log.file=";
constexpr const char kLogLevelOption[] = "-Dvorna.log=trace";
constexpr const char kNoNativeMessOption[] = "-Dvorna.no.native.mess=true";

// The owner and the writers as the platform names them: "uid 5", "uid
// 1000" and "group or others (mode 0664)" on Linux and macOS, SIDs on
// Windows.
constexpr const char kJarOwnedByAnother[] = "Not using bootstrap jar %s: owned by %s, not %s";
constexpr const char kJarOpenToOthers[] = "Not using bootstrap jar %s: writable by %s";
constexpr const char kJarNameTakenByFolder[] =
    "Not using bootstrap jar %s: a directory that is not empty stands at its name";
constexpr const char kJarNotCreated[] = "Unable to create bootstrap jar %s: %s";

template <size_t N>
bool startsWithAny(const char* text, const char* const (&prefixes)[N]) {
  for (const char* prefix : prefixes) {
    if (strncmp(text, prefix, strlen(prefix)) == 0) return true;
  }
  return false;
}

template <size_t N>
bool equalsAny(const char* text, const char* const (&candidates)[N]) {
  for (const char* candidate : candidates) {
    if (strcmp(text, candidate) == 0) return true;
  }
  return false;
}

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// New heap text from a printf format.
char* format(const char* pattern, ...) KESTORIN_PRINTF(1, 2);
char* format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  // The analyzer takes the list for uninitialized right after va_start.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  int length = vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  if (length < 0) length = 0;
  size_t size = static_cast<size_t>(length) + 1;
  char* text = static_cast<char*>(kvqa_malloc(size));
  va_start(args, pattern);
  vsnprintf(text, size, pattern, args);
  va_end(args);
  return text;
}

// True when -agentpath option `argument` names the file `ownLibrary`.
bool loadsLibrary(const char* argument, const char* ownLibrary) {
  if (ownLibrary == nullptr || !startsWith(argument, kAgentPathOption)) return false;
  // The JVM splits the option at its first "=": path, then options text.
  const char* path = argument + strlen(kAgentPathOption);
  const char* separator = strchr(path, '=');
  HeapPtr<char> pathOnly(separator == nullptr ? kvqa_dup(path)
                                              : static_cast<char*>(kvqa_malloc(
                                                    static_cast<size_t>(separator - path) + 1)));
  if (separator != nullptr) {
    memcpy(pathOnly.get(), path, static_cast<size_t>(separator - path));
    pathOnly.get()[separator - path] = '\0';
  }
  HeapPtr<char> resolved(getRealPath(pathOnly.get()));
  return resolved.get() != nullptr && strcmp(resolved.get(), ownLibrary) == 0;
}

void digestPiece(MD5_State* state, const char* text) {
  // The terminator goes in too: it keeps the pieces apart.
  MD5_Update(state, text, strlen(text) + 1);
}

// The exclusive lock on a bootstrap jar's lock file, held for its lifetime.
// The lock file stays on disk: removing it would let a JVM that opened the
// old file and one that creates a new file both believe they hold the lock.
// The wait has no bound, so the file is private (0600, made so at creation):
// anyone who could open it could take the lock and hold every start up for
// good. The one exception to "never removed" is a lock file that group or
// others could open (only the user's own chmod makes one: every file of this
// name is created 0600, and the name carries the build identifier, so no
// earlier build's file has it). Others may hold a descriptor on such a file,
// so it is removed, unlocked, and a new one made. No JVM ever works under
// such a file, so removing it takes the lock from none; and each JVM, once it
// holds a lock, checks that the name still leads to the file it locked, and
// otherwise starts over on the new one. Two JVMs replacing the same open
// file at the very same moment may still remove each other's new one and
// both go on; they then generate the same jar together, which can fail a
// start, never inject.
class CacheLock {
 public:
  // The lock file `name` in the folder open as `folder`; `path` names it in
  // messages.
  CacheLock(NativeHandle folder, const char* name, const char* path) {
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; round++) {
      Fd lock = openLockFile(folder, name);
      FileStatus info;
      if (!lock.valid() || !statusOf(lock.get(), &info)) {
        LOG_DEBUG("Unable to open lock file %s, going on without it", path);
        return;
      }
      if (info.openableByOthers) {
        removeIfStillThere(folder, name, info.identity);
        LOG_DEBUG("Replaced lock file %s, which others could open", path);
        continue;
      }
      if (!lockExclusive(lock.get())) {
        LOG_DEBUG("Unable to lock %s, going on without it", path);
        return;
      }
      if (nameLeadsTo(folder, name, info.identity)) {
        fd_ = std::move(lock);
        return;
      }
      // Replaced while this JVM waited: the lock that counts is the new one's.
    }
    LOG_DEBUG("Unable to lock %s, going on without it", path);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  // The lock file, created 0600 when missing; an existing one that others
  // could open is left at its mode (the caller tells by it), any other is
  // set to 0600 (a umask may have taken the user's own bits). Empty when it
  // is a link, no regular file or another user's. Close-on-exec: the child
  // JVM must not inherit (and so extend) the lock.
  static Fd openLockFile(NativeHandle folder, const char* name) {
    Fd lock = openFileAt(folder, name, kOpenRead | kOpenCreate);
    FileStatus info;
    if (!lock.valid() || !statusOf(lock.get(), &info) || !info.regular || !info.ownedByUser) {
      return Fd();
    }
    if (!info.openableByOthers && !info.privateMode) makePrivate(lock.get());
    return lock;
  }
  // Whether the name leads to the file `identity`, looked at through a
  // descriptor of its own (never through a link).
  static bool nameLeadsTo(NativeHandle folder, const char* name, FileIdentity identity) {
    Fd now = openFileAt(folder, name, kOpenRead);
    FileStatus info;
    return now.valid() && statusOf(now.get(), &info) && info.identity == identity;
  }
  // Removes the name when it still leads to the file `identity`: a new lock
  // file another JVM made meanwhile is left alone.
  static void removeIfStillThere(NativeHandle folder, const char* name, FileIdentity identity) {
    if (nameLeadsTo(folder, name, identity)) removeAt(folder, name);
  }

  Fd fd_;  // closing it drops the lock
};

// Hands the open jar of a cache hit over to emulation (processState.checkedJar),
// replacing one that nobody took. Written by whichever thread checks the
// cache (tests run several at once), hence the exchange.
void keepCheckedJar(const char* path, ZipReader* jar, FileIdentity identity) {
  HeapPtr<CheckedJar> checked =
      kvqa_new<CheckedJar>(std::move(*jar), HeapPtr<char>(kvqa_dup(path)), identity);
  HeapPtr<CheckedJar> replaced(
      processState.checkedJar.exchange(checked.release(), std::memory_order_acq_rel));
}

// Removes whatever stands at the jar's name `name` in the folder open as
// `folder`: a file or a link (the link goes, not its target), or an empty
// directory. False, after an ERROR line, when a directory that is not empty
// stands there: it is the user's to look at, not the agent's to empty.
bool removeJar(NativeHandle folder, const char* name, const char* path) {
  if (removeAt(folder, name) == 0) {
    LOG_DEBUG("Removed bootstrap jar %s", path);
    return true;
  }
  // Linux says EISDIR for a directory, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return true;
  if (removeFolderAt(folder, name) == 0) {
    LOG_DEBUG("Removed bootstrap jar %s", path);
    return true;
  }
  if (errno != ENOTEMPTY && errno != EEXIST) return true;
  LOG_ERROR(kJarNameTakenByFolder, path);
  return false;
}

// Makes the file the bootstrap run writes the jar into: new, empty and
// 0600, this user's, before the run starts. The Java side writes the jar at
// the path it is given, into this file, which keeps its mode: there is no
// moment at which group or others could open the jar, whatever the umask
// (a descriptor opened then would stay valid after any later chmod). False,
// after an ERROR line, when it cannot be made; no run is worth starting then.
bool createJarForRun(NativeHandle folder, const char* name, const char* path) {
  Fd jar = openPrivateFile(folder, name, kOpenWrite | kOpenNew);
  if (jar.valid()) return true;
  LOG_ERROR(kJarNotCreated, path, strerror(errno));
  return false;
}

// After a bootstrap run that ended well: the jar is checked again on the
// descriptor it is then used through, and kept for emulation. One that
// fails (the run replaced the file with one of the umask's mode or another
// user's, or wrote nothing) is removed, and the load goes on as after a run
// that wrote no jar: emulation and the boot class path patch find none and
// end the JVM with their FATAL line, and the next start runs again.
void keepJarOfRun(NativeHandle folder, const char* name, const char* path) {
  ZipReader jar;
  FileIdentity identity;
  if (openBootstrapJar(folder, name, path, &jar, &identity) == JarCheck::kUsable) {
    keepCheckedJar(path, &jar, identity);
    return;
  }
  LOG_DEBUG("The bootstrap run left no usable jar at %s", path);
  removeJar(folder, name, path);
}

// The bootstrap run's own log, written by the Java side at trace level, holds
// the system properties, passwords given as "-D" options among them. It is
// made here, new, empty and private, before the run starts, so the run
// writes into a file only this user can read; whatever stood at its name (an
// older log, a link, another user's file) is removed first, never followed.
void prepareChildLog(NativeHandle folder, const char* name, const char* path) {
  removeAt(folder, name);
  Fd log = openPrivateFile(folder, name, kOpenWrite | kOpenNew);
  if (!log.valid()) LOG_DEBUG("Unable to create the bootstrap run's log file %s", path);
}

static_assert(sizeof("kestorin-bootstrap-.jar") - 1 + kMD5TextSize - 1 +
                      sizeof(kArgumentFileSuffix) - 1 <=
                  kLongestEntryName,
              "the bootstrap folder's path check must know the longest name kept in it");
static_assert(sizeof(kLockFileSuffix) <= sizeof(kArgumentFileSuffix) &&
                  sizeof(kChildLogSuffix) <= sizeof(kArgumentFileSuffix),
              "the argument file has the longest suffix");

// Tells which launcher the bootstrap run gets: HotSpot and J9 publish this
// version before any agent loads, JDK 8's as "1.8". A "-D" option cannot
// change it, and it names the JDK whose java.home/bin/java the run starts.
constexpr const char kVmVersionProperty[] = "java.vm.specification.version";

// Sorts the run's options (`count` texts, the launcher's and main class's
// left out) into what stays on its command line (`commandLine`) and what
// its VM options file carries (`fileOptions`). The launcher's class path
// stays: a "-Djava.class.path" in the file would lose to the one the
// launcher sets itself. So do the options the launcher acts on. A VM
// options file this JVM was started with (kept among its options) cannot
// be named from another one: its options go into the file in its place,
// read now as the JVM reads them. False, after an ERROR line, when that
// file cannot be read.
bool sortRunOptions(int count, const char* const* options, TextList* commandLine,
                    TextList* fileOptions) {
  for (int i = 0; i < count; i++) {
    const char* option = options[i];
    if (strcmp(option, kClassPathOption) == 0 && i + 1 < count) {
      commandLine->add(kvqa_dup(option));
      commandLine->add(kvqa_dup(options[++i]));
    } else if (startsWith(option, kVmOptionsFileOption)) {
      const char* path = option + strlen(kVmOptionsFileOption);
      if (!readOptionsFile(path, fileOptions)) {
        LOG_ERROR("Unable to read VM options file %s: %s", path, strerror(errno));
        return false;
      }
    } else if (staysOnCommandLine(option)) {
      commandLine->add(kvqa_dup(option));
    } else {
      fileOptions->add(kvqa_dup(option));
    }
  }
  return true;
}

// Runs the bootstrap run's command `arguments` (launcher, options, main
// class) into *result, the jar being `jarName` in the folder open as `folder`
// and `jarPath`. Where the JVM reads VM options files of its own, the
// options go through one, read by the JVM itself and not by the launcher:
// a launcher that starts itself again (a JVM embedded by a native program
// passes on an LD_LIBRARY_PATH that makes it do so, and a musl launcher
// always does) puts every argument it was given, argument files expanded,
// on the new command line, which every local user can read for as long as
// the run lasts. So the command line names no system property; only the
// class path and the launcher's own options are on it. The log shows the
// whole command either way. False, after an ERROR line and with no run
// started, when the file cannot be written: falling back to the command
// line would show the very values the file keeps private. The file is gone
// when this returns.
bool runBootstrap(jvmtiEnv* jvmti, NativeHandle folder, const char* jarName, const char* jarPath,
                  const TextList& arguments, ExecResult* result) {
  int count = arguments.count();
  HeapPtr<char> version(copySystemProperty(jvmti, kVmVersionProperty));
  if (count < 3 || !jvmReadsOptionsFiles(version.get())) {
    *result = runAndReadStdOut(count, arguments.items(), kExecOutputBufferSize);
    return true;
  }
  TextList command;
  TextList fileOptions;
  command.add(kvqa_dup(arguments.at(0)));
  if (!sortRunOptions(count - 2, arguments.items() + 1, &command, &fileOptions)) return false;
  HeapPtr<char> fileName(kvqa_concat(jarName, kArgumentFileSuffix));
  OptionsFile file;
  if (!file.write(folder, fileName.get(), fileOptions.count(), fileOptions.items())) {
    HeapPtr<char> filePath(kvqa_concat(jarPath, kArgumentFileSuffix));
    LOG_ERROR("Unable to write argument file %s: %s", filePath.get(), strerror(errno));
    return false;
  }
  command.add(kvqa_dup(file.vmOption()));
  command.add(kvqa_dup(arguments.at(count - 1)));
  PassedDescriptor passed;
  passed.fd = file.descriptor();
  passed.childFd = file.childDescriptor();
  *result = runShowing(count, arguments.items(), command.count(), command.items(),
                       kExecOutputBufferSize, passed);
  return true;
}

}  // namespace

void PropertySnapshot::read(jvmtiEnv* jvmti) {
  jint listed = 0;
  JvmtiBuffer<char*> names(jvmti);
  check_jvmti_error(jvmti, jvmti->GetSystemProperties(&listed, names.out()),
                    "get system properties");
  if (names.get() == nullptr) return;
  for (jint i = 0; i < listed; i++) {
    // Each listed name is a JVMTI buffer of its own.
    JvmtiBuffer<char> name(jvmti, names.get()[i]);
    if (name.get() == nullptr || isIgnoredProperty(name.get())) continue;
    JvmtiBuffer<char> value(jvmti);
    jvmtiError error = jvmti->GetSystemProperty(name.get(), value.out());
    if (error != JVMTI_ERROR_NONE || value.get() == nullptr) {
      LOG_DEBUG("Unable to read system property %s (%d), leaving it out", name.get(),
                static_cast<int>(error));
      continue;
    }
    names_.add(kvqa_dup(name.get()));
    values_.add(kvqa_dup(value.get()));
  }
}

int isIgnoredProperty(const char* name) {
  return startsWithAny(name, kIgnoredPropertyPrefixes) ? 1 : 0;
}

int endOfLauncherOptions(int count, const char* const* arguments) {
  if (count < 2) return count < 0 ? 0 : count;
  int i = 1;
  while (i < count && arguments[i][0] == '-') {
    const char* argument = arguments[i];
    if (equalsAny(argument, kEndingOptions) || startsWith(argument, kEndingOptionPrefix)) break;
    i += equalsAny(argument, kValueOptions) ? 2 : 1;
  }
  return i < count ? i : count;
}

char* filterLauncherOption(const char* argument, const char* ownLibrary) {
  if (startsWith(argument, kShareClassesPrefix)) return kvqa_dup(kShareClassesNone);
  if (startsWith(argument, kXOptionPrefix)) {
    return startsWithAny(argument, kDroppedXPrefixes) ? nullptr : kvqa_dup(argument);
  }
  if (startsWith(argument, kAgentPathPrefix)) {
    // Passing our own -agentpath on would have the child JVM run the
    // bootstrap step again, and so start a child of its own, without end.
    if (strstr(argument, kOwnName) != nullptr || loadsLibrary(argument, ownLibrary)) return nullptr;
    return kvqa_dup(argument);
  }
  return nullptr;
}

void keepLauncherOptions(int count, const char* const* arguments, const char* ownLibrary,
                         TextList* kept) {
  int end = endOfLauncherOptions(count, arguments);
  for (int i = 0; i < end; i++) {
    char* option = filterLauncherOption(arguments[i], ownLibrary);
    if (option != nullptr) kept->add(option);
  }
}

char* const* getAdditionalArgs(int* count) {
  // Computed on the start-up thread during Agent_OnLoad, before any other
  // thread exists, and kept for the process.
  if (processState.keptOptions == nullptr) {
    TextList kept;
    int total = 0;
    char** commandLine = nullptr;
    if (getCommandLineArguments(&total, &commandLine) == 0) {
      HeapPtr<char> library(getPathToLoadedLibrary());
      HeapPtr<char> ownLibrary(library.get() == nullptr ? nullptr : getRealPath(library.get()));
      keepLauncherOptions(total, commandLine, ownLibrary.get(), &kept);
#ifndef __APPLE__
      // Linux gives heap copies of its own; macOS the runtime's vector.
      TextList owner(commandLine, total);
#endif
    }
    processState.keptOptions = kept.release(&processState.keptOptionCount);
  }
  *count = processState.keptOptionCount;
  return processState.keptOptions;
}

void computeCacheKey(const char* implementationVersion, const char* buildId,
                     const PropertySnapshot& properties, int optionCount,
                     const char* const* options, char out[kMD5TextSize]) {
  MD5_State state;
  MD5_Init(&state);
  digestPiece(&state, implementationVersion);
  digestPiece(&state, buildId);
  for (int i = 0; i < properties.count(); i++) {
    digestPiece(&state, properties.at(i).name);
    digestPiece(&state, properties.at(i).value);
  }
  for (int i = 0; i < optionCount; i++) digestPiece(&state, options[i]);
  MD5_FinalStr(&state, out);
}

void buildChildArguments(jvmtiEnv* jvmti, const JarInfo* info, const char* bootstrapJarPath,
                         const PropertySnapshot& properties, int optionCount,
                         const char* const* options, TextList* arguments) {
  {
    JvmtiBuffer<char> javaHome(jvmti);
    check_jvmti_error(jvmti, jvmti->GetSystemProperty(kJavaHomeProperty, javaHome.out()),
                      "get java.home");
    LOG_DEBUG("java.home is %s", javaHome.get());
    arguments->add(kvqa_concat(javaHome.get(), kJavaLauncherSuffix));
  }
  for (int i = 0; i < optionCount; i++) arguments->add(kvqa_dup(options[i]));
  for (int i = 0; i < properties.count(); i++) {
    const SystemProperty& property = properties.at(i);
    if (startsWithAny(property.name, kNotPassedPrefixes)) continue;
    arguments->add(format(kPropertyOptionFormat, property.name, property.value));
  }
  arguments->add(kvqa_dup(kBootstrapRunOption));
  arguments->add(kvqa_concat(kBootstrapPathOption, bootstrapJarPath));

  HeapPtr<char> skipClassPath(copySystemProperty(jvmti, kSkipClassPathProperty));
  if (skipClassPath.get() == nullptr) {
    HeapPtr<char> classPath(copySystemProperty(jvmti, kClassPathProperty));
    if (classPath.get() != nullptr) {
      arguments->add(kvqa_dup(kClassPathOption));
      arguments->add(classPath.release());
    } else {
      LOG_DEBUG("Unable to read %s, the child gets no class path", kClassPathProperty);
    }
  }
  arguments->add(kvqa_concat(kJavaAgentOption, info->jarPath));
  HeapPtr<char> bootClassPath(copySystemProperty(jvmti, kBootClassPathProperty));
  if (bootClassPath.get() != nullptr) {
    arguments->add(kvqa_concat(kBootClassPathOption, bootClassPath.get()));
  }
  HeapPtr<char> logPath(kvqa_concat(bootstrapJarPath, kChildLogSuffix));
  arguments->add(kvqa_concat(kLogFileOption, logPath.get()));
  arguments->add(kvqa_dup(kLogLevelOption));
  arguments->add(kvqa_dup(kNoNativeMessOption));
  arguments->add(kvqa_dup(kInstallMainClass));
}

void getBootstrapJarPathIn(jvmtiEnv* jvmti, JarInfo* info, const char* folder,
                           NativeHandle folderFd, int optionCount, const char* const* options) {
  PropertySnapshot properties;
  properties.read(jvmti);
  char key[kMD5TextSize];
  computeCacheKey(info->implementationVersion, kestorin_build_id, properties, optionCount, options,
                  key);
  LOG_DEBUG("Checking bootcache for %s", key);
  // Each file's name in the folder, which it is opened by, and its path.
  HeapPtr<char> name(format(kBootstrapJarFormat, "", key));
  HeapPtr<char> path(kvqa_concat(folder, name.get()));
  HeapPtr<char> lockName(kvqa_concat(name.get(), kLockFileSuffix));
  HeapPtr<char> lockPath(kvqa_concat(path.get(), kLockFileSuffix));

  {
    CacheLock lock(folderFd, lockName.get(), lockPath.get());
    // A cached jar is used only when it passes openBootstrapJar: a regular
    // file of the folder itself, this user's, closed to group and others,
    // that opens as a zip archive (a jar cut short lacks its central
    // directory, which comes last).
    ZipReader jar;
    FileIdentity identity;
    if (openBootstrapJar(folderFd, name.get(), path.get(), &jar, &identity) == JarCheck::kUsable) {
      LOG_DEBUG("Bootstrap jar found from bootcache: %s", path.get());
      keepCheckedJar(path.get(), &jar, identity);
    } else {
      // Left behind by a generator that was killed before it could clean
      // up, or refused above.
      bool cleared = removeJar(folderFd, name.get(), path.get());
      LOG_DEBUG("No cached bootstrap jar, generating new one...");
      if (!cleared || !createJarForRun(folderFd, name.get(), path.get())) {
        info->bootstrapJarPath = path.release();
        return;
      }
      TextList arguments;
      buildChildArguments(jvmti, info, path.get(), properties, optionCount, options, &arguments);
      HeapPtr<char> logName(kvqa_concat(name.get(), kChildLogSuffix));
      HeapPtr<char> logPath(kvqa_concat(path.get(), kChildLogSuffix));
      prepareChildLog(folderFd, logName.get(), logPath.get());
      ExecResult result{};
      if (!runBootstrap(jvmti, folderFd, name.get(), path.get(), arguments, &result)) {
        // No run, so no jar: the load ends as when the jar cannot be made.
        removeJar(folderFd, name.get(), path.get());
        info->bootstrapJarPath = path.release();
        return;
      }
      if (result.exitCode != 0) {
        // Whatever the failed child wrote must not become a cache hit. A
        // launcher that could not be started fails the same way.
        removeJar(folderFd, name.get(), path.get());
        exitOnFailure(result);
      }
      keepJarOfRun(folderFd, name.get(), path.get());
    }
  }
  info->bootstrapJarPath = path.release();
}

JarCheck openBootstrapJar(NativeHandle folder, const char* name, const char* path, ZipReader* jar,
                          FileIdentity* identity) {
  Fd file = openFileAt(folder, name, kOpenRead);
  if (!file.valid()) return errno == ENOENT ? JarCheck::kAbsent : JarCheck::kUnusable;
  FileStatus info;
  if (!statusOf(file.get(), &info) || !info.regular) return JarCheck::kUnusable;
  if (!info.ownedByUser) {
    LOG_ERROR(kJarOwnedByAnother, path, info.ownerText, info.userText);
    return JarCheck::kRefused;
  }
  if (info.writableByOthers) {
    LOG_ERROR(kJarOpenToOthers, path, info.writersText);
    return JarCheck::kRefused;
  }
  if (!jar->openDescriptor(file.release())) return JarCheck::kUnusable;
  *identity = info.identity;
  return JarCheck::kUsable;
}

bool openCheckedBootstrapJar(const char* path, ZipReader* into, FileIdentity* identity) {
  HeapPtr<CheckedJar> checked(processState.checkedJar.exchange(nullptr, std::memory_order_acq_rel));
  if (checked.get() != nullptr && strcmp(checked->path.get(), path) == 0) {
    *into = std::move(checked->jar);
    *identity = checked->identity;
    return true;
  }
  // The bootstrap jar's path is always the chosen folder's text and a name:
  // opened relative to the folder's descriptor, it is the checked folder's,
  // whatever that text names now. Only a path elsewhere (tests hand one in
  // without a cache check) is opened as a path.
  const char* folder = chosenBootstrapFolder();
  size_t folderLength = folder == nullptr ? 0 : strlen(folder);
  if (folder != nullptr && strncmp(path, folder, folderLength) == 0 &&
      strpbrk(path + folderLength, kPathSeparators) == nullptr) {
    return openBootstrapJar(bootstrapFolderDescriptor(), path + folderLength, path, into,
                            identity) == JarCheck::kUsable;
  }
  return openBootstrapJar(kCurrentFolder, path, path, into, identity) == JarCheck::kUsable;
}

bool takeCheckedBootstrapJar(const char* path, ZipReader* into) {
  HeapPtr<CheckedJar> checked(processState.checkedJar.exchange(nullptr, std::memory_order_acq_rel));
  if (checked.get() == nullptr || strcmp(checked->path.get(), path) != 0) return false;
  *into = std::move(checked->jar);
  return true;
}

void resetBootcacheForTest() {
  HeapPtr<CheckedJar> checked(processState.checkedJar.exchange(nullptr, std::memory_order_acq_rel));
  TextList options(processState.keptOptions, processState.keptOptionCount);
  processState.keptOptions = nullptr;
  processState.keptOptionCount = 0;
}

void getBootstrapJarPathFor(jvmtiEnv* jvmti, JarInfo* info) {
  const char* folder = getBootstrapFolder(jvmti);
  int optionCount = 0;
  char* const* options = getAdditionalArgs(&optionCount);
  getBootstrapJarPathIn(jvmti, info, folder, bootstrapFolderDescriptor(), optionCount, options);
}

char* copySystemProperty(jvmtiEnv* jvmti, const char* name) {
  JvmtiBuffer<char> value(jvmti);
  if (jvmti->GetSystemProperty(name, value.out()) != JVMTI_ERROR_NONE || value.get() == nullptr) {
    return nullptr;
  }
  return kvqa_dup(value.get());
}
