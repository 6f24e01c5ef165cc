#include "fake/fake_jni.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kOutOfMemory[] = "java/lang/OutOfMemoryError";

// A handle is simply the address of a FakeObject, so this cast is all the resolving there is. Null
// stays null, and callers that dereference the result need a real object.
FakeObject* obj(jobject object) {
  return reinterpret_cast<FakeObject*>(object);
}

// Number of parameters in a JNI method signature.
int parameterCount(const std::string& signature) {
  int count = 0;
  // Starts after the opening parenthesis and stops at the closing one, so the return type is not
  // counted. For "(Ljava/lang/String;[B)V" the first pass jumps to the semicolon and the second
  // skips the bracket and takes B, giving 2.
  size_t i = 1;
  while (i < signature.size() && signature[i] != ')') {
    while (signature[i] == '[') i++;
    // Letters inside a class name must not be counted as types, so jump to its semicolon; the
    // increment below then steps past it. This relies on a well-formed signature.
    if (signature[i] == 'L') i = signature.find(';', i);
    i++;
    count++;
  }
  return count;
}

}  // namespace

struct FakeJniCalls {
  static FakeJni* self(JNIEnv* env) { return FakeJni::from(env); }

  static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    FakeJni* fake = self(env);
    fake->enter("FindClass");
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    auto needs = fake->missingNeeds_.find(name);
    if (needs != fake->missingNeeds_.end()) {
      fake->throwNew("java/lang/NoClassDefFoundError", needs->second);
      return nullptr;
    }
    auto found = fake->classes_.find(name);
    if (found == fake->classes_.end()) {
      fake->throwNew("java/lang/NoClassDefFoundError", name);
      return nullptr;
    }
    return reinterpret_cast<jclass>(found->second);
  }

  // Serves both method lookups. Class, name, signature and static flag must all match exactly, and
  // no superclass is searched, so a method has to be defined on the very class that is passed in.
  // The first match in definition order wins.
  static jmethodID lookup(JNIEnv* env, const char* function, jclass klass, const char* name,
                          const char* signature, bool isStatic) {
    FakeJni* fake = self(env);
    fake->enter(function);
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    for (auto& method : fake->methods_) {
      if (method->klass == obj(klass) && method->name == name && method->signature == signature &&
          method->isStatic == isStatic) {
        // The ID is the address of the Method, which is allocated on its own and so does not move
        // when methods_ grows.
        return reinterpret_cast<jmethodID>(method.get());
      }
    }
    fake->throwNew("java/lang/NoSuchMethodError", name);
    return nullptr;
  }

  static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass klass, const char* name,
                                       const char* signature) {
    return lookup(env, "GetMethodID", klass, name, signature, false);
  }

  static jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass klass, const char* name,
                                             const char* signature) {
    return lookup(env, "GetStaticMethodID", klass, name, signature, true);
  }

  static jobject JNICALL NewObjectV(JNIEnv* env, jclass klass, jmethodID method, va_list args) {
    FakeJni* fake = self(env);
    fake->enter("NewObjectV");
    // The instance exists before the constructor body runs, so the body receives it as self and
    // can fill it in. Whatever the body returns is dropped.
    jobject instance = fake->newInstance(klass);
    fake->invoke(method, instance, args);
    // Any exception pending on this thread turns the result into null, as a throwing constructor
    // yields no object.
    return fake->pending() ? nullptr : instance;
  }

  static jobject JNICALL CallObjectMethodV(JNIEnv* env, jobject target, jmethodID method,
                                           va_list args) {
    FakeJni* fake = self(env);
    fake->enter("CallObjectMethodV");
    if (fake->onNull("CallObjectMethodV", target)) return nullptr;
    return fake->invoke(method, target, args);
  }

  static void JNICALL CallVoidMethodV(JNIEnv* env, jobject target, jmethodID method, va_list args) {
    FakeJni* fake = self(env);
    fake->enter("CallVoidMethodV");
    fake->invoke(method, target, args);
  }

  static jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass, jmethodID method,
                                                 va_list args) {
    FakeJni* fake = self(env);
    fake->enter("CallStaticObjectMethodV");
    // The class argument is not needed because the method ID already names the target; the body
    // sees a null receiver.
    return fake->invoke(method, nullptr, args);
  }

  static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
    FakeJni* fake = self(env);
    if (fake->enter("NewGlobalRef")) {
      fake->throwNew(kOutOfMemory, "global ref");
      return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    // The global reference is the same pointer as the object. Two calls for one object add two
    // entries, so each needs its own delete.
    fake->globalRefs_.insert(object);
    return object;
  }

  static void JNICALL DeleteGlobalRef(JNIEnv* env, jobject object) {
    FakeJni* fake = self(env);
    fake->enter("DeleteGlobalRef", true);
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    // Erase through an iterator so that one entry goes. Erasing by value would drop all entries
    // for the object: with two references held, one delete must leave a count of 1.
    auto found = fake->globalRefs_.find(object);
    if (found != fake->globalRefs_.end()) fake->globalRefs_.erase(found);
  }

  static void JNICALL DeleteLocalRef(JNIEnv* env, jobject) {
    // Only the call is logged. Objects belong to objects_ and last as long as the fake, so a
    // handle still points at its object after its local reference is deleted.
    self(env)->enter("DeleteLocalRef", true);
  }

  static jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity) {
    FakeJni* fake = self(env);
    if (fake->enter("EnsureLocalCapacity")) {
      fake->throwNew(kOutOfMemory, "local capacity");
      return JNI_ENOMEM;
    }
    // A negative capacity gives JNI_ERR without raising an exception, unlike the injected failure
    // above, which does both. Zero is accepted.
    return capacity < 0 ? JNI_ERR : JNI_OK;
  }

  static jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
    FakeJni* fake = self(env);
    if (fake->enter("NewStringUTF")) {
      fake->throwNew(kOutOfMemory, "string");
      return nullptr;
    }
    return fake->string(text);
  }

  static const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    FakeJni* fake = self(env);
    if (fake->enter("GetStringUTFChars")) {
      fake->throwNew(kOutOfMemory, "chars");
      return nullptr;
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    // The caller gets its own heap copy, tracked in pinnedStrings_ until it is released, so a test
    // can spot a missing release by the count.
    char* copy = strdup(obj(string)->text.c_str());
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    fake->pinnedStrings_.insert(copy);
    return copy;
  }

  static void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring, const char* chars) {
    FakeJni* fake = self(env);
    fake->enter("ReleaseStringUTFChars", true);
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    // Only a pointer that is still tracked is freed. A second release, or a pointer from
    // elsewhere, finds nothing to erase and is ignored.
    if (fake->pinnedStrings_.erase(chars) != 0) free(const_cast<char*>(chars));
  }

  static jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    self(env)->enter("GetArrayLength");
    if (self(env)->onNull("GetArrayLength", array)) return 0;
    FakeObject* object = obj(array);
    return static_cast<jsize>(object->kind == FakeObject::Kind::ByteArray
                                  ? object->bytes.size()
                                  : object->elements.size());
  }

  static jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
    FakeJni* fake = self(env);
    if (fake->enter("NewByteArray")) {
      fake->throwNew(kOutOfMemory, "byte array");
      return nullptr;
    }
    // Building the string with an explicit length keeps its zero bytes, so a length of 3 gives
    // three zeroed elements.
    return fake->byteArray(std::string(static_cast<size_t>(length), '\0'));
  }

  static void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                         const jbyte* bytes) {
    FakeJni* fake = self(env);
    fake->enter("SetByteArrayRegion");
    FakeObject* object = obj(array);
    // The region may end exactly at the end of the array. With 4 bytes, start 2 and length 2 pass,
    // while start 2 and length 3 reach 5 and throw, leaving the array unchanged.
    if (start < 0 || length < 0 || static_cast<size_t>(start + length) > object->bytes.size()) {
      fake->throwNew("java/lang/ArrayIndexOutOfBoundsException", "region");
      return;
    }
    std::copy(bytes, bytes + length, object->bytes.begin() + start);
  }

  static void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                         jbyte* bytes) {
    FakeJni* fake = self(env);
    fake->enter("GetByteArrayRegion");
    FakeObject* object = obj(array);
    // Same bounds rule as in SetByteArrayRegion; on failure the caller's buffer is left untouched.
    if (start < 0 || length < 0 || static_cast<size_t>(start + length) > object->bytes.size()) {
      fake->throwNew("java/lang/ArrayIndexOutOfBoundsException", "region");
      return;
    }
    std::copy(object->bytes.begin() + start, object->bytes.begin() + start + length, bytes);
  }

  static jbyte* JNICALL GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* isCopy) {
    FakeJni* fake = self(env);
    if (fake->enter("GetByteArrayElements")) {
      fake->throwNew(kOutOfMemory, "elements");
      return nullptr;
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    FakeObject* object = obj(array);
    // The extra byte keeps the request above zero, since malloc(0) may return null and an empty
    // array would then look like a failure.
    jbyte* copy = static_cast<jbyte*>(malloc(object->bytes.size() + 1));
    std::copy(object->bytes.begin(), object->bytes.end(), copy);
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    fake->pinnedArrays_.insert(copy);
    return copy;
  }

  // Frees the tracked copy whatever the mode is. Changes made to the elements are not written back
  // to the array object.
  static void JNICALL ReleaseByteArrayElements(JNIEnv* env, jbyteArray, jbyte* elements, jint) {
    FakeJni* fake = self(env);
    fake->enter("ReleaseByteArrayElements", true);
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    if (fake->pinnedArrays_.erase(elements) != 0) free(elements);
  }

  static jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass klass,
                                             jobject initial) {
    FakeJni* fake = self(env);
    if (fake->enter("NewObjectArray")) {
      fake->throwNew(kOutOfMemory, "object array");
      return nullptr;
    }
    // All slots start with the same handle, which may be null; the object itself is shared, not
    // cloned.
    std::vector<jobject> elements(static_cast<size_t>(length), initial);
    return fake->objectArray(obj(klass)->text, elements);
  }

  static jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    FakeJni* fake = self(env);
    fake->enter("GetObjectArrayElement");
    bool fail;
    {
      std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
      // Injected indexes are not tied to one array: after failElementAt(1), reading element 1 of
      // any array in this fake throws.
      fail = fake->failingElements_.count(index) != 0;
    }
    FakeObject* object = obj(array);
    if (fail || index < 0 || static_cast<size_t>(index) >= object->elements.size()) {
      fake->throwNew("java/lang/ArrayIndexOutOfBoundsException", std::to_string(index));
      return nullptr;
    }
    return object->elements[static_cast<size_t>(index)];
  }

  static void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index,
                                            jobject value) {
    FakeJni* fake = self(env);
    if (fake->enter("SetObjectArrayElement")) {
      // The injected failure here is an ArrayStoreException, not the OutOfMemoryError the
      // allocating functions raise. It is tested before the bounds, so it wins even for a bad
      // index.
      fake->throwNew("java/lang/ArrayStoreException", std::to_string(index));
      return;
    }
    FakeObject* object = obj(array);
    if (index < 0 || static_cast<size_t>(index) >= object->elements.size()) {
      fake->throwNew("java/lang/ArrayIndexOutOfBoundsException", std::to_string(index));
      return;
    }
    object->elements[static_cast<size_t>(index)] = value;
  }

  static jint JNICALL ThrowNew(JNIEnv* env, jclass klass, const char* message) {
    FakeJni* fake = self(env);
    fake->enter("ThrowNew");
    // An exception that is already pending on the thread is replaced, and enter() has by then
    // noted the call as a violation.
    fake->throwNew(obj(klass)->text, message == nullptr ? "" : message);
    return 0;
  }

  static jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    FakeJni* fake = self(env);
    fake->enter("ExceptionCheck", true);
    return fake->pending() ? JNI_TRUE : JNI_FALSE;
  }

  static void JNICALL ExceptionDescribe(JNIEnv* env) {
    FakeJni* fake = self(env);
    fake->enter("ExceptionDescribe", true);
    if (!fake->pending()) return;
    // Build the line before clearPending() runs, as the class and message are gone after that.
    std::string line = fake->pendingClass() + ": " + fake->pendingMessage();
    fprintf(stderr, "Exception in fake JVM: %s\n", line.c_str());
    {
      std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
      fake->described_.push_back(line);
    }
    // Describing also clears the exception, so a later ExceptionCheck on this thread returns
    // false.
    fake->clearPending();
  }

  static jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
    FakeJni* fake = self(env);
    fake->enter("ExceptionOccurred", true);
    std::lock_guard<std::recursive_mutex> lock(fake->mutex_);
    auto found = fake->pending_.find(std::this_thread::get_id());
    if (found == fake->pending_.end()) return nullptr;
    // A class of that name, not made findable by FindClass.
    auto known = fake->classes_.find(found->second.className);
    FakeObject* klass = known != fake->classes_.end() ? known->second : nullptr;
    if (klass == nullptr) {
      klass = fake->make(FakeObject::Kind::Class);
      klass->text = found->second.className;
    }
    jobject thrown = fake->newInstance(reinterpret_cast<jclass>(klass));
    obj(thrown)->message = found->second.message;
    return reinterpret_cast<jthrowable>(thrown);
  }

  static jint JNICALL Throw(JNIEnv* env, jthrowable thrown) {
    FakeJni* fake = self(env);
    fake->enter("Throw");
    fake->throwNew(obj(thrown)->klass->text, obj(thrown)->message);
    return JNI_OK;
  }

  static jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
    FakeJni* fake = self(env);
    fake->enter("GetObjectClass");
    return reinterpret_cast<jclass>(obj(object)->klass);
  }

  static void JNICALL ExceptionClear(JNIEnv* env) {
    FakeJni* fake = self(env);
    fake->enter("ExceptionClear", true);
    fake->clearPending();
  }
};

