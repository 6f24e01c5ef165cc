#include "fuzz_support.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lifecycle/logging.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

void removeFolder() {
  nftw(fuzzFolder().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void makeParents(const std::string& path) {
  for (size_t at = path.find('/', fuzzFolder().size() + 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
  }
}

}  // namespace

void fuzzFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

const std::string& fuzzFolder() {
  static const std::string folder = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kfuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
      fuzzFail("cannot make a folder from %s", pattern.c_str());
    return std::string(buffer.data());
  }();
  static const bool removedAtExit = atexit(removeFolder) == 0;
  (void)removedAtExit;
  return folder;
}

std::string writeInputFile(const std::string& name, const std::string& bytes) {
  std::string path = fuzzFolder() + "/" + name;
  makeParents(path);
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) fuzzFail("cannot write %s", path.c_str());
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    fuzzFail("cannot write %s", path.c_str());
  }
  fclose(file);
  return path;
}

void quietAgentLog() {
  log_stderr(-1);
}
