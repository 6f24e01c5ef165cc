#include "transform/MinimalInstrumentationNativeMethods.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

// The kept messages differ between the two reloading natives.
enum class Reload { Retransform, Redefine };

// One row of the JVMTI-error-to-exception table both reloading natives
// share: the class the JDK's own java.lang.instrument throws for the error,
// and each native's fixed message (null: the error's name as GetErrorName
// gives it).
struct ErrorException {
  jvmtiError error;
  const char* exceptionClass;
  const char* retransformMessage;
  const char* redefineMessage;
};

// Every error not listed throws InternalError with the error's name, as the
// JDK does (JVMTI_ERROR_INVALID_TYPESTATE, MUST_POSSESS_CAPABILITY,
// WRONG_PHASE, INTERNAL, ...). Departures from the JDK, kept for the Java
// side: UNSUPPORTED_VERSION throws UnsupportedOperationException (the JDK:
// UnsupportedClassVersionError), and NULL_POINTER, which the natives'
// own check of a null element reports, says "Error" as a null array does.
constexpr ErrorException kErrorExceptions[] = {
    {JVMTI_ERROR_NULL_POINTER, kNullPointerException, kErrorMessage, kErrorMessage},
    {JVMTI_ERROR_ILLEGAL_ARGUMENT, kIllegalArgumentException, nullptr, nullptr},
    {JVMTI_ERROR_OUT_OF_MEMORY, kOutOfMemoryError, nullptr, nullptr},
    {JVMTI_ERROR_INVALID_CLASS_FORMAT, kClassFormatError, nullptr, kErrorMessage},
    {JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION, kClassCircularityError, nullptr, nullptr},
    {JVMTI_ERROR_FAILS_VERIFICATION, kVerifyError, nullptr, nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED, kUnsupportedOperationException, nullptr,
     nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED, kUnsupportedOperationException, nullptr,
     nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED, kUnsupportedOperationException,
     nullptr, nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED, kUnsupportedOperationException, nullptr,
     nullptr},
    {JVMTI_ERROR_UNSUPPORTED_VERSION, kUnsupportedOperationException, nullptr, nullptr},
    {JVMTI_ERROR_NAMES_DONT_MATCH, kNoClassDefFoundError, nullptr, nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED, kUnsupportedOperationException,
     nullptr, nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED, kUnsupportedOperationException,
     nullptr, nullptr},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED, kUnsupportedOperationException,
     nullptr, nullptr},
    {JVMTI_ERROR_UNMODIFIABLE_CLASS, kUnmodifiableClassException, kUnmodifiableClassMessage,
     kErrorMessage},
    {JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED, kUnsupportedOperationException, nullptr, nullptr},
};

// The text that names a JVMTI error in an exception and a log line: its
// name from GetErrorName, given back with Deallocate on scope exit, or
// "Unknown JVMTI error <code>" when the VM has no name for the code.
class ErrorText {
 public:
  ErrorText(jvmtiEnv* jvmti, jvmtiError error) : name_(jvmti) {
    if (jvmti->GetErrorName(error, name_.out()) == JVMTI_ERROR_NONE && name_.get() != nullptr) {
      return;
    }
    // A failed call hands out nothing to give back.
    name_.release();
    snprintf(unknown_, sizeof(unknown_), "%s JVMTI error %d", kUnknownErrorName,
             static_cast<int>(error));
  }
  ErrorText(const ErrorText&) = delete;
  ErrorText& operator=(const ErrorText&) = delete;
  const char* get() const { return name_.get() != nullptr ? name_.get() : unknown_; }

 private:
  JvmtiBuffer<char> name_;
  char unknown_[48] = {};
};

// Throws the exception of `error` for the native `reload`, named by the
// table above, and logs "<native>: <error text>" at DEBUG.
void throwForError(jvmtiEnv* jvmti, JNIEnv* jni, jvmtiError error, Reload reload) {
  ErrorText text(jvmti, error);
  const char* exceptionClass = kInternalError;
  const char* message = nullptr;
  for (const ErrorException& row : kErrorExceptions) {
    if (row.error != error) continue;
    exceptionClass = row.exceptionClass;
    message = reload == Reload::Retransform ? row.retransformMessage : row.redefineMessage;
    break;
  }
  throwException(jni, exceptionClass, message == nullptr ? text.get() : message);
  LOG_DEBUG("%s: %s",
            reload == Reload::Retransform ? "retransformClassesImpl" : "redefineClassesImpl",
            text.get());
}