FakeJni::FakeJni() {
  memset(&table_, 0, sizeof(table_));
  table_.FindClass = &FakeJniCalls::FindClass;
  table_.GetMethodID = &FakeJniCalls::GetMethodID;
  table_.GetStaticMethodID = &FakeJniCalls::GetStaticMethodID;
  table_.NewObjectV = &FakeJniCalls::NewObjectV;
  table_.CallObjectMethodV = &FakeJniCalls::CallObjectMethodV;
  table_.CallVoidMethodV = &FakeJniCalls::CallVoidMethodV;
  table_.CallStaticObjectMethodV = &FakeJniCalls::CallStaticObjectMethodV;
  table_.NewGlobalRef = &FakeJniCalls::NewGlobalRef;
  table_.DeleteGlobalRef = &FakeJniCalls::DeleteGlobalRef;
  table_.DeleteLocalRef = &FakeJniCalls::DeleteLocalRef;
  table_.EnsureLocalCapacity = &FakeJniCalls::EnsureLocalCapacity;
  table_.NewStringUTF = &FakeJniCalls::NewStringUTF;
  table_.GetStringUTFChars = &FakeJniCalls::GetStringUTFChars;
  table_.ReleaseStringUTFChars = &FakeJniCalls::ReleaseStringUTFChars;
  table_.GetArrayLength = &FakeJniCalls::GetArrayLength;
  table_.NewByteArray = &FakeJniCalls::NewByteArray;
  table_.SetByteArrayRegion = &FakeJniCalls::SetByteArrayRegion;
  table_.GetByteArrayRegion = &FakeJniCalls::GetByteArrayRegion;
  table_.GetByteArrayElements = &FakeJniCalls::GetByteArrayElements;
  table_.ReleaseByteArrayElements = &FakeJniCalls::ReleaseByteArrayElements;
  table_.NewObjectArray = &FakeJniCalls::NewObjectArray;
  table_.GetObjectArrayElement = &FakeJniCalls::GetObjectArrayElement;
  table_.SetObjectArrayElement = &FakeJniCalls::SetObjectArrayElement;
  table_.ThrowNew = &FakeJniCalls::ThrowNew;
  table_.ExceptionCheck = &FakeJniCalls::ExceptionCheck;
  table_.ExceptionDescribe = &FakeJniCalls::ExceptionDescribe;
  table_.ExceptionClear = &FakeJniCalls::ExceptionClear;
  table_.ExceptionOccurred = &FakeJniCalls::ExceptionOccurred;
  table_.Throw = &FakeJniCalls::Throw;
  table_.GetObjectClass = &FakeJniCalls::GetObjectClass;
  holder_.env.functions = &table_;
  holder_.owner = this;
  // Classes every JVM has.
  for (const char* name :
       {"java/lang/Object", "java/lang/Class", "java/lang/String", "java/lang/OutOfMemoryError",
        "java/lang/NullPointerException", "java/lang/NoClassDefFoundError",
        "java/lang/NoSuchMethodError", "java/lang/ArrayIndexOutOfBoundsException",
        "java/lang/ArrayStoreException", "java/lang/RuntimeException",
        "java/lang/UnsupportedOperationException", "java/lang/ClassFormatError",
        "java/lang/instrument/UnmodifiableClassException", "java/lang/IllegalArgumentException",
        "java/lang/ClassCircularityError", "java/lang/VerifyError", "java/lang/InternalError",
        "java/lang/Throwable"}) {
    defineClass(name);
  }
  // Class.getName gives the binary name; Throwable.getMessage null for none.
  defineMethod(defineClass("java/lang/Class"), "getName", "()Ljava/lang/String;",
               [](FakeJni& jni, jobject self, const std::vector<jobject>&) -> jobject {
                 std::string name = obj(self)->text;
                 std::replace(name.begin(), name.end(), '/', '.');
                 return jni.string(name);
               });
  defineMethod(defineClass("java/lang/Throwable"), "getMessage", "()Ljava/lang/String;",
               [](FakeJni& jni, jobject self, const std::vector<jobject>&) -> jobject {
                 const std::string& message = obj(self)->message;
                 return message.empty() ? nullptr : jni.string(message);
               });
}

