// The agent library links no C++ runtime library (a host's libstdc++ may be
// older than the one here, and a static copy pulls in calls newer than the
// agent's glibc floor). std::mutex, while the zip reader and boot class path
// emulation still lock one, reports a failed lock through this libstdc++
// function; a default mutex never fails to lock, and in a library built
// without exceptions libstdc++'s own version could only end the process
// too. Linked into the agent library only, while something still calls it:
// with no caller left the definition is unused and this file can go.

#include <cstdlib>

namespace std {

[[noreturn]] __attribute__((visibility("hidden"))) void __throw_system_error(int error);

void __throw_system_error(int error) {
  (void)error;
  abort();
}

}  // namespace std