// A JVMTI buffer of `count` elements of T from `allocate`, or null when the
// size does not fit a jint. `allocate` itself ends the process on a JVMTI
// error, so null also means "the VM gave no buffer".
template <typename T>
T* allocateArray(jvmtiEnv* jvmti, jint count) {
  // T may be a JNI handle (jclass, jbyteArray), itself a pointer: the
  // buffer holds the handles, so their size is the one wanted.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  std::optional<jint> size = allocationSize(count, sizeof(T));
  if (!size) return nullptr;
  return static_cast<T*>(allocate(jvmti, *size));
}

// Local references a native frame may hold beyond those it makes itself
// (its arguments, a class or two looked up on the way).
constexpr long long kSpareLocalReferences = 16;

// Reserves room for `count` local references in the current native frame.
// JNI promises only 16, while these natives hold one reference per class
// until the JVMTI call is done, and -Xcheck:jni warns about every frame that
// holds more than it reserved. A refused reservation is survived: HotSpot
// does not limit the references themselves (it refuses more than
// MaxJNILocalCapacity), so at worst the checker warns.
void reserveLocalReferences(JNIEnv* jni, long long count) {
  count += kSpareLocalReferences;
  jint capacity = count > INT_MAX ? INT_MAX : static_cast<jint>(count);
  if (jni->EnsureLocalCapacity(capacity) != JNI_OK) logThrowable(jni);
}

// Modified UTF-8 chars of a Java string, released on scope exit. get() is
// null when the VM could not give them (an OutOfMemoryError is pending).
class StringChars {
 public:
  StringChars(JNIEnv* jni, jstring string)
      : jni_(jni), string_(string), chars_(jni->GetStringUTFChars(string, nullptr)) {}
  ~StringChars() {
    if (chars_ != nullptr) jni_->ReleaseStringUTFChars(string_, chars_);
  }
  StringChars(const StringChars&) = delete;
  StringChars& operator=(const StringChars&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* jni_;
  jstring string_;
  const char* chars_;
};

// The class files pinned for one RedefineClasses call. Entry i pairs
// definitions[i].class_bytes with the Java array it was pinned from,
// arrays[i]. On scope exit every entry with pinned bytes is released (mode 0),
// whether the loop filled all entries or stopped at an exception; JNI allows
// the release calls while that exception is pending.
class PinnedClassFiles {
 public:
  PinnedClassFiles(JNIEnv* jni, jvmtiClassDefinition* definitions, jbyteArray* arrays, jint count)
      : jni_(jni), definitions_(definitions), arrays_(arrays), count_(count) {}
  ~PinnedClassFiles() {
    for (jint i = 0; i < count_; i++) {
      if (definitions_[i].class_bytes == nullptr) continue;
      jni_->ReleaseByteArrayElements(
          arrays_[i],
          reinterpret_cast<jbyte*>(const_cast<unsigned char*>(definitions_[i].class_bytes)), 0);
    }
  }
  PinnedClassFiles(const PinnedClassFiles&) = delete;
  PinnedClassFiles& operator=(const PinnedClassFiles&) = delete;

  // What fill() found.
  enum class Filled { Done, ExceptionPending, NullPart };

  // Fills entry i from the ClassDefinition at `element` (not null): its
  // class, its class file array, the array's length and its pinned bytes.
  // Stops at the first step that leaves an exception pending, and before
  // any JNI call on a null class or class file (a ClassDefinition made
  // without its constructor's checks).
  Filled fill(jint i, jobject element, jmethodID getDefinitionClass,
              jmethodID getDefinitionClassFile) {
    definitions_[i].klass =
        static_cast<jclass>(jni_->CallObjectMethod(element, getDefinitionClass));
    if (checkForThrowable(jni_)) return Filled::ExceptionPending;
    arrays_[i] = static_cast<jbyteArray>(jni_->CallObjectMethod(element, getDefinitionClassFile));
    if (checkForThrowable(jni_)) return Filled::ExceptionPending;
    if (definitions_[i].klass == nullptr || arrays_[i] == nullptr) return Filled::NullPart;
    definitions_[i].class_byte_count = jni_->GetArrayLength(arrays_[i]);
    if (checkForThrowable(jni_)) return Filled::ExceptionPending;
    definitions_[i].class_bytes =
        reinterpret_cast<unsigned char*>(jni_->GetByteArrayElements(arrays_[i], nullptr));
    return checkForThrowable(jni_) ? Filled::ExceptionPending : Filled::Done;
  }

