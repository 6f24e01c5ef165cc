// Loads the agent library the way a JVM on a musl host does, with musl's own
// dynamic loader: dlopen with RTLD_NOW (every import bound at once, so a
// missing C library function fails here and not in the middle of a run),
// then every exported name, then Agent_OnLoad with a JavaVM whose GetEnv
// refuses every version. The agent must stop the process with its FATAL
// line and exit status 3; returning from Agent_OnLoad is a failure.
//   load_check LIBRARY NAME...
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <string.h>

// Offers no JNI or JVMTI environment of any version.
static jint JNICALL refuseGetEnv(JavaVM* vm, void** env, jint version) {
  (void)vm;
  (void)version;
  *env = NULL;
  return JNI_EVERSION;
}

typedef jint(JNICALL* AgentOnLoad)(JavaVM* vm, char* options, void* reserved);

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: load_check LIBRARY NAME...\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW);
  if (library == NULL) {
    fprintf(stderr, "load_check: dlopen failed: %s\n", dlerror());
    return 1;
  }
  for (int i = 2; i < argc; i++) {
    if (dlsym(library, argv[i]) == NULL) {
      fprintf(stderr, "load_check: %s not found: %s\n", argv[i], dlerror());
      return 1;
    }
  }
  AgentOnLoad onLoad = (AgentOnLoad)dlsym(library, "Agent_OnLoad");
  if (onLoad == NULL) {
    fprintf(stderr, "load_check: Agent_OnLoad not found\n");
    return 1;
  }
  struct JNIInvokeInterface_ functions;
  memset(&functions, 0, sizeof(functions));
  functions.GetEnv = refuseGetEnv;
  JavaVM vm = &functions;
  char options[] = "";
  onLoad(&vm, options, NULL);
  fprintf(stderr, "load_check: Agent_OnLoad returned\n");
  return 1;
}