FakeJni::~FakeJni() {
  // Buffers the code under test never released are still tracked here. Released ones were erased
  // from the sets first, so none is freed twice.
  for (void* pinned : pinnedArrays_) free(pinned);
  for (const void* pinned : pinnedStrings_) free(const_cast<void*>(pinned));
}

FakeJni* FakeJni::from(JNIEnv* env) {
  // env is the first member of Holder, so its address is also the address of the Holder. Moving
  // another member in front of it would break this cast.
  return reinterpret_cast<Holder*>(env)->owner;
}

// Creates the record behind each handle. Nothing removes entries from objects_, and each object
// has its own allocation, so handles stay valid until the fake is destroyed.
FakeObject* FakeJni::make(FakeObject::Kind kind) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  objects_.push_back(std::make_unique<FakeObject>());
  objects_.back()->kind = kind;
  return objects_.back().get();
}

jclass FakeJni::defineClass(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = classes_.find(name);
  // Defining a name twice returns the first class, so a test may call this just to get the handle
  // of a built-in one.
  if (found != classes_.end()) return reinterpret_cast<jclass>(found->second);
  FakeObject* klass = make(FakeObject::Kind::Class);
  klass->text = name;
  classes_[name] = klass;
  return reinterpret_cast<jclass>(klass);
}

