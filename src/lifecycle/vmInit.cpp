#include "lifecycle/vmInit.h"

#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

// Ends the process for a Java side it cannot use. `what` says which part
// failed and `cause`, when not null, the exception that made it fail
// (describePendingException): with --limit-modules java.base, say, the jar
// is fine but java.lang.instrument is missing, and only the exception
// tells. The DEBUG line comes before the ERROR.
[[noreturn]] void wrongKestorinJarError(const JarInfo& info, const char* what, const char* cause) {
  if (cause == nullptr) {
    LOG_DEBUG("%s", what);
  } else {
    LOG_DEBUG("%s (%s)", what, cause);
  }
  LOG_ERROR("You're using an incompatible 'kestorin.jar' with the Kestorin 6 Agent.");
  LOG_FATAL(
      "Please make sure that '%s' is a copy of lib/kestorin.jar from the Kestorin ZIP "
      "distribution.",
      info.jarPath);
  fatal_error_kill(0);
}

// Sets a Java system property through System.setProperty. Exceptions are
// printed and cleared right after the call into Java, before any further
// JNI call.
void setSystemProperty(JNIEnv* jni, const char* name, jstring value) {
  jclass system = jni->FindClass(kSystemClass);
  if (system == nullptr) {
    logThrowable(jni);
    return;
  }
  jmethodID setProperty = jni->GetStaticMethodID(system, kSetPropertyName, kSetPropertySignature);
  if (setProperty == nullptr) {
    logThrowable(jni);
    return;
  }
  jstring nameString = jni->NewStringUTF(name);
  logThrowable(jni);
  // A null value makes System.setProperty throw NullPointerException, which is logged and cleared
  // below, leaving the property as it was.
  jobject previous = jni->CallStaticObjectMethod(system, setProperty, nameString, value);
  logThrowable(jni);
  if (previous != nullptr) jni->DeleteLocalRef(previous);
  jni->DeleteLocalRef(nameString);
  jni->DeleteLocalRef(system);
}

jstring newString(JNIEnv* jni, const char* text) {
  if (text == nullptr) return nullptr;
  // NewStringUTF expects modified UTF-8, which differs for characters above U+FFFF: U+1F600 takes
  // 4 bytes in standard UTF-8 but 6 here, as two surrogates of 3 bytes each.
  HeapPtr<char> converted(kvqa_modified_utf8(text));
  jstring string = jni->NewStringUTF(converted.get());
  logThrowable(jni);
  return string;
}

}  // namespace

void handOffToJavaSide(jvmtiEnv* jvmti, JNIEnv* jni, const JarInfo& info, AgentState& state) {
  LOG_DEBUG("callback_VMInit");
  jclass instrumentationClass = jni->FindClass(kInstrumentationClass);
  if (instrumentationClass == nullptr) {
    // The exception stays pending, as it was, until the process ends.
    HeapPtr<char> cause(describePendingException(jni));
    wrongKestorinJarError(info, "com.tovalinex.reload.jvmti.MinimalInstrumentation not found",
                          cause.get());
  }
  jmethodID constructor =
      jni->GetMethodID(instrumentationClass, kConstructorName, kConstructorSignature);
  if (constructor == nullptr) {
    HeapPtr<char> cause(describePendingException(jni));
    wrongKestorinJarError(info, "MinimalInstrumentation constructor not found", cause.get());
  }
  jobject instance = jni->NewObject(instrumentationClass, constructor);
  if (instance == nullptr) {
    // Tell why the constructor failed before the incompatible-jar message:
    // its stack trace first, then the DEBUG line naming it.
    HeapPtr<char> cause(describePendingException(jni));
    logThrowable(jni);
    wrongKestorinJarError(info, "Instantiating MinimalInstrumentation failed", cause.get());
  }
  // The constructor ran Java code: -Xcheck:jni wants an exception check
  // before the next JNI call even when the object came back.
  logThrowable(jni);
  jobject global = jni->NewGlobalRef(instance);
  logThrowable(jni);

  jmethodID premain =
      jni->GetMethodID(instrumentationClass, kPremainMethodName, kPremainMethodSignature);
  if (premain == nullptr) {
    HeapPtr<char> cause(describePendingException(jni));
    logThrowable(jni);
    wrongKestorinJarError(info, "MinimalInstrumentation.loadClassAndCallPremain not found",
                          cause.get());
  }
  logThrowable(jni);

  state.mainEnv.store(jvmti, std::memory_order_release);
  jmethodID transform =
      jni->GetMethodID(instrumentationClass, kTransformMethodName, kTransformMethodSignature);
  logThrowable(jni);
  // transformMethod before instrumentation: a hook that sees the object
  // also sees the method (or knows it is missing).
  state.transformMethod.store(transform, std::memory_order_release);
  state.instrumentation.store(global, std::memory_order_release);

  jstring premainClass = newString(jni, info.premainClass);
  jstring options = newString(jni, info.options);
  jstring jarPath = newString(jni, info.jarPath);
  jstring libraryPath = newString(jni, info.libraryPath);

  setSystemProperty(jni, kNativeJarProperty, jarPath);
  setSystemProperty(jni, kNativeImageProperty, libraryPath);

  LOG_DEBUG("Calling premain of Java agent.");
  jni->CallVoidMethod(global, premain, premainClass, options, jarPath);
  if (!checkForThrowable(jni)) LOG_DEBUG("Java agent successfully initialized.");
  logThrowable(jni);

  jstring strings[] = {premainClass, options, jarPath, libraryPath};
  for (jstring string : strings) {
    if (string != nullptr) jni->DeleteLocalRef(string);
  }
  jni->DeleteLocalRef(instance);
  jni->DeleteLocalRef(instrumentationClass);
}

extern "C" JNIEXPORT void JNICALL callback_VMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  (void)thread;
  // The unguarded dereference relies on agentOnLoad storing jarInfo before it enables VM init; the
  // acquire pairs with that release store.
  handOffToJavaSide(jvmti, jni, *agent.jarInfo.load(std::memory_order_acquire), agent);
}