 private:
  JNIEnv* jni_;
  jvmtiClassDefinition* definitions_;
  jbyteArray* arrays_;
  jint count_;
};

// Reads the n elements of `classes` into `list`. Returns false, with the
// exception pending, when a read raises one. Otherwise `outcome` is
// JVMTI_ERROR_NONE when all are non-null and JVMTI_ERROR_NULL_POINTER at the
// first null one, where reading stops.
bool readClasses(JNIEnv* jni, jobjectArray classes, jint n, jclass* list, jvmtiError* outcome) {
  *outcome = JVMTI_ERROR_NONE;
  for (jint i = 0; i < n; i++) {
    list[i] = static_cast<jclass>(jni->GetObjectArrayElement(classes, i));
    if (checkForThrowable(jni)) return false;
    if (list[i] == nullptr) {
      LOG_DEBUG("retransformClassesImpl: classArray entry is NULL");
      *outcome = JVMTI_ERROR_NULL_POINTER;
      return true;
    }
  }
  return true;
}

}  // namespace

std::optional<jint> allocationSize(jint count, size_t elementSize) {
  if (count < 0) return std::nullopt;
  unsigned long long size = static_cast<unsigned long long>(count) * elementSize;
  if (size > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
  return static_cast<jint>(size);
}

void throwException(JNIEnv* jni, const char* className, const char* message) {
  jclass exceptionClass = jni->FindClass(className);
  // A missing class leaves its NoClassDefFoundError pending: that is what
  // the Java caller then sees.
  if (exceptionClass == nullptr) return;
  jni->ThrowNew(exceptionClass, message);
}

jobjectArray getAllLoadedClasses(jvmtiEnv* jvmti, JNIEnv* jni) {
  if (jvmti == nullptr) return nullptr;
  jint count = 0;
  JvmtiBuffer<jclass> loaded(jvmti);
  check_jvmti_error(jvmti, jvmti->GetLoadedClasses(&count, loaded.out()), "GetLoadedClasses");
  // GetLoadedClasses made one local reference per class in this frame.
  reserveLocalReferences(jni, count);

  jclass classClass = jni->FindClass(kJavaLangClass);
  logThrowable(jni);
  // NewObjectArray needs the element class; without it there is no array.
  if (classClass == nullptr) return nullptr;
  jobjectArray array = jni->NewObjectArray(count, classClass, nullptr);
  logThrowable(jni);
  if (array == nullptr) return nullptr;
  for (jint i = 0; i < count; i++) {
    jni->SetObjectArrayElement(array, i, loaded.get()[i]);
    logThrowable(jni);
  }
  return array;
}

void setNativeMethodPrefix(jvmtiEnv* jvmti, JNIEnv* jni, jstring prefix) {
  if (jvmti == nullptr || prefix == nullptr) return;
  StringChars text(jni, prefix);
  // No chars: the VM ran out of memory and its OutOfMemoryError goes to Java.
  if (text.get() == nullptr) return;
  // The Java side asks for its default prefix here; the load sequence sets
  // that one itself when the companion jar needs it (Tamsel), so the request
  // is left alone rather than replace a prefix that is already in place.
  if (strcmp(text.get(), kNativeMethodPrefix) == 0) return;
  check_jvmti_error(jvmti, jvmti->SetNativeMethodPrefix(text.get()), "SetNativeMethodPrefix");
}

void retransformClasses(jvmtiEnv* jvmti, JNIEnv* jni, jobjectArray classes) {
  if (classes == nullptr || jvmti == nullptr) {
    throwException(jni, kNullPointerException, kErrorMessage);
    LOG_DEBUG("retransformClassesImpl: jvmti == %p, classes == %p", static_cast<void*>(jvmti),
              static_cast<void*>(classes));
    return;
  }
  jint n = jni->GetArrayLength(classes);
  if (n == 0) {
    LOG_DEBUG("retransformClassesImpl: numClasses == %d", static_cast<int>(n));
    return;
  }

  jvmtiError outcome = JVMTI_ERROR_NONE;
  {
    JvmtiBuffer<jclass> list(jvmti, allocateArray<jclass>(jvmti, n));
    if (list.get() == nullptr) {
      throwException(jni, kOutOfMemoryError, kErrorMessage);
      LOG_DEBUG("retransformClassesImpl: Failed allocating classArray");
      return;
    }
    reserveLocalReferences(jni, n);
    // An exception from reading an element goes to Java as it is.
    if (!readClasses(jni, classes, n, list.get(), &outcome)) return;
    // The VM runs the class file load hook for each class on this thread
    // before RetransformClasses returns.
    if (outcome == JVMTI_ERROR_NONE) outcome = jvmti->RetransformClasses(n, list.get());
  }
  if (outcome != JVMTI_ERROR_NONE) throwForError(jvmti, jni, outcome, Reload::Retransform);
}

void redefineClasses(jvmtiEnv* jvmti, JNIEnv* jni, jobjectArray definitions) {
  if (definitions == nullptr || jvmti == nullptr) {
    throwException(jni, kNullPointerException, kErrorMessage);
    LOG_DEBUG("redefineClassesImpl: jvmti == %p, definitions == %p", static_cast<void*>(jvmti),
              static_cast<void*>(definitions));
    return;
  }

  // Each lookup is checked before the next JNI call: a failure leaves its
  // exception pending for the Java caller.
  jclass definitionClass = jni->FindClass(kClassDefinitionClass);
  if (definitionClass == nullptr || checkForThrowable(jni)) return;
  jmethodID getDefinitionClass =
      jni->GetMethodID(definitionClass, kGetDefinitionClassName, kGetDefinitionClassSignature);
  if (getDefinitionClass == nullptr || checkForThrowable(jni)) return;
  jmethodID getDefinitionClassFile = jni->GetMethodID(definitionClass, kGetDefinitionClassFileName,
                                                      kGetDefinitionClassFileSignature);
  if (getDefinitionClassFile == nullptr || checkForThrowable(jni)) return;
  jint n = jni->GetArrayLength(definitions);
  if (checkForThrowable(jni)) return;
  if (n == 0) {
    LOG_DEBUG("redefineClassesImpl: numDefinitions == %d", static_cast<int>(n));
    return;
  }

  JvmtiBuffer<jvmtiClassDefinition> records(jvmti, allocateArray<jvmtiClassDefinition>(jvmti, n));
  JvmtiBuffer<jbyteArray> arrays(
      jvmti, records.get() == nullptr ? nullptr : allocateArray<jbyteArray>(jvmti, n));
  if (arrays.get() == nullptr) {
    throwException(jni, kOutOfMemoryError, kErrorMessage);
    LOG_DEBUG("redefineClassesImpl: Failed allocating classDefs");
    return;
  }
  // Zeroed records tell the release which entries hold pinned bytes.
  memset(records.get(), 0, sizeof(jvmtiClassDefinition) * static_cast<size_t>(n));
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of handles
  memset(arrays.get(), 0, sizeof(jbyteArray) * static_cast<size_t>(n));

  // Per definition: the element, its class and its class file array.
  reserveLocalReferences(jni, 3LL * n);
  // Declared after the buffers, so the pins are released before them.
  PinnedClassFiles pins(jni, records.get(), arrays.get(), n);
  for (jint i = 0; i < n; i++) {
    jobject element = jni->GetObjectArrayElement(definitions, i);
    if (checkForThrowable(jni)) return;
    PinnedClassFiles::Filled filled = PinnedClassFiles::Filled::NullPart;
    if (element == nullptr) {
      LOG_DEBUG("redefineClassesImpl: classDefinitions entry is NULL");
    } else {
      filled = pins.fill(i, element, getDefinitionClass, getDefinitionClassFile);
      if (filled == PinnedClassFiles::Filled::ExceptionPending) return;
      if (filled == PinnedClassFiles::Filled::NullPart) {
        LOG_DEBUG("redefineClassesImpl: ClassDefinition without a class or class file");
      }
    }
    if (filled == PinnedClassFiles::Filled::NullPart) {
      throwForError(jvmti, jni, JVMTI_ERROR_NULL_POINTER, Reload::Redefine);
      return;
    }
  }

  // The VM runs the class file load hook for each class on this thread
  // before RedefineClasses returns.
  jvmtiError error = jvmti->RedefineClasses(n, records.get());
  if (error != JVMTI_ERROR_NONE) throwForError(jvmti, jni, error, Reload::Redefine);
}

extern "C" {

JNIEXPORT jobjectArray JNICALL
Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_getAllLoadedClassesImpl(JNIEnv* jni,
                                                                               jobject) {
  return getAllLoadedClasses(agent.mainEnv.load(std::memory_order_acquire), jni);
}

JNIEXPORT void JNICALL
Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_setNativeMethodPrefixImpl(JNIEnv* jni,
                                                                                 jobject,
                                                                                 jstring prefix) {
  setNativeMethodPrefix(agent.mainEnv.load(std::memory_order_acquire), jni, prefix);
}

JNIEXPORT void JNICALL
Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_retransformClassesImpl(
    JNIEnv* jni, jobject, jobjectArray classes) {
  retransformClasses(agent.retransformEnv.load(std::memory_order_acquire), jni, classes);
}

JNIEXPORT void JNICALL Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_redefineClassesImpl(
    JNIEnv* jni, jobject, jobjectArray definitions) {
  redefineClasses(agent.retransformEnv.load(std::memory_order_acquire), jni, definitions);
}

}  // extern "C"
