#include "lifecycle/agent_util.h"

#include <cstdlib>
#include <cstring>

#include "lifecycle/logging.h"

namespace {

constexpr const char kUnknownErrorName[] = "Unknown";

[[noreturn]] void outOfMemory(size_t size) {
  LOG_FATAL("Out of memory (%zu bytes)", size);
  fatal_error_kill(1);
}

}  // namespace

void check_jvmti_error(jvmtiEnv* jvmti, jvmtiError error, const char* what) {
  if (error == JVMTI_ERROR_NONE) return;
  char* name = nullptr;
  // The result is not checked: without a name the line says "Unknown". The
  // name buffer is not released since the process ends right after.
  jvmti->GetErrorName(error, &name);
  LOG_FATAL("ERROR: JVMTI: %d(%s): %s\n", static_cast<int>(error),
            name == nullptr ? kUnknownErrorName : name, what == nullptr ? "" : what);
  fatal_error_kill(1);
}

void* allocate(jvmtiEnv* jvmti, jint size) {
  unsigned char* buffer = nullptr;
  jvmtiError error = jvmti->Allocate(static_cast<jlong>(size), &buffer);
  check_jvmti_error(jvmti, error, "Cannot allocate memory");
  return buffer;
}

void deallocate(jvmtiEnv* jvmti, void* buffer) {
  jvmtiError error = jvmti->Deallocate(static_cast<unsigned char*>(buffer));
  check_jvmti_error(jvmti, error, "Cannot deallocate memory");
}

jboolean checkForThrowable(JNIEnv* jni) {
  return jni->ExceptionCheck();
}

void logThrowable(JNIEnv* jni) {
  if (checkForThrowable(jni)) jni->ExceptionDescribe();
}

void* kvqa_malloc(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) outOfMemory(size);
  return block;
}

char* kvqa_concat(const char* first, const char* second) {
  size_t firstLength = strlen(first);
  size_t secondLength = strlen(second);
  char* text = static_cast<char*>(kvqa_malloc(firstLength + secondLength + 1));
  memcpy(text, first, firstLength);  // NOLINT(bugprone-not-null-terminated-result)
  memcpy(text + firstLength, second, secondLength + 1);
  return text;
}

char* kvqa_dup(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(kvqa_malloc(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

HeapText::~HeapText() {
  free(text_);
}

void HeapText::reset(char* text) {
  free(text_);
  text_ = text;
}
