#include "fake/fake_jvmti.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by all FakeJvmti objects in the process, so that calls made on different environments can
// be put in order. It is not reset between tests, so only compare the numbers and do not expect
// fixed values.
std::atomic<long> callSequence{0};

const char* errorName(jvmtiError error) {
  switch (error) {
    case JVMTI_ERROR_NONE:
      return "JVMTI_ERROR_NONE";
    case JVMTI_ERROR_NULL_POINTER:
      return "JVMTI_ERROR_NULL_POINTER";
    case JVMTI_ERROR_OUT_OF_MEMORY:
      return "JVMTI_ERROR_OUT_OF_MEMORY";
    case JVMTI_ERROR_ILLEGAL_ARGUMENT:
      return "JVMTI_ERROR_ILLEGAL_ARGUMENT";
    case JVMTI_ERROR_NOT_AVAILABLE:
      return "JVMTI_ERROR_NOT_AVAILABLE";
    case JVMTI_ERROR_WRONG_PHASE:
      return "JVMTI_ERROR_WRONG_PHASE";
    case JVMTI_ERROR_INTERNAL:
      return "JVMTI_ERROR_INTERNAL";
    case JVMTI_ERROR_INVALID_CLASS_FORMAT:
      return "JVMTI_ERROR_INVALID_CLASS_FORMAT";
    case JVMTI_ERROR_UNMODIFIABLE_CLASS:
      return "JVMTI_ERROR_UNMODIFIABLE_CLASS";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED";
    case JVMTI_ERROR_UNSUPPORTED_VERSION:
      return "JVMTI_ERROR_UNSUPPORTED_VERSION";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED";
    case JVMTI_ERROR_FAILS_VERIFICATION:
      return "JVMTI_ERROR_FAILS_VERIFICATION";
    case JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION:
      return "JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION";
    case JVMTI_ERROR_INVALID_TYPESTATE:
      return "JVMTI_ERROR_INVALID_TYPESTATE";
    case JVMTI_ERROR_NAMES_DONT_MATCH:
      return "JVMTI_ERROR_NAMES_DONT_MATCH";
    case JVMTI_ERROR_MUST_POSSESS_CAPABILITY:
      return "JVMTI_ERROR_MUST_POSSESS_CAPABILITY";
    case JVMTI_ERROR_INVALID_CLASS:
      return "JVMTI_ERROR_INVALID_CLASS";
    case JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED:
      return "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED";
    case JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED:
      return "JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED";
    default:
      return nullptr;
  }
}

}  // namespace

// The static entry points of the function table; each finds its fake
// through the environment pointer.
struct FakeJvmtiCalls {
  static jvmtiError JNICALL Allocate(jvmtiEnv* env, jlong size, unsigned char** mem) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    // enter() gives up its lock before it returns, so the code below is free to take mutex_
    // itself.
    if (!fake->enter("Allocate", &failure)) return failure;
    if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    // A zero size succeeds with a null pointer and is not tracked, so it adds nothing to
    // liveAllocations().
    if (size == 0) {
      *mem = nullptr;
      return JVMTI_ERROR_NONE;
    }
    *mem = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->allocations_.insert(*mem);
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL Deallocate(jvmtiEnv* env, unsigned char* mem) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    // When a failure is injected here the buffer is neither freed nor forgotten, so it still
    // counts as live.
    if (!fake->enter("Deallocate", &failure)) return failure;
    if (mem == nullptr) return JVMTI_ERROR_NONE;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    // Erase before freeing, so that only tracked buffers reach free(). Deallocating the same
    // pointer twice finds nothing the second time and returns an error.
    if (fake->allocations_.erase(mem) == 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    free(mem);
    return JVMTI_ERROR_NONE;
  }

  // Makes a tracked, zero-terminated copy that the agent has to give back through Deallocate. It
  // locks mutex_ itself, so callers must have released it. It does not pass through enter(), so it
  // is not counted as an Allocate call.
  static unsigned char* copyOut(FakeJvmti* fake, const std::string& text) {
    unsigned char* mem = static_cast<unsigned char*>(malloc(text.size() + 1));
    memcpy(mem, text.c_str(), text.size() + 1);
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->allocations_.insert(mem);
    return mem;
  }

