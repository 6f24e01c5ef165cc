// The native library of the prefix scenario: it implements the plain names
// of natives.app.Wrapped's wrapped methods only, so that the VM finds them
// for a prefixed method only by stripping a registered native method prefix.
#include <jni.h>

extern "C" {

JNIEXPORT jint JNICALL Java_natives_app_Wrapped_answer(JNIEnv*, jclass) {
  return 42;
}

JNIEXPORT jint JNICALL Java_natives_app_Wrapped_second(JNIEnv*, jclass) {
  return 7;
}

}  // extern "C"
