#include "bootstrap/bootcache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "bootstrap/bootcache_nix.h"
#include "bootstrap/exec.h"
#include "bootstrap/fileutils_nix.h"
#include "bootstrap/zipfile.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/build_id.h"
#include "lifecycle/logging.h"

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
constexpr char kAgentOptionsSeparator = '=';
constexpr const char kOwnName[] = "kestorin";
constexpr char kOptionMark = '-';

constexpr const char kJavaHomeProperty[] = "java.home";
constexpr const char kClassPathProperty[] = "java.class.path";
constexpr const char kSkipClassPathProperty[] = "vorna.skipcp";
constexpr const char kBootClassPathProperty[] = "sun.boot.class.path";
constexpr const char kLauncherSuffix[] = "/bin/java";
constexpr const char kPropertyOptionFormat[] = "-D%s=%s";
constexpr const char kBootstrapRunOption[] = "-Dvorna.tamsel.bootstrap_run=true";
constexpr const char kBootstrapPathOption[] = "-Dvorna.tamsel.bootstrap_path=";
constexpr const char kClassPathOption[] = "-cp";
constexpr const char kJavaAgentOption[] = "-javaagent:";
constexpr const char kBootClassPathOption[] = "-Xbootclasspath:";
constexpr const char kLogFileOption[] = "-Dvorna.log.file=";
constexpr const char kLogLevelOption[] = "-Dvorna.log=trace";
constexpr const char kNoNativeMessOption[] = "-Dvorna.no.native.mess=true";

constexpr int kInitialListCapacity = 16;
constexpr mode_t kLockFileMode = 0644;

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
char* format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
char* format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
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
  const char* separator = strchr(path, kAgentOptionsSeparator);
  HeapText pathOnly(separator == nullptr ? kvqa_dup(path)
                                         : static_cast<char*>(kvqa_malloc(
                                               static_cast<size_t>(separator - path) + 1)));
  if (separator != nullptr) {
    memcpy(pathOnly.get(), path, static_cast<size_t>(separator - path));
    pathOnly.get()[separator - path] = '\0';
  }
  HeapText resolved(getRealPath(pathOnly.get()));
  return resolved.get() != nullptr && strcmp(resolved.get(), ownLibrary) == 0;
}

void digestPiece(MD5_State* state, const char* text) {
  // The terminator goes in too: it keeps the pieces apart.
  MD5_Update(state, text, strlen(text) + 1);
}

