#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>

// Ends the process (FATAL line, advice line, exit status 3) unless `error` is
// JVMTI_ERROR_NONE. `what` names the failed call and may be null.
void check_jvmti_error(jvmtiEnv* jvmti, jvmtiError error, const char* what);

// JVMTI Allocate of `size` bytes; any error is fatal ("Cannot allocate
// memory"). Returns null only for a size of 0.
void* allocate(jvmtiEnv* jvmti, jint size);

// JVMTI Deallocate; any error is fatal ("Cannot deallocate memory"). Null is
// accepted and ignored.
void deallocate(jvmtiEnv* jvmti, void* buffer);

// True when a Java exception is pending on this thread.
jboolean checkForThrowable(JNIEnv* jni);

// Prints a pending Java exception with its stack trace on standard error and
// clears it; does nothing when none is pending.
void logThrowable(JNIEnv* jni);

// New heap text: `first` followed by `second`. The caller frees it. Running
// out of memory is fatal, so the result is never null.
char* kvqa_concat(const char* first, const char* second);

// New heap copy of `text`; never null (out of memory is fatal).
char* kvqa_dup(const char* text);

// New heap copy of `text` in the modified UTF-8 that JNI takes: paths and
// the options text come as the file system and command line give them, in
// UTF-8, and JNI would read a four-byte character (one outside the Basic
// Multilingual Plane) as four wrong characters and miscount the rest. Each
// becomes its two UTF-16 surrogates, three bytes each. Bytes that are not
// well-formed UTF-8 are copied as they are. Never null.
char* kvqa_modified_utf8(const char* text);

// Heap block of `size` bytes from the C allocator; never null (out of memory
// is fatal). For the agent's own texts and arrays.
void* kvqa_malloc(size_t size);

// Owner of a buffer that JVMTI handed out: releases it with Deallocate (the
// result unchecked) when it goes out of scope, unless released() gave it
// away first, e.g. to the VM as a new class file.
template <typename T>
class JvmtiBuffer {
 public:
  explicit JvmtiBuffer(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
  JvmtiBuffer(jvmtiEnv* jvmti, T* ptr) : jvmti_(jvmti), ptr_(ptr) {}
  ~JvmtiBuffer() {
    if (ptr_ != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(ptr_));
  }
  JvmtiBuffer(const JvmtiBuffer&) = delete;
  JvmtiBuffer& operator=(const JvmtiBuffer&) = delete;

  // Out-parameter for the JVMTI call that fills the buffer.
  T** out() { return &ptr_; }
  T* get() const { return ptr_; }
  T* release() {
    T* ptr = ptr_;
    ptr_ = nullptr;
    return ptr;
  }

 private:
  jvmtiEnv* jvmti_;
  T* ptr_ = nullptr;
};

// Owner of a heap block from the C allocator.
class HeapText {
 public:
  explicit HeapText(char* text = nullptr) : text_(text) {}
  ~HeapText();
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  char* get() const { return text_; }
  char* release() {
    char* text = text_;
    text_ = nullptr;
    return text;
  }
  void reset(char* text);

 private:
  char* text_;
};
