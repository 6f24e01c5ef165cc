#pragma once

#include <jvmti.h>

#include <cstddef>

#include "lifecycle/files.h"
#include "lifecycle/heap.h"

// Where the bootstrap folder search looks outside the JVM. The real one reads
// the process environment and the user database; tests substitute their own.
struct FolderSources {
  const char* (*getEnv)(const char* name);
  // Home folder of the process's real user in the user database, or null.
  const char* (*userDatabaseHome)();
};

// The real process environment and user database.
const FolderSources& processFolderSources();

// The per-user bootstrap folder, always ending in "/", chosen on the first
// call and returned unchanged afterwards. The text belongs to this module.
// Ends the process when no usable folder exists.
const char* getBootstrapFolder(jvmtiEnv* jvmti);

// The longest name the agent gives a file in the bootstrap folder: a
// bootstrap jar's ("kestorin-bootstrap-" and a 32-digit key, ".jar") with
// the longest suffix of the files beside it (".lock", ".args"). A folder
// whose path leaves no room for it is refused.
constexpr size_t kLongestEntryName = 60;

// A descriptor open on the folder getBootstrapFolder chose, -1 before it
// chose one. Files in the folder are opened relative to it: the folder that
// passed the checks is the one used, whatever its path names later. It
// belongs to this module.
NativeHandle bootstrapFolderDescriptor();
// The text getBootstrapFolder chose (ending in "/"), null before it chose
// one; the descriptor's path, for naming files in it.
const char* chosenBootstrapFolder();

// Forgets the chosen folder, so that the next call chooses again; for tests.
void resetBootstrapFolderForTest();

// One uncached search: the testable body of getBootstrapFolder. Returns a new
// heap text (folder + "/") and puts a descriptor open on that folder into
// *descriptor; every failure ends the process. A folder is used only when it
// is a folder itself (not a symbolic link to one), owned by the effective
// user, not writable by group or others, and writable: whoever else could
// write in it could plant a bootstrap jar whose classes replace any class.
// One refused for its owner or mode gets the ERROR line "Not using bootstrap
// folder DIR: owned by uid U, not uid E" or "... writable by group or others
// (mode M)", one whose path leaves no room below PATH_MAX for the longest
// name kept in it "...: its path is too long for the files kept in it (N
// bytes, at most M)", and then counts as a folder that cannot be written.
// So does one below a folder that fails walkToFolder's checks (a folder of
// another user, one group or others may write and not sticky, another
// user's link in a sticky folder others may write), after the ERROR line
// "...: FOLDER above it is owned by uid U", "...: FOLDER above it is
// writable by group or others (mode M)" or "...: a link in FOLDER, a sticky
// folder others can write, owned by uid U". Links on the way (a home on
// another disk) are followed where that walk follows them, and the text
// returned names the folder without links.
char* chooseBootstrapFolder(jvmtiEnv* jvmti, const FolderSources& sources, Fd* descriptor);

// True when `folder` leaves room below the longest path the platform takes
// (longestFolderPath) for the names the agent puts in it; false, after the
// ERROR line "...: its path is too long for the files kept in it (N bytes,
// at most M)", when it does not: such a folder is one that cannot be
// written, refused before anything is created in or for it.
bool leavesRoomForEntries(const char* folder);

// What each platform twin gives the shared search (bootfolder.cpp).
//
// The longest folder path whose files all have paths the platform opens:
// the folder, its separator, the longest name, the NUL. The bootstrap run
// and the boot class path name the jar and the run's log by path.
size_t longestFolderPath();
// Makes `candidate` the bootstrap folder if it can: refused when its path
// is too long (leavesRoomForEntries), made when missing, then opened and
// checked as chooseBootstrapFolder says. A descriptor on it when it is a
// folder the agent may use, *chosen then a new heap text of its path as the
// agent names it from then on (without links on Linux and macOS); else an
// empty Fd, after the ERROR line of a refusal.
Fd makeFolderUsable(const char* candidate, HeapPtr<char>* chosen);
// New heap text: the base folder (vorna.base, VORNA_BASE) `base` as the
// search uses it: as given on Linux and macOS (the links in it are
// resolved when the folder below it is made), resolved on Windows.
char* baseAsSearched(const char* base);
// New heap text: the home folder of the process, the first of the
// platform's candidates that is a writable folder; null when none is.
char* findHome(const FolderSources& sources);
// True when `home`, which findHome returned, is still a writable folder
// where the platform checks it again (Linux, macOS: links followed as the
// kernel follows them); Windows checks nothing more.
bool homeStillWritable(const char* home);

// 1 when `path` is a directory itself (lstat: a symbolic link is not one).
int isDir(const char* path);
// 1 when `path` is a directory and access(W_OK) allows writing to it.
int isDirWritable(const char* path);
// Creates `path` and its missing ancestors with mode 0755; 1 when the final
// mkdir of `path` itself succeeded.
int mkSubDirs(const char* path);

// New heap copy of system property `name`, or null when JVMTI has none.
char* copySystemProperty(jvmtiEnv* jvmti, const char* name);

// 1 when the real and effective user or group ids differ, else 0. Nothing in
// the agent calls it: the environment is read whether or not the process
// runs with changed ids. It stays exported because it has always been part
// of the library's interface (glibc has no issetugid of its own), so nothing
// that looks it up in the library by name breaks.
extern "C" int issetugid();
