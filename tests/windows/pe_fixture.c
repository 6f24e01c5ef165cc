// A small DLL for the PE check's own test (check_pe_test.py): exports the
// agent's nine names, and with PE_FIXTURE_EXTRA_EXPORT a tenth, with
// PE_FIXTURE_WINPTHREAD a call into libwinpthread. Agent_OnLoad acts as the
// agent's does when GetEnv refuses, so the load check can run on it too.
#include <stdio.h>
#include <windows.h>
#ifdef PE_FIXTURE_WINPTHREAD
#include <pthread.h>
#define UNLOAD_WORK() (void)pthread_self()
#else
#define UNLOAD_WORK() (void)0
#endif

#define EXPORT __declspec(dllexport)

typedef struct {
  void* reserved[6];
  long (*GetEnv)(void* vm, void** env, long version);
} Invoke;

EXPORT long Agent_OnLoad(Invoke** vm, char* options, void* reserved) {
  (void)options;
  (void)reserved;
  void* env = NULL;
  if ((*vm)->GetEnv(vm, &env, 0x30010000) != 0) {
    fputs("Kestorin-JVMTI [FATAL] fixture: no JVMTI environment\n", stderr);
    fflush(stderr);
    ExitProcess(3);
  }
  return 0;
}
EXPORT void Agent_OnUnload(void* vm) {
  (void)vm;
  UNLOAD_WORK();
}
EXPORT void callback_VMInit(void) {}
EXPORT void callback_ClassFileLoadHook(void) {}
EXPORT void Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_getAllLoadedClassesImpl(void) {}
EXPORT void Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_setNativeMethodPrefixImpl(void) {
}
EXPORT void Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_retransformClassesImpl(void) {}
EXPORT void Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_redefineClassesImpl(void) {}
EXPORT int issetugid(void) {
  return 0;
}
#ifdef PE_FIXTURE_EXTRA_EXPORT
EXPORT void kestorin_extra(void) {}
#endif