  static jvmtiError JNICALL GetErrorName(jvmtiEnv* env, jvmtiError error, char** name) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("GetErrorName", &failure)) return failure;
    const char* text = errorName(error);
    if (text == nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    *name = reinterpret_cast<char*>(copyOut(fake, text));
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL GetSystemProperty(jvmtiEnv* env, const char* name, char** value) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("GetSystemProperty", &failure)) return failure;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(fake->mutex_);
      auto error = fake->propertyErrors_.find(name);
      // An injected error for this property wins over a stored value, and it applies even when the
      // property was never set.
      if (error != fake->propertyErrors_.end()) return error->second;
      auto found = std::find_if(fake->properties_.begin(), fake->properties_.end(),
                                [&](const auto& entry) { return entry.first == name; });
      if (found == fake->properties_.end()) return JVMTI_ERROR_NOT_AVAILABLE;
      // Take a copy and leave the block before copyOut() runs, as that locks the same mutex and
      // would deadlock.
      text = found->second;
    }
    *value = reinterpret_cast<char*>(copyOut(fake, text));
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL GetSystemProperties(jvmtiEnv* env, jint* count, char*** names) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("GetSystemProperties", &failure)) return failure;
    std::vector<std::string> all;
    {
      std::lock_guard<std::mutex> lock(fake->mutex_);
      // Names are gathered under the lock and copied out later without it. propertyErrors_ is not
      // consulted, so a name can be listed here although reading its value fails.
      for (const auto& entry : fake->properties_) all.push_back(entry.first);
    }
    // The spare slot keeps the request above zero when there are no properties. The list and each
    // name are separate buffers: 3 properties leave 4 live allocations for the caller to free.
    char** list = reinterpret_cast<char**>(malloc(sizeof(char*) * (all.size() + 1)));
    {
      std::lock_guard<std::mutex> lock(fake->mutex_);
      fake->allocations_.insert(list);
    }
    for (size_t i = 0; i < all.size(); i++)
      list[i] = reinterpret_cast<char*>(copyOut(fake, all[i]));
    *count = static_cast<jint>(all.size());
    *names = list;
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL SetSystemProperty(jvmtiEnv* env, const char* name, const char* value) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("SetSystemProperty", &failure)) return failure;
    // setProperty() does its own locking, so no lock is taken here. A null value is stored as an
    // empty string and does not remove the property.
    fake->setProperty(name, value == nullptr ? "" : value);
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* caps) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("AddCapabilities", &failure)) return failure;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    const unsigned char* add = reinterpret_cast<const unsigned char*>(caps);
    unsigned char* have = reinterpret_cast<unsigned char*>(&fake->capabilities_);
    // The struct is a set of bit fields, so OR-ing its bytes adds the new capabilities to those
    // already held. A byte of 0x01 followed by 0x04 leaves 0x05; nothing is taken away.
    for (size_t i = 0; i < sizeof(jvmtiCapabilities); i++) have[i] |= add[i];
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL AddToBootstrapClassLoaderSearch(jvmtiEnv* env, const char* segment) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("AddToBootstrapClassLoaderSearch", &failure)) return failure;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->bootstrapSearch_.push_back(segment);
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks,
                                              jint size) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("SetEventCallbacks", &failure)) return failure;
    // The size must match the struct exactly, because the whole of it is copied below.
    if (size != static_cast<jint>(sizeof(jvmtiEventCallbacks))) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    // Replaces the earlier callbacks as a whole; entries left null in the new table are not filled
    // from the old one.
    fake->callbacks_ = *callbacks;
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode,
                                                     jvmtiEvent event, jthread thread, ...) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("SetEventNotificationMode", &failure)) return failure;
    // Only enabling an event for all threads is supported, which is what a null thread means.
    // Disabling, or naming a thread, is refused, though the attempt is already in the call log.
    if (mode != JVMTI_ENABLE || thread != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    // Events are listed in the order they were enabled, and enabling one twice lists it twice.
    fake->enabledEvents_.push_back(event);
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL SetNativeMethodPrefix(jvmtiEnv* env, const char* prefix) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("SetNativeMethodPrefix", &failure)) return failure;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->nativeMethodPrefix_ = prefix == nullptr ? "" : prefix;
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL GetThreadLocalStorage(jvmtiEnv* env, jthread thread, void** data) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("GetThreadLocalStorage", &failure)) return failure;
    // Null stands for the current thread, and that is the only one supported; the value is looked
    // up by the id of the calling thread.
    if (thread != nullptr) return JVMTI_ERROR_INVALID_THREAD;
    *data = fake->threadLocal();
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL SetThreadLocalStorage(jvmtiEnv* env, jthread thread, const void* data) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("SetThreadLocalStorage", &failure)) return failure;
    if (thread != nullptr) return JVMTI_ERROR_INVALID_THREAD;
    fake->setThreadLocal(const_cast<void*>(data));
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL GetLoadedClasses(jvmtiEnv* env, jint* count, jclass** classes) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("GetLoadedClasses", &failure)) return failure;
    std::vector<jclass> loaded;
    {
      std::lock_guard<std::mutex> lock(fake->mutex_);
      loaded = fake->loadedClasses_;
    }
    // One slot more than needed, so an empty class list still gets a real buffer that the caller
    // must deallocate.
    jclass* list = static_cast<jclass*>(malloc(sizeof(jclass) * (loaded.size() + 1)));
    std::copy(loaded.begin(), loaded.end(), list);
    std::lock_guard<std::mutex> lock(fake->mutex_);
    fake->allocations_.insert(list);
    *count = static_cast<jint>(loaded.size());
    *classes = list;
    return JVMTI_ERROR_NONE;
  }

  static jvmtiError JNICALL RetransformClasses(jvmtiEnv* env, jint count, const jclass* classes) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("RetransformClasses", &failure)) return failure;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    // Replaces the earlier record, so retransformed() shows only this batch until RedefineClasses
    // adds to it.
    fake->retransformed_.assign(classes, classes + count);
    // The classes are recorded before the configured result is returned, so a test can see what
    // was asked for even when the result is an error. An error from enter() leaves the record as
    // it was.
    return fake->redefineResult_;
  }

  static jvmtiError JNICALL RedefineClasses(jvmtiEnv* env, jint count,
                                            const jvmtiClassDefinition* definitions) {
    FakeJvmti* fake = FakeJvmti::from(env);
    jvmtiError failure;
    if (!fake->enter("RedefineClasses", &failure)) return failure;
    std::lock_guard<std::mutex> lock(fake->mutex_);
    // Bytes are kept for the latest call only, while the classes below are appended to
    // retransformed_. Retransforming A and then redefining B gives A and B in retransformed(), but
    // only B's bytes here.
    fake->redefinedBytes_.clear();
    for (jint i = 0; i < count; i++) {
      fake->retransformed_.push_back(definitions[i].klass);
      // The class bytes are copied by length, so zero bytes survive and the agent may free its
      // buffer after the call.
      fake->redefinedBytes_.emplace_back(reinterpret_cast<const char*>(definitions[i].class_bytes),
                                         static_cast<size_t>(definitions[i].class_byte_count));
    }
    return fake->redefineResult_;
  }
};

