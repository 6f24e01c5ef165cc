/*
 * Builds a JVMTI function table by hand and a temporary folder, each kept in a function-local
 * static that the first call constructs and later calls share. The other table slots stay null, so
 * calling through one would crash.
 */
#include "bench_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// A zero size asks for one byte, because malloc(0) may return null and that would read as out of
// memory.
jvmtiError JNICALL allocate(jvmtiEnv* /*env*/, jlong size, unsigned char** memory) {
  *memory = static_cast<unsigned char*>(malloc(size == 0 ? 1 : static_cast<size_t>(size)));
  return *memory == nullptr ? JVMTI_ERROR_OUT_OF_MEMORY : JVMTI_ERROR_NONE;
}

jvmtiError JNICALL deallocate(jvmtiEnv* /*env*/, unsigned char* memory) {
  free(memory);
  return JVMTI_ERROR_NONE;
}

struct MallocJvmti {
  jvmtiInterface_1_ table{};
  _jvmtiEnv env{};
  MallocJvmti() {
    table.Allocate = &allocate;
    table.Deallocate = &deallocate;
    env.functions = &table;
  }
};

struct Folder {
  std::string path;
  Folder() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestorin-micro-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    // mkdtemp has overwritten the X's in place, so pattern now names the real folder.
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

jvmtiEnv* mallocJvmti() {
  static MallocJvmti instance;
  return &instance.env;
}

const std::string& benchFolder() {
  static Folder folder;
  return folder.path;
}
