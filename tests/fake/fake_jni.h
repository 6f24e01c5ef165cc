#pragma once

// A behaviour fake of JNIEnv for unit tests: classes, methods whose bodies
// are test lambdas, strings, byte and object arrays, per-thread pending
// exceptions, global references and pinned arrays. Like -Xcheck:jni it
// records every JNI call made while an exception is pending (other than the
// exception and release functions) and every call on a null receiver or
// array, so tests can insist there is none. The function table starts
// zeroed: an unexpected JNI function crashes the test. A pending exception
// is a class name and a message; ExceptionOccurred makes an object of it
// that Throw takes back, and the JVM's own Class.getName and
// Throwable.getMessage read it.

#include <jni.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FakeJni;

struct FakeObject {
  enum class Kind { Class, String, ByteArray, ObjectArray, Instance };
  Kind kind;
  std::string text;               // class name, or the string's UTF text
  std::vector<jbyte> bytes;       // byte array contents
  std::vector<jobject> elements;  // object array contents
  FakeObject* klass = nullptr;    // class of an instance
  std::string message;            // a throwable's message ("" for none)
};

// A method body: gets the receiver (null for static methods) and the
// reference arguments; may throw through FakeJni::throwNew.
using FakeMethodBody =
    std::function<jobject(FakeJni& jni, jobject self, const std::vector<jobject>& args)>;

class FakeJni {
 public:
  FakeJni();
  ~FakeJni();
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  JNIEnv* env() { return &holder_.env; }
  static FakeJni* from(JNIEnv* env);

  // World building.
  jclass defineClass(const std::string& name);
  jmethodID defineMethod(jclass klass, const std::string& name, const std::string& signature,
                         FakeMethodBody body);
  jmethodID defineStaticMethod(jclass klass, const std::string& name, const std::string& signature,
                               FakeMethodBody body);
  jobject newInstance(jclass klass);
  jstring string(const std::string& text);
  jbyteArray byteArray(const std::string& bytes);
  jobjectArray objectArray(const std::string& elementClass, const std::vector<jobject>& elements);

  // Reading objects back.
  static std::string textOf(jobject object);
  static std::string bytesOf(jobject object);
  static std::string classNameOf(jobject object);

  // Failure injection: the named function ("NewStringUTF", "NewByteArray",
  // "NewObjectArray", "NewGlobalRef", "SetObjectArrayElement",
  // "EnsureLocalCapacity") fails with an OutOfMemoryError from now on.
  void failWith(const std::string& function);
  // FindClass of `name` raises NoClassDefFoundError for `missing`, a class
  // that `name` needs (a superinterface in a module the JVM left out).
  void needsMissingClass(const std::string& name, const std::string& missing);
  // GetObjectArrayElement at `index` raises ArrayIndexOutOfBoundsException.
  void failElementAt(jint index);

  // Exceptions of the calling thread.
  void throwNew(const std::string& className, const std::string& message);
  bool pending() const;
  std::string pendingClass() const;
  std::string pendingMessage() const;
  void clearPending();
  // "class: message" of every exception ExceptionDescribe printed.
  std::vector<std::string> described() const;

  // JNI calls made while an exception was pending, and calls on a null
  // receiver or array.
  std::vector<std::string> violations() const;
  int callCount(const std::string& function) const;
  size_t globalRefs() const;
  size_t pinnedArrays() const;
  size_t pinnedStrings() const;

 private:
  struct Holder {
    JNIEnv_ env;
    FakeJni* owner;
  };
  struct Method {
    FakeObject* klass;
    std::string name;
    std::string signature;
    bool isStatic;
    FakeMethodBody body;
  };
  struct Pending {
    std::string className;
    std::string message;
  };
  friend struct FakeJniCalls;

  FakeObject* make(FakeObject::Kind kind);
  // Records a call; notes a violation when an exception is pending and
  // `allowedWhilePending` is false. Returns true when `function` is set to fail.
  bool enter(const char* function, bool allowedWhilePending = false);
  // Notes a violation when `object`, the receiver or array of `function`,
  // is null (the real VM crashes or throws). Returns true when it is.
  bool onNull(const char* function, const void* object);
  jobject invoke(jmethodID method, jobject self, va_list args);

  Holder holder_;
  JNINativeInterface_ table_;
  mutable std::recursive_mutex mutex_;
  std::deque<std::unique_ptr<FakeObject>> objects_;
  std::deque<std::unique_ptr<Method>> methods_;
  std::map<std::string, FakeObject*> classes_;
  std::set<std::string> failing_;
  std::set<jint> failingElements_;
  std::map<std::string, std::string> missingNeeds_;
  std::map<std::thread::id, Pending> pending_;
  std::vector<std::string> described_;
  std::vector<std::string> violations_;
  std::vector<std::string> calls_;
  std::multiset<jobject> globalRefs_;
  std::set<void*> pinnedArrays_;
  std::set<const void*> pinnedStrings_;
};
