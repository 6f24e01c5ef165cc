#include "bootstrap/fileutils_nix.h"

#include <dlfcn.h>
#include <libgen.h>
#include <sys/stat.h>

#include "lifecycle/agent_util.h"
#include "lifecycle/onLoad.h"

char* getPathToLoadedLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Agent_OnLoad), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  return kvqa_dup(info.dli_fname);
}

char* getDirName(char* path) { return dirname(path); }

int fileExists(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return 0;
  return S_ISDIR(info.st_mode) ? 0 : 1;
}