FakeJvmti::FakeJvmti() {
  // Entries not assigned below stay null, so an agent that calls one of them crashes the test at
  // once.
  memset(&table_, 0, sizeof(table_));
  table_.Allocate = &FakeJvmtiCalls::Allocate;
  table_.Deallocate = &FakeJvmtiCalls::Deallocate;
  table_.GetErrorName = &FakeJvmtiCalls::GetErrorName;
  table_.GetSystemProperty = &FakeJvmtiCalls::GetSystemProperty;
  table_.GetSystemProperties = &FakeJvmtiCalls::GetSystemProperties;
  table_.SetSystemProperty = &FakeJvmtiCalls::SetSystemProperty;
  table_.AddCapabilities = &FakeJvmtiCalls::AddCapabilities;
  table_.AddToBootstrapClassLoaderSearch = &FakeJvmtiCalls::AddToBootstrapClassLoaderSearch;
  table_.SetEventCallbacks = &FakeJvmtiCalls::SetEventCallbacks;
  table_.SetEventNotificationMode = &FakeJvmtiCalls::SetEventNotificationMode;
  table_.SetNativeMethodPrefix = &FakeJvmtiCalls::SetNativeMethodPrefix;
  table_.GetThreadLocalStorage = &FakeJvmtiCalls::GetThreadLocalStorage;
  table_.SetThreadLocalStorage = &FakeJvmtiCalls::SetThreadLocalStorage;
  table_.GetLoadedClasses = &FakeJvmtiCalls::GetLoadedClasses;
  table_.RetransformClasses = &FakeJvmtiCalls::RetransformClasses;
  table_.RedefineClasses = &FakeJvmtiCalls::RedefineClasses;
  holder_.env.functions = &table_;
  holder_.owner = this;
}

