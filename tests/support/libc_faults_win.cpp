// The reads of support/libc_faults.h on Windows: counted and failed at the
// platform layer's read at an offset (readAt, lifecycle/files.h), which the
// Windows unit test program wraps with the linker's --wrap by its C++ name
// (unit/windows_unit_tests.cmake): a Win32 call such as ReadFile is reached
// through its import pointer, which --wrap does not see. malloc is failed
// as on POSIX: mingw declares it without dllimport, so the agent's calls
// name it and --wrap sees them. The other C library faults of the POSIX
// twin (dladdr, access, getpwuid, fwrite) have no Windows half: the agent's
// Windows twins make Win32 calls there. Their switches stop the process,
// and the cases that would use them skip on Windows.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <utility>

#include "lifecycle/files.h"
#include "support/libc_faults.h"

// readAt's C++ name: bool readAt(NativeHandle, void*, size_t, uint64_t).
extern "C" void* __real_malloc(size_t size);

extern "C" bool __real__Z6readAtxPvyy(NativeHandle file, void* buffer, size_t size,
                                      uint64_t offset);

namespace {

std::atomic<uint64_t> readCalls{0};
std::atomic<uint64_t> readBytes{0};
std::atomic<bool> readFault{false};
std::atomic<int> readSuccessesLeft{0};
std::atomic<bool> readActionArmed{false};
std::atomic<int> readActionSuccessesLeft{0};
std::function<void()> readAction;
std::atomic<bool> mallocFault{false};

// A fault the Windows program cannot make: stops, so no case passes without it.
[[noreturn]] void noWindowsFault(const char* call) {
  fprintf(stderr, "no fault of %s on Windows\n", call);
  abort();
}

}  // namespace

void failDladdr(bool) {
  noWindowsFault("dladdr");
}

void failNextMalloc() {
  mallocFault = true;
}

void failAccessAfter(const std::string&, int) {
  noWindowsFault("access");
}

void failGetpwuid() {
  noWindowsFault("getpwuid");
}

extern "C" void* __wrap_malloc(size_t size) {
  if (mallocFault.exchange(false)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_malloc(size);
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

extern "C" bool __wrap__Z6readAtxPvyy(NativeHandle file, void* buffer, size_t size,
                                      uint64_t offset) {
  if (readActionArmed.load() && readActionSuccessesLeft.fetch_sub(1) <= 0) {
    readActionArmed = false;
    readAction();
  }
  if (readFault.load() && readSuccessesLeft.fetch_sub(1) <= 0) {
    errno = EIO;
    return false;
  }
  readCalls++;
  readBytes += size;
  return __real__Z6readAtxPvyy(file, buffer, size, offset);
}
