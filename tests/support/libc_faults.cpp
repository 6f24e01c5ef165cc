/*
 * Lets a test make chosen C library calls fail, pause or be counted. The linker's wrap option
 * sends calls of X to __wrap_X, which looks at the state a test set beforehand and otherwise goes
 * on to __real_X. The malloc fault, the held write and the read action each fire once per arming;
 * the dladdr, access and getpwuid faults stay on once set, and the read fault lasts until
 * allowReads().
 */
#include "support/libc_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
int __real_dladdr(const void* address, Dl_info* info);
void* __real_malloc(size_t size);
int __real_access(const char* path, int mode);
struct passwd* __real_getpwuid(uid_t uid);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* stream);
}

// The core is built with 64-bit file offsets. glibc then names its read at
// an offset pread64; musl has only pread, whose off_t is always 64 bits. The
// unit test program wraps whichever the C library has (unit/CMakeLists.txt).
#ifdef __GLIBC__
#define KESTORIN_PREAD(prefix) prefix##pread64
using ReadOffset = off64_t;
#else
#define KESTORIN_PREAD(prefix) prefix##pread
using ReadOffset = off_t;
#endif
// Names __real_pread64 with glibc and __real_pread otherwise, so one wrapper body below serves
// both.
extern "C" ssize_t KESTORIN_PREAD(__real_)(int fd, void* buffer, size_t size, ReadOffset offset);

namespace {

enum class DladdrFault { None, NoObject, NoName };

std::atomic<DladdrFault> dladdrFault{DladdrFault::None};
std::atomic<bool> mallocFault{false};
std::atomic<bool> getpwuidFault{false};
// The path is copied into static storage: the wrapper must not allocate.
char accessFaultPath[4096];
std::atomic<bool> accessFault{false};
std::atomic<int> accessSuccessesLeft{0};

// The held write: armed, then waiting, then released.
enum class Hold { None, Armed, Waiting, Released };
// Static storage starts zeroed and the copy leaves the last byte alone, so a marker cut to 255
// bytes is still terminated.
char holdMarker[256];
std::atomic<bool> holdArmed{false};
std::mutex holdMutex;
std::condition_variable holdChanged;
Hold hold = Hold::None;

std::atomic<uint64_t> readCalls{0};
std::atomic<uint64_t> readBytes{0};
std::atomic<bool> readFault{false};
std::atomic<int> readSuccessesLeft{0};
std::atomic<bool> readActionArmed{false};
std::atomic<int> readActionSuccessesLeft{0};
std::function<void()> readAction;

}  // namespace

void failDladdr(bool answerWithoutName) {
  dladdrFault = answerWithoutName ? DladdrFault::NoName : DladdrFault::NoObject;
}

void failNextMalloc() {
  mallocFault = true;
}

void failAccessAfter(const std::string& path, int successes) {
  // The path and the count are stored before the flag, because the wrapper reads them once it sees
  // the flag set.
  strncpy(accessFaultPath, path.c_str(), sizeof(accessFaultPath) - 1);
  accessSuccessesLeft = successes;
  accessFault = true;
}

void failGetpwuid() {
  getpwuidFault = true;
}

void holdWriteOf(const std::string& marker) {
  std::lock_guard<std::mutex> lock(holdMutex);
  strncpy(holdMarker, marker.c_str(), sizeof(holdMarker) - 1);
  hold = Hold::Armed;
  holdArmed = true;
}

// Blocks until a matching write has arrived, so the write must come from another thread.
void awaitHeldWrite() {
  std::unique_lock<std::mutex> lock(holdMutex);
  holdChanged.wait(lock, [] { return hold == Hold::Waiting; });
}

// Call after awaitHeldWrite(): a release that comes before the write lets it pass unheld, and a
// later awaitHeldWrite() would wait forever.
void releaseHeldWrite() {
  std::lock_guard<std::mutex> lock(holdMutex);
  hold = Hold::Released;
  holdChanged.notify_all();
}

void resetReadCount() {
  readCalls = 0;
  readBytes = 0;
}

ReadCount readCount() {
  return ReadCount{readCalls.load(), readBytes.load()};
}

void failReadsAfter(int successes) {
  readSuccessesLeft = successes;
  readFault = true;
}

void allowReads() {
  readFault = false;
}

void beforeReadAfter(int successes, std::function<void()> action) {
  readAction = std::move(action);
  readActionSuccessesLeft = successes;
  readActionArmed = true;
}

extern "C" {

int __wrap_dladdr(const void* address, Dl_info* info) {
  switch (dladdrFault.load()) {
    case DladdrFault::NoObject:
      return 0;
    case DladdrFault::NoName:
      // Success with a null dli_fname: an object was found but has no file name.
      memset(info, 0, sizeof(*info));
      return 1;
    case DladdrFault::None:
      break;
  }
  return __real_dladdr(address, info);
}

void* __wrap_malloc(size_t size) {
  // The exchange clears the flag as it tests it, so with several threads allocating, exactly one
  // call fails.
  if (mallocFault.exchange(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
}

int __wrap_access(const char* path, int mode) {
  // Only calls for the chosen path use up the count. With 2 successes the old values 2 and 1 pass,
  // then 0 and everything below it fail.
  if (accessFault.load() && strcmp(path, accessFaultPath) == 0 &&
      accessSuccessesLeft.fetch_sub(1) <= 0) {
    errno = EACCES;
    return -1;
  }
  return __real_access(path, mode);
}

struct passwd* __wrap_getpwuid(uid_t uid) {
  if (getpwuidFault.load()) {
    // A null result with errno 0 means that the user has no entry, as opposed to a failed lookup.
    errno = 0;
    return nullptr;
  }
  return __real_getpwuid(uid);
}

size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  // This test runs without the mutex, so writes that lack the marker never wait behind a held one.
  if (holdArmed.load() && memmem(data, size * count, holdMarker, strlen(holdMarker)) != nullptr) {
    std::unique_lock<std::mutex> lock(holdMutex);
    // Two threads can both pass the test above; the state checked under the mutex lets just the
    // first be held.
    if (hold == Hold::Armed) {
      holdArmed = false;
      hold = Hold::Waiting;
      holdChanged.notify_all();
      // Waiting gives up the mutex, which awaitHeldWrite() and releaseHeldWrite() need.
      holdChanged.wait(lock, [] { return hold == Hold::Released; });
    }
  }
  return __real_fwrite(data, size, count, stream);
}

ssize_t KESTORIN_PREAD(__wrap_)(int fd, void* buffer, size_t size, ReadOffset offset) {
  if (readActionArmed.load() && readActionSuccessesLeft.fetch_sub(1) <= 0) {
    // Disarmed before the action runs, so reads the action makes itself do not start it again. As
    // it runs ahead of the fault check, an action that calls failReadsAfter(0) makes this very
    // read fail.
    readActionArmed = false;
    readAction();
  }
  if (readFault.load() && readSuccessesLeft.fetch_sub(1) <= 0) {
    errno = EIO;
    return -1;
  }
  readCalls++;
  // Counts the bytes asked for, not those delivered: a 4096-byte request with 100 bytes left in
  // the file adds 4096. Refused reads are not counted at all.
  readBytes += size;
  return KESTORIN_PREAD(__real_)(fd, buffer, size, offset);
}

}  // extern "C"
