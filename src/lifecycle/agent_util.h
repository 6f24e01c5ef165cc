#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <new>
#include <utility>

#include "lifecycle/heap.h"

// Shown instead of a JVMTI error's name when the VM has none for the code.
constexpr const char kUnknownErrorName[] = "Unknown";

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

// The exception pending on this thread as new heap text, its class name and
// message ("java.lang.NoClassDefFoundError: java/lang/instrument/
// Instrumentation", or only the class name when it has no message); null when
// none is pending or its class name cannot be had. The exception is pending
// again afterwards, as it was: it is taken and cleared first, so no JNI
// function runs while one is pending, and an exception that asking for the
// name or message throws is cleared (that part is left out).
char* describePendingException(JNIEnv* jni);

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
// is fatal). For the agent's own texts, arrays and records.
void* kvqa_malloc(size_t size);

// A new T, made from `args` in a block from kvqa_malloc, owned by the result.
// The library links no C++ runtime, so there is no operator new to call.
template <typename T, typename... Args>
HeapPtr<T> kvqa_new(Args&&... args) {
  return HeapPtr<T>(new (kvqa_malloc(sizeof(T))) T{std::forward<Args>(args)...});
}

// Owner of a block of anonymous memory mapped for it alone, zero-filled, and
// unmapped when it goes out of scope. For tables of megabytes that the agent
// fills once while the JVM starts (a bootstrap jar's entry index): they are
// asked for in huge pages where the kernel offers them, since in virtual
// machines a fault of one fresh 4 KiB page can cost microseconds, tens of
// milliseconds of start-up for a 50,000-entry jar.
class MappedBlock {
 public:
  MappedBlock() = default;
  // A block of `size` bytes; get() is null when none can be mapped.
  explicit MappedBlock(size_t size);
  ~MappedBlock() { reset(); }
  MappedBlock(MappedBlock&& other) noexcept;
  MappedBlock& operator=(MappedBlock&& other) noexcept;
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;

  char* get() const { return block_; }
  void reset();

 private:
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  char* block_ = nullptr;
};

// A growable list of heap texts that it owns: every text and the array are
// freed with the list unless release() hands them out.
class TextList {
 public:
  TextList() = default;
  // Takes over `count` texts in `items`, an array from the C allocator (may
  // be null when `count` is 0).
  TextList(char** items, int count) : items_(items), count_(count), capacity_(count) {}
  ~TextList();
  TextList(const TextList&) = delete;
  TextList& operator=(const TextList&) = delete;

  // Appends `text`, taking ownership of it.
  void add(char* text);
  int count() const { return count_; }
  char* const* items() const { return items_.get(); }
  const char* at(int i) const { return items_.get()[i]; }
  // Gives up the array and texts; a list of none is a non-null array too.
  char** release(int* count);

 private:
  HeapPtr<char*> items_;
  int count_ = 0;
  int capacity_ = 0;
};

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
