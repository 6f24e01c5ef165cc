// The POSIX half of the tests' helpers (support/test_support.h): temporary
// folders, owners and modes, and forked children.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "support/test_support.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Make read-only folders removable again.
  chmod(path, 0700);
  return remove(path);
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kestorin-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
  owner_ = getpid();
}

TempDir::~TempDir() {
  if (getpid() != owner_) return;
  // Depth-first, after making every folder writable again.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat* s, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
        (void)s;
        return 0;
      },
      16, FTW_PHYS);
  nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void makeDirs(const std::string& path) {
  std::string command = "mkdir -p '" + path + "'";
  if (system(command.c_str()) != 0) throw std::runtime_error("mkdir failed: " + path);
}

bool canGiveFilesAway() {
  return geteuid() == 0;
}

bool cannotGiveFilesAway(const char* what) {
  if (canGiveFilesAway()) return false;
  std::cout << "skipped: " << what << " (only root can give files to another user)\n";
  return true;
}

void giveAway(const std::string& path) {
  if (lchown(path.c_str(), kOtherUser, kOtherUser) != 0) {
    throw std::runtime_error("cannot give away " + path);
  }
}

void makeSymlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) {
    throw std::runtime_error("cannot link " + link + " to " + target);
  }
}

bool cannotMakeSymlinks(const char*) {
  return false;
}

namespace {

struct stat statOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot lstat " + path);
  return info;
}

}  // namespace

unsigned modeOf(const std::string& path) {
  return statOf(path).st_mode & 07777;
}

unsigned ownerOf(const std::string& path) {
  return statOf(path).st_uid;
}

bool isSymlink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool spawnReportsUnexecutablePrograms() {
  static const bool reports = [] {
    char program[] = "/nonexistent/kestorin-spawn-probe";
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) return true;
    int status = 0;
    waitpid(pid, &status, 0);
    return false;
  }();
  return reports;
}

std::vector<int> runTogether(int count, const std::function<int()>& body) {
  int gate[2];
  if (pipe(gate) != 0) throw std::runtime_error("pipe");
  std::vector<pid_t> children;
  for (int i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      // Released when the parent closes its end, after the last fork.
      while (read(gate[0], &byte, 1) > 0) {
      }
      _exit(body());
    }
    if (pid > 0) children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) status = -1;
    statuses.push_back(status);
  }
  statuses.resize(static_cast<size_t>(count), -1);
  return statuses;
}

Fd openFolderByPath(const std::string& path) {
  return Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void setMode(const std::string& path, unsigned mode) {
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::runtime_error("cannot chmod " + path);
  }
}

void setEnvironment(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) {
  unsetenv(name.c_str());
}

bool runsOnWindows() {
  return false;
}

FailingCommand failingCommand() {
  return {{"/bin/sh", "-c", "exit 2"}, 2};
}

void ignoreChildSignal() {
  signal(SIGCHLD, SIG_IGN);
}
