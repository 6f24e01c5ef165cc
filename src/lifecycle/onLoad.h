#pragma once

#include <jni.h>
#include <jvmti.h>

struct JarInfo;

// JVMTI version both environments ask for.
constexpr jint kJvmtiVersion = JVMTI_VERSION_1_1;
constexpr const char kDebugOption[] = "debug";
// Name of the log file inside the bootstrap folder.
constexpr const char kLogFileName[] = "kestorin.boot.log";

// Agent_OnLoad and Agent_OnUnload are declared by jvmti.h.

// How the load sequence gets the companion jar: getJarInfo, then, for a
// Tamsel jar, getBootstrapJarPathFor in the agent; tests put in their own.
struct CompanionJarSteps {
  JarInfo* (*findJar)(jvmtiEnv* jvmti, const char* options);
  void (*prepareBootstrapJar)(jvmtiEnv* jvmti, JarInfo* info);
};

// Agent_OnLoad with the companion jar steps given explicitly. Only the first
// call in a process loads; later calls log "Multiple Kestorin agents
// found!". Returns JNI_OK or does not return.
jint agentOnLoad(JavaVM* vm, const char* options, const CompanionJarSteps& steps);

// Puts every process-wide static of the agent back as it was when the
// library loaded (agent_state.h), releasing what it holds, so a test can
// load again from scratch with a bootstrap folder of its own. Only while no
// other thread uses the agent.
void resetAgentForTest();