// The exclusive lock on a bootstrap jar's lock file, held for its lifetime.
// The lock file stays on disk: removing it would let a JVM that opened the
// old file and one that creates a new file both believe they hold the lock.
class CacheLock {
 public:
  explicit CacheLock(const char* jarPath) {
    HeapText path(kvqa_concat(jarPath, kLockFileSuffix));
    // Close-on-exec: the child JVM must not inherit (and so extend) the lock.
    fd_ = open(path.get(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
    if (fd_ < 0) {
      LOG_DEBUG("Unable to open lock file %s, going on without it", path.get());
      return;
    }
    int result;
    do {
      result = flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) LOG_DEBUG("Unable to lock %s, going on without it", path.get());
  }
  ~CacheLock() {
    // Closing the descriptor drops the lock.
    if (fd_ >= 0) close(fd_);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  int fd_ = -1;
};

// A cached jar is used only when it opens as a zip archive: a jar cut short
// lacks its central directory, which comes last. On success `jar` is open.
bool isUsableJar(const char* path, ZipReader* jar) {
  if (!fileExists(path)) return false;
  return jar->open(path);
}

// The jar of the last cache hit, open, until emulation takes it. Written by
// whichever thread checks the cache (tests run several at once), hence the
// exchanges; the record comes from kvqa_malloc.
struct CheckedJar {
  ZipReader jar;
  char* path;
};
std::atomic<CheckedJar*> checkedJar{nullptr};

void discardCheckedJar(CheckedJar* checked) {
  if (checked == nullptr) return;
  free(checked->path);
  checked->~CheckedJar();
  free(checked);
}

void keepCheckedJar(const char* path, ZipReader* jar) {
  CheckedJar* checked =
      new (kvqa_malloc(sizeof(CheckedJar))) CheckedJar{std::move(*jar), kvqa_dup(path)};
  discardCheckedJar(checkedJar.exchange(checked, std::memory_order_acq_rel));
}

void removeJar(const char* path) {
  if (fileExists(path) && unlink(path) == 0) LOG_DEBUG("Removed bootstrap jar %s", path);
}

}  // namespace

TextList::~TextList() {
  for (int i = 0; i < count_; i++) free(items_[i]);
  free(items_);
}

void TextList::add(char* text) {
  if (count_ == capacity_) {
    int capacity = capacity_ == 0 ? kInitialListCapacity : capacity_ * 2;
    char** items = static_cast<char**>(kvqa_malloc(sizeof(char*) * static_cast<size_t>(capacity)));
    if (count_ > 0) memcpy(items, items_, sizeof(char*) * static_cast<size_t>(count_));
    free(items_);
    items_ = items;
    capacity_ = capacity;
  }
  items_[count_++] = text;
}

char** TextList::release(int* count) {
  char** items = items_ != nullptr ? items_ : static_cast<char**>(kvqa_malloc(sizeof(char*)));
  *count = count_;
  items_ = nullptr;
  count_ = 0;
  capacity_ = 0;
  return items;
}

PropertySnapshot::~PropertySnapshot() {
  for (int i = 0; i < count_; i++) {
    free(items_[i].name);
    free(items_[i].value);
  }
  free(items_);
}

void PropertySnapshot::read(jvmtiEnv* jvmti) {
  jint listed = 0;
  JvmtiBuffer<char*> names(jvmti);
  check_jvmti_error(jvmti, jvmti->GetSystemProperties(&listed, names.out()),
                    "get system properties");
  if (names.get() == nullptr || listed <= 0) return;

  items_ = static_cast<SystemProperty*>(
      kvqa_malloc(sizeof(SystemProperty) * static_cast<size_t>(listed)));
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
    items_[count_].name = kvqa_dup(name.get());
    items_[count_].value = kvqa_dup(value.get());
    count_++;
  }
}

int isIgnoredProperty(const char* name) {
  return startsWithAny(name, kIgnoredPropertyPrefixes) ? 1 : 0;
}

int endOfLauncherOptions(int count, const char* const* arguments) {
  if (count < 2) return count < 0 ? 0 : count;
  int i = 1;
  while (i < count && arguments[i][0] == kOptionMark) {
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
  // thread exists; never freed.
  static char** args = nullptr;
  static int cnt = 0;
  if (args == nullptr) {
    TextList kept;
    int total = 0;
    char** commandLine = nullptr;
    if (getCommandLineArguments(&total, &commandLine) == 0) {
      char* library = getPathToLoadedLibrary();
      HeapText ownLibrary(library == nullptr ? nullptr : getRealPath(library));
      free(library);
      keepLauncherOptions(total, commandLine, ownLibrary.get(), &kept);
#ifndef __APPLE__
      // Linux gives heap copies of its own; macOS the runtime's vector.
      for (int i = 0; i < total; i++) free(commandLine[i]);
      free(commandLine);
#endif
    }
    args = kept.release(&cnt);
  }
  *count = cnt;
  return args;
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
    arguments->add(kvqa_concat(javaHome.get(), kLauncherSuffix));
  }
  for (int i = 0; i < optionCount; i++) arguments->add(kvqa_dup(options[i]));
  for (int i = 0; i < properties.count(); i++) {
    const SystemProperty& property = properties.at(i);
    if (startsWithAny(property.name, kNotPassedPrefixes)) continue;
    arguments->add(format(kPropertyOptionFormat, property.name, property.value));
  }
  arguments->add(kvqa_dup(kBootstrapRunOption));
  arguments->add(kvqa_concat(kBootstrapPathOption, bootstrapJarPath));

  HeapText skipClassPath(copySystemProperty(jvmti, kSkipClassPathProperty));
  if (skipClassPath.get() == nullptr) {
    HeapText classPath(copySystemProperty(jvmti, kClassPathProperty));
    if (classPath.get() != nullptr) {
      arguments->add(kvqa_dup(kClassPathOption));
      arguments->add(classPath.release());
    } else {
      LOG_DEBUG("Unable to read %s, the child gets no class path", kClassPathProperty);
    }
  }
  arguments->add(kvqa_concat(kJavaAgentOption, info->jarPath));
  HeapText bootClassPath(copySystemProperty(jvmti, kBootClassPathProperty));
  if (bootClassPath.get() != nullptr) {
    arguments->add(kvqa_concat(kBootClassPathOption, bootClassPath.get()));
  }
  HeapText logPath(kvqa_concat(bootstrapJarPath, kChildLogSuffix));
  arguments->add(kvqa_concat(kLogFileOption, logPath.get()));
  arguments->add(kvqa_dup(kLogLevelOption));
  arguments->add(kvqa_dup(kNoNativeMessOption));
  arguments->add(kvqa_dup(kInstallMainClass));
}

void getBootstrapJarPathIn(jvmtiEnv* jvmti, JarInfo* info, const char* folder, int optionCount,
                           const char* const* options) {
  PropertySnapshot properties;
  properties.read(jvmti);
  char key[kMD5TextSize];
  computeCacheKey(info->implementationVersion, kestorin_build_id, properties, optionCount, options,
                  key);
  LOG_DEBUG("Checking bootcache for %s", key);
  HeapText path(format(kBootstrapJarFormat, folder, key));

  {
    CacheLock lock(path.get());
    ZipReader jar;
    if (isUsableJar(path.get(), &jar)) {
      LOG_DEBUG("Bootstrap jar found from bootcache: %s", path.get());
      keepCheckedJar(path.get(), &jar);
    } else {
      // Left behind by a generator that was killed before it could clean up.
      removeJar(path.get());
      LOG_DEBUG("No cached bootstrap jar, generating new one...");
      TextList arguments;
      buildChildArguments(jvmti, info, path.get(), properties, optionCount, options, &arguments);
      ExecResult result =
          runAndReadStdOut(arguments.count(), arguments.items(), kExecOutputBufferSize);
      if (result.exitCode != 0) {
        // Whatever the failed child wrote must not become a cache hit. A
        // launcher that could not be started fails the same way.
        removeJar(path.get());
        exitOnFailure(result);
      }
    }
  }
  info->bootstrapJarPath = path.release();
}

bool takeCheckedBootstrapJar(const char* path, ZipReader* into) {
  CheckedJar* checked = checkedJar.exchange(nullptr, std::memory_order_acq_rel);
  if (checked == nullptr) return false;
  bool same = strcmp(checked->path, path) == 0;
  if (same) *into = std::move(checked->jar);
  discardCheckedJar(checked);
  return same;
}

void getBootstrapJarPathFor(jvmtiEnv* jvmti, JarInfo* info) {
  const char* folder = getBootstrapFolder(jvmti);
  int optionCount = 0;
  char* const* options = getAdditionalArgs(&optionCount);
  getBootstrapJarPathIn(jvmti, info, folder, optionCount, options);
}