jmethodID FakeJni::defineMethod(jclass klass, const std::string& name, const std::string& signature,
                                FakeMethodBody body) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Duplicates are not merged. If the same name and signature are defined twice on a class,
  // lookups keep finding the first, and the second is reachable only through the ID returned here.
  methods_.push_back(std::make_unique<Method>(Method{obj(klass), name, signature, false, body}));
  return reinterpret_cast<jmethodID>(methods_.back().get());
}

jmethodID FakeJni::defineStaticMethod(jclass klass, const std::string& name,
                                      const std::string& signature, FakeMethodBody body) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  methods_.push_back(std::make_unique<Method>(Method{obj(klass), name, signature, true, body}));
  return reinterpret_cast<jmethodID>(methods_.back().get());
}

jobject FakeJni::newInstance(jclass klass) {
  FakeObject* instance = make(FakeObject::Kind::Instance);
  instance->klass = obj(klass);
  // Copying the class name into text lets textOf() on an instance give its class name.
  instance->text = obj(klass)->text;
  return reinterpret_cast<jobject>(instance);
}

jstring FakeJni::string(const std::string& text) {
  FakeObject* object = make(FakeObject::Kind::String);
  object->text = text;
  return reinterpret_cast<jstring>(object);
}

jbyteArray FakeJni::byteArray(const std::string& bytes) {
  FakeObject* object = make(FakeObject::Kind::ByteArray);
  // Copied by length, so bytes of value zero inside the string are kept.
  object->bytes.assign(bytes.begin(), bytes.end());
  return reinterpret_cast<jbyteArray>(object);
}

