#pragma once

// Failures of C library calls, for the fatal paths that only a failing C
// library reaches, a held write, for a race that only a writer caught at
// the wrong moment shows, and a count of file reads, for work a crafted
// input must not be able to multiply. The unit test binary is linked with
// -Wl,--wrap for each function below, so every call the agent's code makes
// goes through a wrapper that passes it on unless the test switched it to
// fail. Failure switches are meant for a death test's child: set right
// before the call under test, never reset (failing reads excepted).

#include <cstdint>
#include <functional>
#include <string>

// dladdr finds no object; with `answerWithoutName`, it answers but gives no
// file name.
void failDladdr(bool answerWithoutName);

// The next malloc gives null (ENOMEM); later ones work again.
void failNextMalloc();

// access of exactly `path` fails with EACCES once it has succeeded
// `successes` times.
void failAccessAfter(const std::string& path, int successes);

// getpwuid finds no user.
void failGetpwuid();

// The next fwrite of bytes holding `marker` waits, before it writes, until
// releaseHeldWrite(): a writer caught after it took its stream and before it
// wrote to it. awaitHeldWrite() returns once that writer is waiting.
void holdWriteOf(const std::string& marker);
void awaitHeldWrite();
void releaseHeldWrite();

// The reads at an offset (pread) of every thread: how many calls, and how
// many bytes they asked for, since the last resetReadCount().
struct ReadCount {
  uint64_t calls;
  uint64_t bytes;
};
void resetReadCount();
ReadCount readCount();

// Reads at an offset fail with EIO once `successes` more have worked, until
// allowReads().
void failReadsAfter(int successes);
void allowReads();

// Once `successes` more reads at an offset have worked, `action` runs once,
// on the reading thread, right before the next read: a file rewritten
// between two reads of the same reader.
void beforeReadAfter(int successes, std::function<void()> action);
