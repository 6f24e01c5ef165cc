#include "lifecycle/agent_util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootstrap/fileutils_nix.h"
#include "lifecycle/compat.h"
#include "lifecycle/logging.h"

namespace {

constexpr int kInitialListCapacity = 16;
// The huge page size of x86-64 and i386 (with PAE) Linux.
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

// UTF-8 and modified UTF-8 differ only in characters of four UTF-8 bytes.
constexpr size_t kFourByteLength = 4;
constexpr size_t kSurrogatePairLength = 6;
constexpr unsigned char kFourByteLeadMask = 0xf8;
constexpr unsigned char kFourByteLead = 0xf0;
constexpr unsigned char kContinuationMask = 0xc0;
constexpr unsigned char kContinuation = 0x80;
constexpr uint32_t kFirstSupplementary = 0x10000;
constexpr uint32_t kLastCodePoint = 0x10ffff;
constexpr uint32_t kHighSurrogate = 0xd800;
constexpr uint32_t kLowSurrogate = 0xdc00;
constexpr uint32_t kTenBits = 0x3ff;

// The code point of a well-formed four-byte UTF-8 character at `text`, or 0.
uint32_t fourByteCodePoint(const unsigned char* text) {
  if ((text[0] & kFourByteLeadMask) != kFourByteLead) return 0;
  uint32_t codePoint = text[0] & 0x07u;
  for (size_t i = 1; i < kFourByteLength; i++) {
    // A NUL ends the text and fails this test, so nothing past it is read.
    if ((text[i] & kContinuationMask) != kContinuation) return 0;
    codePoint = (codePoint << 6) | (text[i] & 0x3fu);
  }
  // Overlong forms and values beyond Unicode are not characters.
  return codePoint >= kFirstSupplementary && codePoint <= kLastCodePoint ? codePoint : 0;
}

// Writes the three-byte form of the surrogate `unit` at `out`.
char* putSurrogate(char* out, uint32_t unit) {
  *out++ = static_cast<char>(0xe0u | (unit >> 12));
  *out++ = static_cast<char>(kContinuation | ((unit >> 6) & 0x3fu));
  *out++ = static_cast<char>(kContinuation | (unit & 0x3fu));
  return out;
}

[[noreturn]] void outOfMemory(size_t size) {
  LOG_FATAL("Out of memory (%zu bytes)", size);
  fatal_error_kill(1);
}

// A string that a call into Java returned, or null when the call threw (the
// exception is cleared) or returned null.
jstring takeStringResult(JNIEnv* jni, jobject result) {
  if (jni->ExceptionCheck()) {
    jni->ExceptionClear();
    return nullptr;
  }
  return static_cast<jstring>(result);
}

// The text of `string` as new heap text, or null (the string is null, or
// its characters cannot be had: that exception is cleared).
char* copyOfString(JNIEnv* jni, jstring string) {
  if (string == nullptr) return nullptr;
  const char* chars = jni->GetStringUTFChars(string, nullptr);
  if (chars == nullptr) {
    jni->ExceptionClear();
    return nullptr;
  }
  char* copy = kvqa_dup(chars);
  jni->ReleaseStringUTFChars(string, chars);
  return copy;
}

// Calls the no-argument String method `name` of `classOfMethod` on
// `receiver`; the text it returns, or null (see takeStringResult).
char* callStringMethod(JNIEnv* jni, const char* classOfMethod, const char* name, jobject receiver) {
  jclass klass = jni->FindClass(classOfMethod);
  if (klass == nullptr) {
    jni->ExceptionClear();
    return nullptr;
  }
  jmethodID method = jni->GetMethodID(klass, name, "()Ljava/lang/String;");
  jni->DeleteLocalRef(klass);
  if (method == nullptr) {
    jni->ExceptionClear();
    return nullptr;
  }
  jstring string = takeStringResult(jni, jni->CallObjectMethod(receiver, method));
  char* text = copyOfString(jni, string);
  if (string != nullptr) jni->DeleteLocalRef(string);
  return text;
}

}  // namespace

