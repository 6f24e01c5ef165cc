#pragma once

#include <cstddef>

#include "lifecycle/agent_util.h"
#include "lifecycle/files.h"
#include "lifecycle/heap.h"

// Beside each bootstrap jar while its bootstrap run starts: the VM options
// file that carries the run's options.
constexpr const char kArgumentFileSuffix[] = ".args";

// The option that has a JVM read its options from FILE (JDK 9 and later).
constexpr const char kVmOptionsFileOption[] = "-XX:VMOptionsFile=";

// True when a JVM whose "java.vm.specification.version" is `version` reads
// a VM options file of its own (-XX:VMOptionsFile, which JDK 9 brought): a
// plain number of 9 or more. False for "1.8" and every other "1." version,
// for null, and for anything else, so that a JVM the agent cannot place
// keeps the command line every launcher reads.
bool jvmReadsOptionsFiles(const char* version);

// Whether `option` must stay on the run's command line rather than go into
// its VM options file: the launcher acts on it itself (it sizes the main
// thread by -Xss, prepares native memory tracking, shows settings, reports
// its own diagnostics, runs macOS's first thread or dock options), or the
// JVM refuses it there (another VM options file). None of them carries a
// system property's value.
bool staysOnCommandLine(const char* option);

// New heap text: `option` as one option of a VM options file, ended by a
// line end. HotSpot splits that file at white space outside quotes; a
// quoted run ('...' or "...") is taken literally up to its matching quote,
// runs side by side make one option, and there are no escapes. So the
// option is written as single-quoted runs, each single quote of it as a
// double-quoted run of its own: every byte other than NUL comes through
// as it is, line ends, tabs, both quotes, backslashes, "#" and non-ASCII
// bytes among them. Never null.
char* quoteForOptionsFile(const char* option);

// Appends to `options` the options in the `size` bytes of `text`, read as
// HotSpot reads a VM options file (white space outside quotes separates,
// quoted runs are literal and join their neighbours, a NUL ends the option
// it falls in). False, with the options before it appended, when a quote
// has no match: HotSpot refuses such a file.
bool splitOptionsText(const char* text, size_t size, TextList* options);

// Appends to `options` the options of the VM options file `path` (relative
// to the working folder, as the JVM reads it), split by splitOptionsText.
// False, errno set (EINVAL for an unmatched quote), when it cannot be read.
bool readOptionsFile(const char* path, TextList* options);

// The bootstrap run's options in a VM options file that the run's JVM reads
// itself, after any launcher has run (or run again: a launcher that starts
// itself a second time puts what it was given on that start's command
// line, which every local user can read). The file is made new and private
// in the bootstrap folder, written, and its name removed again before the
// run starts: the descriptor stays valid, nothing is left behind whatever
// becomes of the run or of this process, and no one who could put another
// folder in the bootstrap folder's place can have the run read another
// file. The descriptor is close-on-exec here, so no other process this JVM
// starts inherits it; the run gets it at childDescriptor() through its
// spawn actions. Closes the descriptor when it goes.
class OptionsFile {
 public:
  OptionsFile() = default;
  // Closes the file, and removes its name where the run read it by name.
  ~OptionsFile();
  OptionsFile(const OptionsFile&) = delete;
  OptionsFile& operator=(const OptionsFile&) = delete;

  // Writes `count` options, each quoted by quoteForOptionsFile, into the new
  // file `name` in the folder open as `folder` (whatever stood at the name
  // first is removed, never followed; the file is created new, private and
  // not inherited, never through a symbolic link), then readies it for the
  // run (optionsFileForRun): on Linux and macOS the name is removed and the
  // descriptor kept, at the file's start; on Windows the name stays until
  // this object goes. False, errno set and nothing left at the name, when
  // any step fails.
  bool write(NativeHandle folder, const char* name, int count, const char* const* options);

  // The file's descriptor, close-on-exec (kNoHandle before write()
  // succeeded); what the run gets at childDescriptor().
  NativeHandle descriptor() const { return fd_.get(); }
  // The number the run must get descriptor() at: a fixed one, never
  // descriptor() itself, since a spawn action that duplicates a descriptor
  // onto its own number leaves close-on-exec set on older C libraries. -1
  // where the run opens the file by name (Windows).
  int childDescriptor() const { return childFd_; }
  // The option that names the file for the run ("-XX:VMOptionsFile=" and
  // the path of childDescriptor(), or the file's path on Windows); null
  // before write() succeeded.
  const char* vmOption() const { return option_.get(); }

 private:
  Fd fd_;
  int childFd_ = -1;
  HeapPtr<char> option_;
  // Where the name stays while the run reads the file by it (Windows).
  NativeHandle folder_ = kNoHandle;
  HeapPtr<char> name_;
};