jobjectArray FakeJni::objectArray(const std::string& elementClass,
                                  const std::vector<jobject>& elements) {
  FakeObject* object = make(FakeObject::Kind::ObjectArray);
  object->text = elementClass;
  object->elements = elements;
  return reinterpret_cast<jobjectArray>(object);
}

std::string FakeJni::textOf(jobject object) {
  return object == nullptr ? "" : obj(object)->text;
}

std::string FakeJni::bytesOf(jobject object) {
  if (object == nullptr) return "";
  const auto& bytes = obj(object)->bytes;
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string FakeJni::classNameOf(jobject object) {
  if (object == nullptr) return "";
  FakeObject* o = obj(object);
  // A class gives its own name and an instance the name of its class. Strings and arrays built
  // here have no klass, so they fall back to text: a string gives its contents and an object array
  // its element class.
  return o->kind == FakeObject::Kind::Class ? o->text : (o->klass ? o->klass->text : o->text);
}

void FakeJni::failWith(const std::string& function) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The name must equal the one passed to enter(), and it takes effect only where the entry tests
  // enter()'s result. GetStringUTFChars and GetByteArrayElements are among those too.
  failing_.insert(function);
}

void FakeJni::needsMissingClass(const std::string& name, const std::string& missing) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  missingNeeds_[name] = missing;
}

