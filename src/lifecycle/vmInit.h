#pragma once

#include <jni.h>
#include <jvmti.h>

#include "bootstrap/jarinfo.h"

struct AgentState;

// Java-side names the hand-off and the hook use, in JNI form.
constexpr const char kInstrumentationClass[] = "com/tovalinex/reload/jvmti/MinimalInstrumentation";
constexpr const char kConstructorName[] = "<init>";
constexpr const char kConstructorSignature[] = "()V";
constexpr const char kPremainMethodName[] = "loadClassAndCallPremain";
constexpr const char kPremainMethodSignature[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";
constexpr const char kTransformMethodName[] = "transform";
constexpr const char kTransformMethodSignature[] =
    "(Ljava/lang/ClassLoader;Ljava/lang/String;Ljava/lang/Class;Ljava/security/"
    "ProtectionDomain;[B)[B";
constexpr const char kSystemClass[] = "java/lang/System";
constexpr const char kSetPropertyName[] = "setProperty";
constexpr const char kSetPropertySignature[] =
    "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;";
constexpr const char kNativeJarProperty[] = "vorna.native.jar";
constexpr const char kNativeImageProperty[] = "vorna.native.image";

extern "C" JNIEXPORT void JNICALL callback_VMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);

// Creates the MinimalInstrumentation object, fills `state` (mainEnv, then
// transformMethod, then instrumentation), publishes "vorna.native.jar" and
// "vorna.native.image" and calls loadClassAndCallPremain. An incompatible
// companion jar ends the process with status 3.
void handOffToJavaSide(jvmtiEnv* jvmti, JNIEnv* jni, const JarInfo& info, AgentState& state);
