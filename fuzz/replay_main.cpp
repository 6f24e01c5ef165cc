// Runs a fuzz target over saved inputs without libFuzzer: every file named
// on the command line, and every file in every folder named there (folders
// that do not exist are skipped: a target may have no regressions yet). A
// failing input aborts the run after the target's own message.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Allocations libFuzzer's -malloc_limit_mb=128 would refuse fail here too
// when the build has a sanitizer.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=128";
}
extern "C" const char* __tsan_default_options() {
  return "max_allocation_size_mb=128";
}

namespace {

void collect(const std::string& path, std::vector<std::string>* files) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    printf("skipping %s: not there\n", path.c_str());
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) collect(argv[i], &files);
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string bytes = content.str();
    printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
    fflush(stdout);
    // An exactly sized copy, so that a read past the input's end is caught.
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
  }
  printf("replayed %zu inputs\n", files.size());
  return 0;
}
