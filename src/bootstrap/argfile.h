#pragma once

#include "lifecycle/files.h"
#include "lifecycle/heap.h"

// Beside each bootstrap jar while its bootstrap run starts: the launcher
// argument file that carries the run's arguments.
constexpr const char kArgumentFileSuffix[] = ".args";

// True when the launcher of a JVM whose "java.vm.specification.version" is
// `version` reads argument files ("@file" arguments), which JDK 9 brought:
// a plain number of 9 or more. False for "1.8" and every other "1."
// version, for null, and for anything else, so that a JVM the agent cannot
// place keeps the command line every launcher reads.
bool launcherReadsArgumentFiles(const char* version);

// New heap text: `argument` as one argument of a launcher argument file,
// ended by a line end. Read the way the JDK launcher reads those files: a
// double-quoted token in which a backslash, a double quote and the
// characters that would end the token or be taken as white space (line end,
// carriage return, tab, form feed) are escaped; everything else, "#", "'",
// "@" and non-ASCII bytes among it, stands for itself, byte for byte (the
// launcher converts nothing). Never null.
char* quoteForArgumentFile(const char* argument);

// The bootstrap run's arguments in a launcher argument file that the run
// reads through a descriptor it inherits. The file is made new and private
// in the bootstrap folder, written, and its name removed again before the
// run starts: the descriptor stays valid, nothing is left behind whatever
// becomes of the run or of this process, and no one who could put another
// folder in the bootstrap folder's place can have the run read another
// file. Closes the descriptor when it goes.
class ArgumentFile {
 public:
  ArgumentFile() = default;
  // Closes the file, and removes its name where the run read it by name.
  ~ArgumentFile();
  ArgumentFile(const ArgumentFile&) = delete;
  ArgumentFile& operator=(const ArgumentFile&) = delete;

  // Writes `count` arguments, each quoted by quoteForArgumentFile, into the
  // new file `name` in the folder open as `folder` (whatever stood at the
  // name first is removed, never followed; the file is created O_EXCL and
  // 0600, never through a symbolic link), then removes the name and keeps a
  // descriptor open that a child process inherits. False, errno set and
  // nothing left at the name, when any step fails.
  bool write(NativeHandle folder, const char* name, int count, const char* const* arguments);

  // The launcher argument that names the file through the inherited
  // descriptor ("@" and the descriptor's path); null before write()
  // succeeded.
  const char* launcherArgument() const { return argument_.get(); }

 private:
  Fd fd_;
  HeapPtr<char> argument_;
  // Where the name stays while the run reads the file by it (Windows).
  NativeHandle folder_ = kNoHandle;
  HeapPtr<char> name_;
};
