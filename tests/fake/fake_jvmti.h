#pragma once

// A behaviour fake of jvmtiEnv and JavaVM for unit tests. The function
// tables start zeroed: a call to a function the fake does not implement
// crashes the test, which is what we want for calls the code must not make.
// Everything is guarded by one mutex so hooks can be driven from several
// threads at once.

#include <jni.h>
#include <jvmti.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FakeJvmti {
 public:
  FakeJvmti();
  ~FakeJvmti();
  FakeJvmti(const FakeJvmti&) = delete;
  FakeJvmti& operator=(const FakeJvmti&) = delete;

  jvmtiEnv* env() { return &holder_.env; }
  static FakeJvmti* from(jvmtiEnv* env);

  // Makes every later call of `function` (e.g. "AddCapabilities") return
  // `error` without doing anything.
  void failWith(const std::string& function, jvmtiError error);
  // Makes only the `call`-th call of `function` (1-based, counting every
  // call since the fake was made) return `error` without doing anything.
  // JVMTI_ERROR_NONE there stands for a call that hands back no result,
  // e.g. an Allocate that gives no buffer.
  void failCall(const std::string& function, int call, jvmtiError error);
  void clearFailures();

  // System properties seen by GetSystemProperty(ies)/SetSystemProperty.
  // Properties keep insertion order for GetSystemProperties.
  void setProperty(const std::string& name, const std::string& value);
  void removeProperty(const std::string& name);
  // A name whose GetSystemProperty answers `error` (e.g. NOT_AVAILABLE).
  void propertyError(const std::string& name, jvmtiError error);
  std::string property(const std::string& name) const;
  bool hasProperty(const std::string& name) const;

  // Allocations handed out by Allocate and not yet given back.
  size_t liveAllocations() const;
  bool isLive(const void* buffer) const;
  // Releases a buffer as the VM would release a new class file.
  void vmDeallocate(void* buffer);

  // The thread-local storage of the calling thread.
  void* threadLocal() const;
  void setThreadLocal(void* value);

  // Every call the code made, by function name, in order.
  std::vector<std::string> calls() const;
  int callCount(const std::string& function) const;
  // Positions of this fake's first and last call in one sequence shared by
  // all fakes, to check the order of work across environments (-1: none).
  long firstCallSequence() const;
  long lastCallSequence() const;

  // Recorded state.
  jvmtiCapabilities capabilities() const;
  jvmtiEventCallbacks callbacks() const;
  std::vector<jvmtiEvent> enabledEvents() const;
  std::vector<std::string> bootstrapSearch() const;
  std::string nativeMethodPrefix() const;

  // Classes GetLoadedClasses reports.
  void setLoadedClasses(const std::vector<jclass>& classes);
  // Result of RetransformClasses/RedefineClasses and what they were given.
  void setRedefineResult(jvmtiError error);
  std::vector<jclass> retransformed() const;
  std::vector<std::string> redefinedBytes() const;

 private:
  struct Holder {
    _jvmtiEnv env;
    FakeJvmti* owner;
  };

  friend struct FakeJvmtiCalls;
  bool enter(const char* function, jvmtiError* failure);

  Holder holder_;
  jvmtiInterface_1_ table_;
  mutable std::mutex mutex_;
  std::map<std::string, jvmtiError> failures_;
  std::map<std::pair<std::string, int>, jvmtiError> callFailures_;
  std::vector<std::pair<std::string, std::string>> properties_;
  std::map<std::string, jvmtiError> propertyErrors_;
  std::set<const void*> allocations_;
  std::map<std::thread::id, void*> threadLocals_;
  std::vector<std::string> calls_;
  std::vector<long> sequence_;
  jvmtiCapabilities capabilities_{};
  jvmtiEventCallbacks callbacks_{};
  std::vector<jvmtiEvent> enabledEvents_;
  std::vector<std::string> bootstrapSearch_;
  std::string nativeMethodPrefix_;
  std::vector<jclass> loadedClasses_;
  jvmtiError redefineResult_ = JVMTI_ERROR_NONE;
  std::vector<jclass> retransformed_;
  std::vector<std::string> redefinedBytes_;
};

// A JavaVM whose GetEnv hands out the given environments, or the given
// results, in turn.
class FakeJavaVM {
 public:
  FakeJavaVM();
  FakeJavaVM(const FakeJavaVM&) = delete;
  FakeJavaVM& operator=(const FakeJavaVM&) = delete;
  JavaVM* vm() { return &holder_.vm; }
  // Forgets the queued answers and the call count.
  void reset() {
    answers_.clear();
    next_ = 0;
    getEnvCalls_ = 0;
  }

  // Queues one GetEnv answer: an environment (result JNI_OK) or an error.
  void addEnv(FakeJvmti* env);
  void addResult(jint result);
  int getEnvCalls() const { return getEnvCalls_; }

 private:
  struct Holder {
    JavaVM_ vm;
    FakeJavaVM* owner;
  };
  static jint JNICALL GetEnv(JavaVM* vm, void** env, jint version);

  Holder holder_;
  JNIInvokeInterface_ table_;
  std::vector<std::pair<jint, FakeJvmti*>> answers_;
  size_t next_ = 0;
  int getEnvCalls_ = 0;
};
