/*
 * A native program that embeds a JVM as many do: it loads the libjvm.so
 * that LD_LIBRARY_PATH finds and starts it with JNI_CreateJavaVM, so the
 * JVM keeps the LD_LIBRARY_PATH it was given, and any process it starts
 * inherits it. Its command line reads as a launcher's does:
 *
 *   embedding_host OPTION... -cp CLASSPATH MAINCLASS ARG...
 *
 * Each OPTION goes to the JVM as it is, the class path as
 * -Djava.class.path. It runs MAINCLASS.main(ARG...) and ends with 0, or 1
 * when the JVM cannot be had or main throws.
 */
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef jint(JNICALL* CreateJavaVM)(JavaVM**, void**, void*);

static int fail(const char* what) {
  fprintf(stderr, "embedding_host: %s\n", what);
  return 1;
}

/* True, after describing it, when a Java exception is pending. */
static int thrown(JNIEnv* env) {
  if (!(*env)->ExceptionCheck(env)) return 0;
  (*env)->ExceptionDescribe(env);
  return 1;
}

static int runMain(JNIEnv* env, const char* mainClass, int argc, char** argv) {
  char* name = strdup(mainClass);
  if (name == NULL) return fail("out of memory");
  for (char* p = name; *p != '\0'; p++) {
    if (*p == '.') *p = '/';
  }
  jclass main = (*env)->FindClass(env, name);
  free(name);
  if (thrown(env) || main == NULL) return fail("main class not found");
  jmethodID method = (*env)->GetStaticMethodID(env, main, "main", "([Ljava/lang/String;)V");
  if (thrown(env) || method == NULL) return fail("no main method");
  jclass string = (*env)->FindClass(env, "java/lang/String");
  if (thrown(env) || string == NULL) return fail("no String class");
  jobjectArray args = (*env)->NewObjectArray(env, argc, string, NULL);
  if (thrown(env) || args == NULL) return fail("no argument array");
  for (int i = 0; i < argc; i++) {
    jstring arg = (*env)->NewStringUTF(env, argv[i]);
    if (thrown(env) || arg == NULL) return fail("no argument string");
    (*env)->SetObjectArrayElement(env, args, i, arg);
    if (thrown(env)) return 1;
    (*env)->DeleteLocalRef(env, arg);
  }
  (*env)->CallStaticVoidMethod(env, main, method, args);
  return thrown(env) ? 1 : 0;
}

int main(int argc, char** argv) {
  void* library = dlopen("libjvm.so", RTLD_NOW | RTLD_GLOBAL);
  if (library == NULL) return fail(dlerror());
  CreateJavaVM create = (CreateJavaVM)dlsym(library, "JNI_CreateJavaVM");
  if (create == NULL) return fail(dlerror());

  JavaVMOption* options = calloc((size_t)argc + 1, sizeof(JavaVMOption));
  if (options == NULL) return fail("out of memory");
  int count = 0;
  char* classPath = NULL;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    if (strcmp(argv[i], "-cp") == 0 && i + 1 < argc) {
      const char* prefix = "-Djava.class.path=";
      classPath = malloc(strlen(prefix) + strlen(argv[i + 1]) + 1);
      if (classPath == NULL) return fail("out of memory");
      strcpy(classPath, prefix);
      strcat(classPath, argv[++i]);
      options[count++].optionString = classPath;
    } else {
      options[count++].optionString = argv[i];
    }
  }
  if (i >= argc) return fail("no main class");

  JavaVMInitArgs vmArgs;
  vmArgs.version = JNI_VERSION_1_2;
  vmArgs.nOptions = count;
  vmArgs.options = options;
  vmArgs.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = NULL;
  JNIEnv* env = NULL;
  if (create(&vm, (void**)&env, &vmArgs) != JNI_OK) return fail("JNI_CreateJavaVM failed");
  int status = runMain(env, argv[i], argc - i - 1, argv + i + 1);
  (*vm)->DestroyJavaVM(vm);
  free(classPath);
  free(options);
  return status;
}