void check_jvmti_error(jvmtiEnv* jvmti, jvmtiError error, const char* what) {
  if (error == JVMTI_ERROR_NONE) return;
  char* name = nullptr;
  // The result is not checked: without a name the line says "Unknown". The
  // name buffer is not released since the process ends right after.
  jvmti->GetErrorName(error, &name);
  // The text is prescribed, trailing newline included: the line is meant to
  // be followed by an empty one.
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

char* describePendingException(JNIEnv* jni) {
  if (!jni->ExceptionCheck()) return nullptr;
  jthrowable thrown = jni->ExceptionOccurred();
  jni->ExceptionClear();
  // Class.getName is final: an exception class cannot make it run its code.
  jclass thrownClass = jni->GetObjectClass(thrown);
  HeapPtr<char> name(callStringMethod(jni, "java/lang/Class", "getName", thrownClass));
  jni->DeleteLocalRef(thrownClass);
  HeapPtr<char> message;
  if (name.get() != nullptr) {
    message.reset(callStringMethod(jni, "java/lang/Throwable", "getMessage", thrown));
  }
  jni->Throw(thrown);
  jni->DeleteLocalRef(thrown);
  if (name.get() == nullptr || message.get() == nullptr) return name.release();
  HeapPtr<char> prefix(kvqa_concat(name.get(), ": "));
  return kvqa_concat(prefix.get(), message.get());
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

char* kvqa_modified_utf8(const char* text) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  size_t length = strlen(text);
  size_t characters = 0;
  for (size_t i = 0; i < length;) {
    bool four = fourByteCodePoint(in + i) != 0;
    characters += four ? 1 : 0;
    i += four ? kFourByteLength : 1;
  }
  char* converted = static_cast<char*>(
      kvqa_malloc(length + characters * (kSurrogatePairLength - kFourByteLength) + 1));
  char* out = converted;
  for (size_t i = 0; i < length;) {
    uint32_t codePoint = fourByteCodePoint(in + i);
    if (codePoint == 0) {
      *out++ = text[i++];
      continue;
    }
    codePoint -= kFirstSupplementary;
    out = putSurrogate(out, kHighSurrogate | (codePoint >> 10));
    out = putSurrogate(out, kLowSurrogate | (codePoint & kTenBits));
    i += kFourByteLength;
  }
  *out = '\0';
  return converted;
}

TextList::~TextList() {
  for (int i = 0; i < count_; i++) free(items_.get()[i]);
}

void TextList::add(char* text) {
  if (count_ == capacity_) {
    int capacity = capacity_ == 0 ? kInitialListCapacity : capacity_ * 2;
    HeapPtr<char*> items(
        static_cast<char**>(kvqa_malloc(sizeof(char*) * static_cast<size_t>(capacity))));
    if (count_ > 0) memcpy(items.get(), items_.get(), sizeof(char*) * static_cast<size_t>(count_));
    items_ = std::move(items);
    capacity_ = capacity;
  }
  items_.get()[count_++] = text;
}

char** TextList::release(int* count) {
  if (items_.get() == nullptr) items_.reset(static_cast<char**>(kvqa_malloc(sizeof(char*))));
  *count = count_;
  count_ = 0;
  capacity_ = 0;
  return items_.release();
}

MappedBlock::MappedBlock(size_t size) {
  if (size == 0) size = 1;
  // Huge pages need a block aligned to their size: map one more and use the
  // aligned part.
  bool huge = size >= kHugePageSize;
  size_t mappingSize = huge ? size + kHugePageSize : size;
  void* mapping = allocatePages(mappingSize);
  if (mapping == nullptr) return;
  mapping_ = mapping;
  mappingSize_ = mappingSize;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  if (huge) start = (start + kHugePageSize - 1) & ~static_cast<uintptr_t>(kHugePageSize - 1);
  block_ = reinterpret_cast<char*>(start);
  // Only advice: without huge pages the block works all the same.
  if (huge) adviseHugePages(block_, size);
}

MappedBlock::MappedBlock(MappedBlock&& other) noexcept
    : mapping_(other.mapping_), mappingSize_(other.mappingSize_), block_(other.block_) {
  other.mapping_ = nullptr;
  other.mappingSize_ = 0;
  other.block_ = nullptr;
}

MappedBlock& MappedBlock::operator=(MappedBlock&& other) noexcept {
  if (this != &other) {
    reset();
    mapping_ = other.mapping_;
    mappingSize_ = other.mappingSize_;
    block_ = other.block_;
    other.mapping_ = nullptr;
    other.mappingSize_ = 0;
    other.block_ = nullptr;
  }
  return *this;
}

void MappedBlock::reset() {
  if (mapping_ != nullptr) releasePages(mapping_, mappingSize_);
  mapping_ = nullptr;
  mappingSize_ = 0;
  block_ = nullptr;
}

void splitCommandLine(const char* bytes, size_t size, int* count, char*** arguments) {
  int total = 0;
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] == '\0' || i + 1 == size) total++;
  }
  char** list = static_cast<char**>(kvqa_malloc(sizeof(char*) * static_cast<size_t>(total)));
  size_t start = 0;
  for (int n = 0; n < total; n++) {
    size_t end = start;
    while (end < size && bytes[end] != '\0') end++;
    char* text = static_cast<char*>(kvqa_malloc(end - start + 1));
    memcpy(text, bytes + start, end - start);
    text[end - start] = '\0';
    list[n] = text;
    start = end + 1;
  }
  *count = total;
  *arguments = list;
}