FakeJvmti::~FakeJvmti() {
  // Frees what the agent left behind. Deallocated buffers were erased from the set beforehand, so
  // they are not freed again.
  for (const void* buffer : allocations_) free(const_cast<void*>(buffer));
}

FakeJvmti* FakeJvmti::from(jvmtiEnv* env) {
  // The cast holds only while the env sits at the very start of Holder, so that both share one
  // address.
  return reinterpret_cast<Holder*>(env)->owner;
}

// Common start of each entry: returns true to go on, or false with *failure set to the error to
// return. On true, *failure is not written and must not be read.
bool FakeJvmti::enter(const char* function, jvmtiError* failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.emplace_back(function);
  sequence_.push_back(callSequence.fetch_add(1));
  if (!callFailures_.empty()) {
    // The current call is already in calls_, so the numbering starts at 1. If Allocate was called
    // twice before, failCall("Allocate", 3, error) hits the next one. As the count grows with each
    // call, such a failure strikes once.
    auto once = callFailures_.find(
        {function, static_cast<int>(std::count(calls_.begin(), calls_.end(), function))});
    if (once != callFailures_.end()) {
      *failure = once->second;
      return false;
    }
  }
  // Reached only when no failure is set for this exact call number; an entry here applies to each
  // call until clearFailures().
  auto found = failures_.find(function);
  if (found == failures_.end()) return true;
  *failure = found->second;
  return false;
}

void FakeJvmti::failWith(const std::string& function, jvmtiError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[function] = error;
}

// The call number counts from the creation of the fake, not from this point, so earlier calls must
// be included in it. Different calls of one function can each have their own error.
void FakeJvmti::failCall(const std::string& function, int call, jvmtiError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  callFailures_[{function, call}] = error;
}

// Resets failures by function and by call number. Errors set with propertyError() or
// setRedefineResult() stay in force.
void FakeJvmti::clearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
  callFailures_.clear();
}

void FakeJvmti::setProperty(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : properties_) {
    if (entry.first == name) {
      // Updating in place keeps the property's position in GetSystemProperties and keeps each name
      // unique.
      entry.second = value;
      return;
    }
  }
  properties_.emplace_back(name, value);
}

void FakeJvmti::removeProperty(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  properties_.erase(std::remove_if(properties_.begin(), properties_.end(),
                                   [&](const auto& entry) { return entry.first == name; }),
                    properties_.end());
}

// Affects only GetSystemProperty called through the env; property() and hasProperty() still show
// what is stored.
void FakeJvmti::propertyError(const std::string& name, jvmtiError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  propertyErrors_[name] = error;
}

std::string FakeJvmti::property(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : properties_) {
    if (entry.first == name) return entry.second;
  }
  // A missing property and an empty one look the same here; use hasProperty() to tell them apart.
  return std::string();
}

bool FakeJvmti::hasProperty(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : properties_) {
    if (entry.first == name) return true;
  }
  return false;
}

