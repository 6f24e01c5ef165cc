// Runs a command inside another Linux userland, the way the end-to-end
// scenarios start a JVM installed there:
//
//   e2e_chroot ROOT FOLDER... -- COMMAND ARG...
//
// Everything happens in a mount namespace of its own, so nothing is left to
// undo when the command ends, however it ends, and nothing reaches this
// machine's mount table:
//   - ROOT is mounted read-only onto itself: a run cannot change the userland,
//     which is cached and shared by every run. The one lasting change is an
//     empty folder made in ROOT where a FOLDER is to be mounted;
//   - proc (the JDK finds its home through /proc/self/exe, and tests read
//     process ids), this machine's /sys (the cgroup limits a JVM reads), and
//     an empty /tmp of its own (the JVM's performance data files);
//   - each FOLDER of this machine at the same path inside, writable, with the
//     mounts under it, so a folder a caller made read-only in its own
//     namespace stays read-only in here;
// then it changes root, goes to the folder it was started in (at the same
// path inside, so it must lie in a FOLDER) and executes COMMAND, found in the
// userland, with the environment it was given. Setup failures say which step
// failed and end with status 125; a COMMAND that cannot be executed ends it
// with 127.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;
constexpr int kNotExecuted = 127;

int fail(const std::string& step) {
  fprintf(stderr, "e2e_chroot: %s: %s\n", step.c_str(), strerror(errno));
  return kSetupFailed;
}

bool underTmp(const std::string& folder) {
  return folder == "/tmp" || folder.rfind("/tmp/", 0) == 0;
}

// mkdir -p; false with errno set when a component cannot be made.
bool makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 2;
  while (separator < argc && strcmp(argv[separator], "--") != 0) separator++;
  if (argc < 2 || separator + 1 >= argc) {
    fprintf(stderr, "usage: e2e_chroot ROOT FOLDER... -- COMMAND ARG...\n");
    return kSetupFailed;
  }
  const std::string root = withoutTrailingSlashes(argv[1]);
  std::vector<std::string> folders;
  for (int i = 2; i < separator; i++) {
    folders.push_back(withoutTrailingSlashes(argv[i]));
    if (folders.back().front() != '/') {
      errno = EINVAL;
      return fail("not an absolute path: " + folders.back());
    }
  }
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return fail("getcwd");

  if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  // Mounts made from here on stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("making / private");
  }
  // While the userland is still writable; those under /tmp are made in the
  // empty one mounted there below.
  for (const std::string& folder : folders) {
    if (!underTmp(folder) && !makeFolders(root + folder)) {
      return fail("mount point " + root + folder);
    }
  }
  if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail("bind mount of " + root);
  }
  if (mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return fail("making " + root + " read-only");
  }
  if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0) {
    return fail("mounting proc on " + root + "/proc");
  }
  if (mount("/sys", (root + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail("bind mount of /sys");
  }
  if (mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return fail("mounting a tmpfs on " + root + "/tmp");
  }
  for (const std::string& folder : folders) {
    // Inside a folder bound before, or in the tmpfs, it may be missing yet.
    if (!makeFolders(root + folder)) return fail("mount point " + root + folder);
    if (mount(folder.c_str(), (root + folder).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return fail("bind mount of " + folder);
    }
  }
  if (chroot(root.c_str()) != 0) return fail("chroot " + root);
  if (chdir(cwd.data()) != 0) return fail(std::string("no ") + cwd.data() + " inside " + root);

  execv(argv[separator + 1], argv + separator + 1);
  fprintf(stderr, "e2e_chroot: cannot execute %s in %s: %s\n", argv[separator + 1], root.c_str(),
          strerror(errno));
  return kNotExecuted;
}