void FakeJni::failElementAt(jint index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  failingElements_.insert(index);
}

void FakeJni::throwNew(const std::string& className, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Overwrites what was pending, so a thread has at most one exception. The class need not have
  // been defined, and since enter() is not involved, a test body can throw without adding to the
  // call log.
  pending_[std::this_thread::get_id()] = Pending{className, message};
}

bool FakeJni::pending() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pending_.count(std::this_thread::get_id()) != 0;
}

std::string FakeJni::pendingClass() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = pending_.find(std::this_thread::get_id());
  return found == pending_.end() ? "" : found->second.className;
}

std::string FakeJni::pendingMessage() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = pending_.find(std::this_thread::get_id());
  return found == pending_.end() ? "" : found->second.message;
}

void FakeJni::clearPending() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  pending_.erase(std::this_thread::get_id());
}

std::vector<std::string> FakeJni::described() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return described_;
}

std::vector<std::string> FakeJni::violations() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return violations_;
}

int FakeJni::callCount(const std::string& function) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Calls that were made to fail are included, because enter() logs before it looks at failures.
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), function));
}

size_t FakeJni::globalRefs() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return globalRefs_.size();
}

size_t FakeJni::pinnedArrays() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pinnedArrays_.size();
}

size_t FakeJni::pinnedStrings() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pinnedStrings_.size();
}

// The call is logged first, then checked for a pending exception, then for failure. A violation is
// only recorded, for example as "FindClass with java/lang/RuntimeException pending"; the call
// itself still goes ahead.
bool FakeJni::enter(const char* function, bool allowedWhilePending) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  calls_.emplace_back(function);
  if (!allowedWhilePending && pending_.count(std::this_thread::get_id()) != 0) {
    violations_.push_back(std::string(function) + " with " +
                          pending_[std::this_thread::get_id()].className + " pending");
  }
  return failing_.count(function) != 0;
}

bool FakeJni::onNull(const char* function, const void* object) {
  if (object != nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  violations_.push_back(std::string(function) + " on null");
  return true;
}

jobject FakeJni::invoke(jmethodID method, jobject self, va_list args) {
  Method* target = reinterpret_cast<Method*>(method);
  std::vector<jobject> values;
  int count = parameterCount(target->signature);
  // Each argument is read from the va_list as a jobject, in signature order, so methods defined
  // for this fake should take reference parameters only.
  for (int i = 0; i < count; i++) values.push_back(va_arg(args, jobject));
  // The body may call back into this fake (a nested class load, say), so
  // no lock is held while it runs.
  return target->body ? target->body(*this, self, values) : nullptr;
}