size_t FakeJvmti::liveAllocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_.size();
}

bool FakeJvmti::isLive(const void* buffer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares addresses only. After a buffer is freed, malloc may hand out the same address again,
  // so check before further allocations are made.
  return allocations_.count(buffer) != 0;
}

// Lets the test free a buffer in the role of the VM, which takes over some buffers from an agent.
// It leaves no trace in the call log, cannot be made to fail, and ignores null and untracked
// pointers.
void FakeJvmti::vmDeallocate(void* buffer) {
  if (buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (allocations_.erase(buffer) != 0) free(buffer);
}

void* FakeJvmti::threadLocal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = threadLocals_.find(std::this_thread::get_id());
  return found == threadLocals_.end() ? nullptr : found->second;
}

void FakeJvmti::setThreadLocal(void* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Storing null keeps an entry for the thread, but threadLocal() then returns null just as if
  // none had been set.
  threadLocals_[std::this_thread::get_id()] = value;
}

std::vector<std::string> FakeJvmti::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int FakeJvmti::callCount(const std::string& function) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), function));
}

long FakeJvmti::firstCallSequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // -1 means no call was made, as real numbers start at 0. If the last number of one fake is below
  // the first of another, all calls on the former came earlier.
  return sequence_.empty() ? -1 : sequence_.front();
}

long FakeJvmti::lastCallSequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_.empty() ? -1 : sequence_.back();
}

jvmtiCapabilities FakeJvmti::capabilities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capabilities_;
}

jvmtiEventCallbacks FakeJvmti::callbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_;
}

std::vector<jvmtiEvent> FakeJvmti::enabledEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabledEvents_;
}

std::vector<std::string> FakeJvmti::bootstrapSearch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bootstrapSearch_;
}

std::string FakeJvmti::nativeMethodPrefix() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nativeMethodPrefix_;
}

void FakeJvmti::setLoadedClasses(const std::vector<jclass>& classes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sets what GetLoadedClasses reports. Only the handles are copied, in this order.
  loadedClasses_ = classes;
}

void FakeJvmti::setRedefineResult(jvmtiError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One result serves both RetransformClasses and RedefineClasses, and it stays until it is set
  // again.
  redefineResult_ = error;
}

std::vector<jclass> FakeJvmti::retransformed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return retransformed_;
}

std::vector<std::string> FakeJvmti::redefinedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return redefinedBytes_;
}

FakeJavaVM::FakeJavaVM() {
  memset(&table_, 0, sizeof(table_));
  // GetEnv is the only entry filled in; a call to another JavaVM function goes through a null
  // pointer.
  table_.GetEnv = &FakeJavaVM::GetEnv;
  holder_.vm.functions = &table_;
  holder_.owner = this;
}

// Queues a successful answer. Only the pointer is kept, so the FakeJvmti must outlive the GetEnv
// call that hands it out.
void FakeJavaVM::addEnv(FakeJvmti* env) {
  answers_.emplace_back(JNI_OK, env);
}

void FakeJavaVM::addResult(jint result) {
  // Queues an answer with no environment, which is how a test makes a chosen GetEnv call fail.
  answers_.emplace_back(result, nullptr);
}

jint JNICALL FakeJavaVM::GetEnv(JavaVM* vm, void** env, jint version) {
  FakeJavaVM* fake = reinterpret_cast<Holder*>(vm)->owner;
  // Counted before the checks below, so refused calls are included.
  fake->getEnvCalls_++;
  // A request for another version is refused without using up an answer, and so is a call after
  // the last one. In both cases *env is left as it was.
  if (version != JVMTI_VERSION_1_1 || fake->next_ >= fake->answers_.size()) return JNI_EVERSION;
  // Answers are handed out in the order they were added. With addEnv(a) and then
  // addResult(JNI_ERR), the first call yields a's env and the second JNI_ERR with a null env.
  auto answer = fake->answers_[fake->next_++];
  *env = answer.second == nullptr ? nullptr : answer.second->env();
  return answer.first;
}
