#pragma once

// Small helpers shared by the unit tests: temporary folders, files and jars.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/files.h"

// A fresh folder under $TMPDIR (on Windows the user's temporary folder),
// removed with everything in it on scope exit. On Windows a death test's
// child runs its test again from the start, in a new process: there a
// TempDir is the one its parent made at the same point of the test, with
// the same path, and the child never removes it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int owner_;  // process that made it: a forked death-test child must not remove it
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
// `base` followed by "/" and folder names of at most 200 bytes, exactly
// `length` bytes in all (longer than `base` by 2 or more); nothing is made.
std::string pathOfLength(const std::string& base, size_t length);

// A user other than the one running the tests ("nobody" on Debian). Only
// root can give files to it: tests that need that skip when not root.
constexpr unsigned kOtherUser = 65534;
bool canGiveFilesAway();
// !canGiveFilesAway(), after a note on standard output that `what`, a case
// that needs it, is skipped.
bool cannotGiveFilesAway(const char* what);
// Gives `path` itself (a symbolic link is not followed) to kOtherUser.
void giveAway(const std::string& path);

// Makes `link` a symbolic link to `target`. cannotMakeSymlinks: true where
// none can be made (Windows under Wine), after a note on standard output
// that `what`, a case that needs one, is skipped.
void makeSymlink(const std::string& target, const std::string& link);
bool cannotMakeSymlinks(const char* what);

// What stands at `path` itself (a symbolic link is not followed): its
// permission bits and owner, or what kind of file it is.
unsigned modeOf(const std::string& path);
unsigned ownerOf(const std::string& path);
bool isSymlink(const std::string& path);
bool isRegularFile(const std::string& path);

// Starts logging to the file at `path` (the agent opens its log by folder
// and name), as start_file_logging_in does.
bool startLoggingTo(const std::string& path);

// One zip entry: its stored name and content. `store` keeps it uncompressed.
struct ArchiveEntry {
  std::string name;
  std::string content;
  bool store = false;
};

// Writes a zip archive with the entries in the given order. Names must be
// distinct; use patchBytes afterwards to make two entries share a name.
void writeZip(const std::string& path, const std::vector<ArchiveEntry>& entries);

// Replaces every occurrence of `from` in the file by `to`, of equal length:
// renames zip entries in both the local headers and the central directory.
void patchBytes(const std::string& path, const std::string& from, const std::string& to);

// Flips one byte of the first entry's data in a stored zip (so its CRC no
// longer matches) and returns true when it found the data.
bool corruptStoredEntry(const std::string& path, const std::string& content);

// A field that both the local header and the central directory record of a
// zip entry hold.
enum class ZipField { kCrc, kUncompressedSize };

// Sets `field` to `value` in both headers of every entry named `name`;
// returns how many headers it changed (two per entry).
int setEntryField(const std::string& path, const std::string& name, ZipField field, uint32_t value);

// Lines of `text` (without line ends).
std::vector<std::string> linesOf(const std::string& text);

// The agent's log lines while the object lives: it logs to a file of its own
// from construction to destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;
  std::vector<std::string> lines() const { return linesOf(text()); }

 private:
  TempDir dir_;
};

// The folder at `path` open as the agent holds its bootstrap folder, for the
// calls that take a folder's handle; empty when it cannot be opened.
Fd openFolderByPath(const std::string& path);

// Sets the POSIX mode of `path` (chmod). POSIX only: throws on Windows,
// where cases that need a mode skip (skipsOnWindows).
void setMode(const std::string& path, unsigned mode);

// Sets or removes a variable of the process environment where the agent
// reads it (getenv on POSIX, the Win32 environment on Windows).
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

// Whether the tests run on Windows, where whole tests that need POSIX skip.
bool runsOnWindows();
// True on Windows, after a note "skipped: WHAT (REASON)" on standard
// output; false elsewhere. For a case that needs what only POSIX has here
// (modes, a shell script as a program, a C library call failed by --wrap).
bool skipsOnWindows(const char* what, const char* reason);

// A program and its arguments that fails at once, writing nothing on
// standard error, and the exit status it ends with: /bin/sh exiting with 2
// on POSIX; on Windows reg.exe asked for a key that does not exist (1), as
// Wine's cmd.exe takes no quoted command after /c.
struct FailingCommand {
  std::vector<std::string> arguments;
  int exitCode;
};
FailingCommand failingCommand();

// Ignores SIGCHLD, as a JVM started with it ignored has it. POSIX only:
// throws on Windows, which has no such signal.
void ignoreChildSignal();

// Whether posix_spawn reports a program that cannot be executed as its own
// error. Under qemu-user it does not: the emulator runs the spawn as a plain
// fork, and the child's failed exec shows only as exit status 127.
bool spawnReportsUnexecutablePrograms();

// Forks `count` children that each wait until all exist, then run `body` at
// once and exit with what it returns; their wait statuses, in order. For
// starts that race one another.
std::vector<int> runTogether(int count, const std::function<int()>& body);
