// Loads the agent DLL the way a JVM on Windows does: LoadLibraryW on its
// path (every import is bound then, so a missing DLL or function fails here
// and not in the middle of a run), then every exported name through
// GetProcAddress, then Agent_OnLoad with a JavaVM whose GetEnv refuses every
// version. The agent must stop the process with its FATAL line and exit
// status 3; returning from Agent_OnLoad is a failure.
//   load_check.exe LIBRARY NAME...
// The arguments are read as UTF-16 from the command line, so that a path
// outside the ANSI code page reaches LoadLibraryW unchanged.
#include <jni.h>
#include <stdio.h>
#include <string.h>
// clang-format off
// windows.h first: shellapi.h needs its declarations.
#include <windows.h>
#include <shellapi.h>
// clang-format on

// Offers no JNI or JVMTI environment of any version.
static jint JNICALL refuseGetEnv(JavaVM* vm, void** env, jint version) {
  (void)vm;
  (void)version;
  *env = NULL;
  return JNI_EVERSION;
}

typedef jint(JNICALL* AgentOnLoad)(JavaVM* vm, char* options, void* reserved);

// Looks `wide` (an export name, ASCII) up in `library`; a name that does
// not convert is not found.
static FARPROC findExport(HMODULE library, const wchar_t* wide) {
  char name[256];
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, name, (int)sizeof(name), NULL, NULL) == 0) {
    return NULL;
  }
  return GetProcAddress(library, name);
}

int main(void) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL || argc < 2) {
    fprintf(stderr, "usage: load_check LIBRARY NAME...\n");
    return 2;
  }
  HMODULE library = LoadLibraryW(argv[1]);
  if (library == NULL) {
    fprintf(stderr, "load_check: LoadLibraryW failed: error %lu\n", GetLastError());
    return 1;
  }
  for (int i = 2; i < argc; i++) {
    if (findExport(library, argv[i]) == NULL) {
      fprintf(stderr, "load_check: %ls not found: error %lu\n", argv[i], GetLastError());
      return 1;
    }
  }
  AgentOnLoad onLoad = (AgentOnLoad)(void*)GetProcAddress(library, "Agent_OnLoad");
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
