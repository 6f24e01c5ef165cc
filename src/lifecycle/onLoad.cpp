/*
 * Sets up the agent while the JVM starts, using two JVMTI environments. Agent_OnLoad hands the
 * real jar steps to agentOnLoad, which opens the log file, finds the companion jar and enables
 * events on a main environment, then on a second one that can retransform classes. The jar
 * description has to be in agent before VM init is enabled, because callback_VMInit reads it. The
 * main environment is stored in agent only later, by handOffToJavaSide.
 */
#include "lifecycle/onLoad.h"

#include <cstring>

#include "bootstrap/bootcache.h"
#include "bootstrap/bootcache_nix.h"
#include "bootstrap/jarinfo.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/build_id.h"
#include "lifecycle/logging.h"
#include "lifecycle/vmInit.h"
#include "transform/boot_cp_emu.h"
#include "transform/classFileLoadHook.h"

namespace {

const CompanionJarSteps kAgentSteps = {&getJarInfo, &getBootstrapJarPathFor};

// The fields are filled again at different times: jarInfo by agentOnLoad, retransformEnv by
// initRetransform, the other three by handOffToJavaSide. Until then readers see null.
void clearAgent() {
  agent.mainEnv.store(nullptr, std::memory_order_release);
  agent.retransformEnv.store(nullptr, std::memory_order_release);
  agent.jarInfo.store(nullptr, std::memory_order_release);
  agent.instrumentation.store(nullptr, std::memory_order_release);
  agent.transformMethod.store(nullptr, std::memory_order_release);
}

// The null thread turns the event on for the whole environment instead of a single thread.
void enableEvent(jvmtiEnv* jvmti, jvmtiEvent event) {
  check_jvmti_error(jvmti, jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr),
                    "set event notify");
}

void initMainTransformer(jvmtiEnv* jvmti, const JarInfo* info) {
  jvmtiCapabilities capabilities;
  memset(&capabilities, 0, sizeof(capabilities));
  capabilities.can_set_native_method_prefix = 1;
  check_jvmti_error(jvmti, jvmti->AddCapabilities(&capabilities),
                    "Set required JVMTI Capabilities");

  check_jvmti_error(jvmti, jvmti->AddToBootstrapClassLoaderSearch(info->jarPath),
                    "Adding kestorin.jar to boot class path");
  LOG_DEBUG("Added %s to bootstrap ClassLoader search", info->jarPath);

  // Callbacks are registered before the events are enabled, so no enabled event finds its callback
  // unset.
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.VMInit = &callback_VMInit;
  callbacks.ClassFileLoadHook = &callback_ClassFileLoadHook;
  check_jvmti_error(jvmti, jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)),
                    "set event callbacks");
  enableEvent(jvmti, JVMTI_EVENT_VM_INIT);
  enableEvent(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
}

// GetEnv creates a new JVMTI environment on each call, so this one is separate from the main one.
// The load hook runs again for a retransformed class only in an environment with
// can_retransform_classes.
void initRetransform(JavaVM* vm) {
  jvmtiEnv* jvmti = nullptr;
  jint result = vm->GetEnv(reinterpret_cast<void**>(&jvmti), kJvmtiVersion);
  if (result == JNI_EVERSION) {
    LOG_FATAL("Kestorin Agent requires at least Java 6 (failed to acquire JVM TI 1.1 environment)");
    fatal_error_kill(0);
  }
  if (result != JNI_OK) {
    LOG_FATAL("ERROR: Unable to create jvmtiEnv, GetEnv failed, error=%d",
              static_cast<int>(result));
    fatal_error_kill(1);
  }
  // Stored before this environment's hook is enabled, so a callback from it can already find it in
  // agent.
  agent.retransformEnv.store(jvmti, std::memory_order_release);

  jvmtiCapabilities capabilities;
  memset(&capabilities, 0, sizeof(capabilities));
  capabilities.can_redefine_classes = 1;
  capabilities.can_set_native_method_prefix = 1;
  capabilities.can_retransform_classes = 1;
  check_jvmti_error(jvmti, jvmti->AddCapabilities(&capabilities),
                    "Set required JVMTI Capabilities");

  // VMInit stays null here, so the hand-off to Java runs from the main environment alone.
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.ClassFileLoadHook = &callback_ClassFileLoadHook;
  check_jvmti_error(jvmti, jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)),
                    "set event callbacks");
  enableEvent(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
}

}  // namespace

jint agentOnLoad(JavaVM* vm, const char* options, const CompanionJarSteps& steps) {
  // Stops from here on end the process through exit (see end_process).
  LoadSequenceThread loadSequence;
  // Only the JVM's start-up thread, before it starts any other, gets here.
  if (processState.started) {
    // JNI_OK lets the JVM go on starting with the first load in place; an error code would stop
    // it.
    LOG_DEBUG("Multiple Kestorin agents found!");
    return JNI_OK;
  }
  processState.started = true;
  // The whole option string has to match: "debug" raises the threshold, "debug,x" does not.
  if (options != nullptr && strcmp(options, kDebugOption) == 0) log_stderr(kLevelDebug);
  clearAgent();

  jvmtiEnv* jvmti = nullptr;
  jint result = vm->GetEnv(reinterpret_cast<void**>(&jvmti), kJvmtiVersion);
  if (result != JNI_OK) {
    // The text is prescribed, trailing newline included: the line is meant
    // to be followed by an empty one, unlike the same message in
    // initRetransform.
    LOG_FATAL("ERROR: Unable to create jvmtiEnv, GetEnv failed, error=%d\n",
              static_cast<int>(result));
    fatal_error_kill(1);
  }

  // The log file lies in the bootstrap folder: choosing that may end the
  // process, with its FATAL line on standard error alone.
  HeapPtr<char> logPath(kvqa_concat(getBootstrapFolder(jvmti), kLogFileName));
  // A false result does not stop the load, as logging then goes on to standard error.
  start_file_logging_in(bootstrapFolderDescriptor(), kLogFileName, logPath.get());
  LOG_DEBUG("Initializing agent... %s", kestorin_build_id);

  JarInfo* info = steps.findJar(jvmti, options);
  if (isTamsel(info)) steps.prepareBootstrapJar(jvmti, info);
  agent.jarInfo.store(info, std::memory_order_release);
  // Tamsel jars: the bootstrap jar goes in front of the boot class path
  // here, before any class file load event is enabled.
  if (isTamsel(info)) putBootstrapJarFirst(jvmti, info->bootstrapJarPath);
  initMainTransformer(jvmti, info);
  initRetransform(vm);
  if (isTamsel(info)) {
    // Needs can_set_native_method_prefix, which initMainTransformer has added to this environment
    // by now.
    check_jvmti_error(jvmti, jvmti->SetNativeMethodPrefix(kNativeMethodPrefix),
                      "Failed setting native prefix!");
  }
  LOG_DEBUG("Agent initialization completed.");
  return JNI_OK;
}

void resetAgentForTest() {
  processState.started = false;
  clearAgent();
  resetLoggingForTest();
  resetBootstrapFolderForTest();
  resetBootcacheForTest();
  bcp_emu_resetForTest();
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
  (void)reserved;
  return agentOnLoad(vm, options, kAgentSteps);
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm) {
  (void)vm;
  // Logged before file logging stops, so the line can still reach the file.
  LOG_DEBUG("Agent unloaded.");
  stop_file_logging();
}
