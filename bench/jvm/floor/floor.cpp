// The floor of the JVM comparison: the least a native agent can add to class
// loading. It registers a ClassFileLoadHook that changes nothing, so each
// load pays only for the VM posting the event to one environment.
#include <jni.h>
#include <jvmti.h>

#include <cstring>

namespace {

void JNICALL onClassFileLoadHook(jvmtiEnv* /*jvmti*/, JNIEnv* /*jni*/, jclass /*redefined*/,
                                 jobject /*loader*/, const char* /*name*/, jobject /*domain*/,
                                 jint /*length*/, const unsigned char* /*data*/,
                                 jint* /*newLength*/, unsigned char** /*newData*/) {}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* /*options*/, void* /*reserved*/) {
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_1) != JNI_OK) return JNI_ERR;
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.ClassFileLoadHook = &onClassFileLoadHook;
  if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) return JNI_ERR;
  if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr) !=
      JVMTI_ERROR_NONE) {
    return JNI_ERR;
  }
  return JNI_OK;
}
