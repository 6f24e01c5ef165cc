#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>

#include "bootstrap/jarinfo.h"

// The agent's one global state record. Written at load and at VM start and
// read by class-loading and native-calling threads without locks, so every
// field is an atomic: release stores, acquire loads.
struct AgentState {
  std::atomic<jvmtiEnv*> mainEnv;          // set by callback_VMInit
  std::atomic<jvmtiEnv*> retransformEnv;   // set by initRetransform at load
  std::atomic<JarInfo*> jarInfo;           // set at load from getJarInfo
  std::atomic<jobject> instrumentation;    // global ref, set at VM start after transformMethod
  std::atomic<jmethodID> transformMethod;  // set at VM start
};

extern AgentState agent;

// JVMTI version both environments ask for.
constexpr jint kJvmtiVersion = JVMTI_VERSION_1_1;
constexpr const char kNativeMethodPrefix[] = "_qz$jni$";
constexpr const char kDebugOption[] = "debug";

// Agent_OnLoad and Agent_OnUnload are declared by jvmti.h.

// Agent_OnLoad with the companion jar lookup given explicitly (getJarInfo in
// the real agent). Only the first call in a process loads; later calls log
// "Multiple Kestorin agents found!". Returns JNI_OK or does not return.
using JarInfoFinder = JarInfo* (*)(jvmtiEnv* jvmti, const char* options);
jint agentOnLoad(JavaVM* vm, const char* options, JarInfoFinder findJar);

// Clears the second-load flag and `agent`; for tests that load repeatedly.
void resetAgentForTest();
