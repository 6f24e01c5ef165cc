#pragma once

#include <jvmti.h>

#include "bootstrap/jarinfo.h"
#include "bootstrap/md5.h"
#include "bootstrap/zipfile.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/files.h"

constexpr const char kBootstrapJarFormat[] = "%skestorin-bootstrap-%s.jar";
constexpr const char kChildLogSuffix[] = ".log";
// Beside each bootstrap jar: the file that JVMs starting at the same time
// lock to agree on who generates the jar. Never removed (see CacheLock).
constexpr const char kLockFileSuffix[] = ".lock";
constexpr const char kInstallMainClass[] = "com.tovalinex.oskevra.Install";
// The boot class path of JVMs before 9: the child gets it, and the load
// sequence puts the bootstrap jar in front of it.
constexpr const char kBootClassPathProperty[] = "sun.boot.class.path";

// One system property, its texts owned by the PropertySnapshot.
struct SystemProperty {
  const char* name;
  const char* value;
};

// The system properties that count for the bootstrap jar: every listed one
// that isIgnoredProperty lets through and whose value can be read, in the
// JVM's list order. Read once, so the cache key and the child's "-D" options
// always come from the same values.
class PropertySnapshot {
 public:
  // GetSystemProperties, then GetSystemProperty per kept name; every JVMTI
  // buffer is released. A failed list read is fatal ("get system
  // properties"); a listed name whose value cannot be read is left out of
  // both key and command, with a DEBUG line.
  void read(jvmtiEnv* jvmti);
  int count() const { return names_.count(); }
  SystemProperty at(int i) const { return {names_.at(i), values_.at(i)}; }

 private:
  TextList names_;
  TextList values_;
};

// 1 when `name` begins with one of the ignored prefixes ("vorna.log.file",
// "vorna.notification", "vorna.bootcache.dir", "idea.launcher.",
// "was.status.socket", "java.class.path", "test.", "sun.boot.",
// "sun.java."), else 0. Ignored properties enter neither the cache key nor
// the child's "-D" options.
int isIgnoredProperty(const char* name);

// Index just past the launcher options of `arguments` (index 0 being the
// launcher): where the first non-option argument or an option that ends the
// options stands, or `count`.
int endOfLauncherOptions(int count, const char* const* arguments);

// What happens to one launcher option: a new heap text to keep (the option
// itself, or "-Xshareclasses:none" for J9's shared classes option), or null
// when it is dropped. `ownLibrary` is the resolved path of this library (may
// be null): an -agentpath option loading it is dropped whatever its text.
char* filterLauncherOption(const char* argument, const char* ownLibrary);

// The kept launcher options of a command line, in order, filtered up to
// endOfLauncherOptions.
void keepLauncherOptions(int count, const char* const* arguments, const char* ownLibrary,
                         TextList* kept);

// The kept launcher options of this process, computed on the first call and
// the same array afterwards; *count gets their number. The array and texts
// belong to this module. A command line that cannot be read gives none.
char* const* getAdditionalArgs(int* count);

// Writes the cache key, 32 hexadecimal digits, into `out`: the MD5 digest of
// the companion jar's version, the build identifier, each property's name
// and value, and each kept launcher option, each piece followed by a NUL
// byte so that no two different sequences of pieces digest the same bytes.
void computeCacheKey(const char* implementationVersion, const char* buildId,
                     const PropertySnapshot& properties, int optionCount,
                     const char* const* options, char out[kMD5TextSize]);

// The child JVM's argument list for generating the bootstrap jar at
// `bootstrapJarPath`, in the fixed order: launcher, kept options, "-D"
// properties (less "java.home*" and "java.vm.*"), the two bootstrap run
// properties, the "-cp" pair unless "vorna.skipcp" exists, "-javaagent:",
// "-Xbootclasspath:" when "sun.boot.class.path" is available, the child log
// and log level properties, the main class. A "java.home" that cannot be
// read is fatal ("get java.home").
void buildChildArguments(jvmtiEnv* jvmti, const JarInfo* info, const char* bootstrapJarPath,
                         const PropertySnapshot& properties, int optionCount,
                         const char* const* options, TextList* arguments);

// What a bootstrap jar at its name proved to be.
enum class JarCheck {
  kUsable,    // open, checked, a zip archive
  kAbsent,    // nothing at the name
  kRefused,   // another user's, or writable by group or others (ERROR line logged)
  kUnusable,  // a link, a directory, no regular file, or no zip archive
};

// Opens the bootstrap jar `name` in the folder open as `folder` (AT_FDCWD:
// `name` as a path of its own) into *jar, read-only and never through a
// symbolic link, and checks it with fstat on the very descriptor *jar then
// reads: a regular file, owned by the effective user, not writable by group
// or others, and a zip archive. The folder's permissions protect names, not
// the content of a file that already exists: whoever may write the jar
// chooses classes of the boot class loader. *identity gets the file's
// device and inode when it is usable. A jar refused for its owner or mode
// gets the ERROR line "Not using bootstrap jar PATH: owned by uid U, not uid
// E" or "... writable by group or others (mode M)", `path` naming it.
// Nothing is removed here.
JarCheck openBootstrapJar(NativeHandle folder, const char* name, const char* path, ZipReader* jar,
                          FileIdentity* identity);

// The bootstrap jar at `path` for emulation and the boot class path patch:
// the one the cache check or the bootstrap run's check left open for `path`
// (taken, once), else `path` opened and checked by openBootstrapJar,
// relative to the bootstrap folder's descriptor when `path` names a file of
// the chosen folder (always so outside tests). True with the open jar in
// *into and its device and inode in *identity; false, into untouched, when
// there is none that passes. Removes nothing: another JVM may be writing it.
bool openCheckedBootstrapJar(const char* path, ZipReader* into, FileIdentity* identity);

// Finds or generates the bootstrap jar in `folder` (ending in "/"), open as
// `folderFd`, for the given kept launcher options and stores its path in
// info->bootstrapJarPath. Its files are opened relative to `folderFd`, as
// private files (openPrivateFile), and never through a symbolic link.
// Holds an exclusive lock on the jar's lock file while it checks and
// generates, so concurrent starts run one child between them. A cached jar
// is used only when openBootstrapJar finds it usable; anything else at its
// name is removed (a link, not its target; an empty directory; a directory
// that is not empty stays, with an ERROR line, and no child runs). Before
// the child starts, its log file and the jar's file are made new, empty and
// 0600, so the child writes into files no one else could ever open; after
// it, the jar is checked again and kept open for emulation, or removed. A
// failed child's jar is removed before the process ends with the child's
// exit code (127 or 126, as a shell gives them, for a launcher that cannot
// be started). Where no usable jar results, the path is stored all the
// same, and the jar's users stop the JVM.
void getBootstrapJarPathIn(jvmtiEnv* jvmti, JarInfo* info, const char* folder,
                           NativeHandle folderFd, int optionCount, const char* const* options);

// Releases the kept launcher options and a checked jar nobody took; for tests.
void resetBootcacheForTest();

// The jar that the last cache hit opened to check it, still open: emulation
// takes it instead of opening the file again, since opening reads every
// entry of the central directory (tens of thousands in a real bootstrap
// jar). True, with the open jar moved into `into`, when `path` names the
// kept jar; false, `into` untouched, otherwise. A kept jar is handed out
// once; a later hit replaces one that nobody took.
bool takeCheckedBootstrapJar(const char* path, ZipReader* into);

// getBootstrapJarPathIn with the bootstrap folder and this process's kept
// launcher options. Called once, from getJarInfo, for a Tamsel jar.
void getBootstrapJarPathFor(jvmtiEnv* jvmti, JarInfo* info);
