// Every way the agent ends the JVM, provoked through the fakes: each JVMTI
// call checked by check_jvmti_error, the stops that only a failing C library
// reaches, a failed child JVM, and stops while other threads run.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/bootcache.h"
#include "bootstrap/bootcache_nix.h"
#include "bootstrap/exec.h"
#include "bootstrap/jarinfo.h"
#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"
#include "lifecycle/onLoad.h"
#include "lifecycle/vmInit.h"
#include "support/libc_faults.h"
#include "support/regex.h"
#include "support/test_support.h"
#include "transform/MinimalInstrumentationNativeMethods.h"
#include "transform/boot_cp_emu.h"
#include "transform/classFileLoadHook.h"

namespace {

const std::string kAdvice = "\n" + literal(kAdviceLine);

// ---- worlds the provoking calls run in (inside the death test's child)

char jarPath[] = "/opt/tool/kestorin.jar";
char bootJarPath[] = "/opt/tool/boot.jar";
char emptyText[] = "";
char tamselName[] = "Tamsel";
JarInfo plainJar = {jarPath, jarPath, nullptr, emptyText, emptyText, emptyText, nullptr};
JarInfo tamselJar = {jarPath, jarPath, bootJarPath, emptyText, emptyText, tamselName, nullptr};

JarInfo* findPlainJar(jvmtiEnv*, const char*) {
  return &plainJar;
}

// The records these tests hand the load sequence name their bootstrap jar
// already.
void bootstrapJarComesWithTheRecord(jvmtiEnv*, JarInfo*) {}
JarInfo* findTamselJar(jvmtiEnv*, const char*) {
  return &tamselJar;
}

using ArrangeLoad = std::function<void(FakeJvmti& main, FakeJvmti& retransform)>;

// The load sequence on a JVM that publishes the boot class path, so a
// Tamsel jar patches the property rather than turn on emulation.
void load(bool tamsel, const ArrangeLoad& arrange) {
  resetAgentForTest();
  FakeJavaVM vm;
  FakeJvmti main;
  FakeJvmti retransform;
  main.setProperty("vorna.bootcache.dir", processBootFolder());
  main.setProperty("sun.boot.class.path", "/rt.jar");
  vm.addEnv(&main);
  vm.addEnv(&retransform);
  arrange(main, retransform);
  agentOnLoad(vm.vm(), nullptr,
              {tamsel ? &findTamselJar : &findPlainJar, &bootstrapJarComesWithTheRecord});
}

ArrangeLoad onMain(const char* function, int call = 0) {
  return [=](FakeJvmti& main, FakeJvmti&) {
    if (call == 0)
      main.failWith(function, JVMTI_ERROR_INTERNAL);
    else
      main.failCall(function, call, JVMTI_ERROR_INTERNAL);
  };
}

ArrangeLoad onRetransform(const char* function, int call = 0) {
  return [=](FakeJvmti&, FakeJvmti& retransform) {
    if (call == 0)
      retransform.failWith(function, JVMTI_ERROR_INTERNAL);
    else
      retransform.failCall(function, call, JVMTI_ERROR_INTERNAL);
  };
}

// One first load through the hook, the Java side ready and its transform
// returning new bytes.
void firstLoad(const std::function<void(FakeJvmti& main)>& arrange) {
  FakeJvmti main;
  FakeJvmti retransform;
  FakeJni jni;
  jclass klass = jni.defineClass(kInstrumentationClass);
  jmethodID transform =
      jni.defineMethod(klass, kTransformMethodName, kTransformMethodSignature,
                       [](FakeJni& java, jobject, const std::vector<jobject>&) -> jobject {
                         return java.byteArray("new bytes");
                       });
  AgentState state{};
  state.retransformEnv.store(retransform.env());
  state.transformMethod.store(transform);
  state.instrumentation.store(jni.newInstance(klass));
  arrange(main);
  const unsigned char classFile[] = {0xCA, 0xFE, 0xBA, 0xBE};
  jint newLength = 0;
  unsigned char* newData = nullptr;
  handleClassFileLoad(state, main.env(), jni.env(), nullptr, nullptr, "app/A", nullptr,
                      sizeof(classFile), classFile, &newLength, &newData);
}

// ---- check_jvmti_error: one row per call (a call site called several
// times gets a row per call)

struct WhatCase {
  const char* source;  // under src/
  const char* what;
  const char* call;  // which call fails, for the trace
  jvmtiError error;
  std::function<void()> provoke;
};

std::string errorName(jvmtiError error) {
  FakeJvmti names;
  char* name = nullptr;
  names.env()->GetErrorName(error, &name);
  std::string text = name == nullptr ? "Unknown" : name;
  names.env()->Deallocate(reinterpret_cast<unsigned char*>(name));
  return text;
}

const std::vector<WhatCase>& whatCases() {
  static const std::vector<WhatCase> cases = {
      {"lifecycle/agent_util.cpp", "Cannot allocate memory", "Allocate in allocate",
       JVMTI_ERROR_OUT_OF_MEMORY,
       [] {
         FakeJvmti jvmti;
         jvmti.failWith("Allocate", JVMTI_ERROR_OUT_OF_MEMORY);
         allocate(jvmti.env(), 8);
       }},
      {"lifecycle/agent_util.cpp", "Cannot allocate memory",
       "Allocate of retransformClassesImpl's class list", JVMTI_ERROR_OUT_OF_MEMORY,
       [] {
         FakeJvmti jvmti;
         FakeJni jni;
         jobjectArray classes = jni.objectArray(kJavaLangClass, {jni.defineClass("app/A")});
         jvmti.failWith("Allocate", JVMTI_ERROR_OUT_OF_MEMORY);
         retransformClasses(jvmti.env(), jni.env(), classes);
       }},
      {"lifecycle/agent_util.cpp", "Cannot deallocate memory", "Deallocate in deallocate",
       JVMTI_ERROR_ILLEGAL_ARGUMENT,
       [] {
         FakeJvmti jvmti;
         void* buffer = allocate(jvmti.env(), 8);
         jvmti.failWith("Deallocate", JVMTI_ERROR_ILLEGAL_ARGUMENT);
         deallocate(jvmti.env(), buffer);
       }},
      {"lifecycle/onLoad.cpp", "Set required JVMTI Capabilities", "main AddCapabilities",
       JVMTI_ERROR_INTERNAL, [] { load(false, onMain("AddCapabilities")); }},
      {"lifecycle/onLoad.cpp", "Adding kestorin.jar to boot class path",
       "AddToBootstrapClassLoaderSearch", JVMTI_ERROR_INTERNAL,
       [] { load(false, onMain("AddToBootstrapClassLoaderSearch")); }},
      {"lifecycle/onLoad.cpp", "set event callbacks", "main SetEventCallbacks",
       JVMTI_ERROR_INTERNAL, [] { load(false, onMain("SetEventCallbacks")); }},
      {"lifecycle/onLoad.cpp", "set event notify", "main SetEventNotificationMode (VMInit)",
       JVMTI_ERROR_INTERNAL, [] { load(false, onMain("SetEventNotificationMode", 1)); }},
      {"lifecycle/onLoad.cpp", "set event notify",
       "main SetEventNotificationMode (ClassFileLoadHook)", JVMTI_ERROR_INTERNAL,
       [] { load(false, onMain("SetEventNotificationMode", 2)); }},
      {"lifecycle/onLoad.cpp", "Set required JVMTI Capabilities", "retransform AddCapabilities",
       JVMTI_ERROR_INTERNAL, [] { load(false, onRetransform("AddCapabilities")); }},
      {"lifecycle/onLoad.cpp", "set event callbacks", "retransform SetEventCallbacks",
       JVMTI_ERROR_INTERNAL, [] { load(false, onRetransform("SetEventCallbacks")); }},
      {"lifecycle/onLoad.cpp", "set event notify", "retransform SetEventNotificationMode",
       JVMTI_ERROR_INTERNAL, [] { load(false, onRetransform("SetEventNotificationMode")); }},
      {"lifecycle/onLoad.cpp", "Failed setting native prefix!",
       "SetNativeMethodPrefix for a Tamsel jar", JVMTI_ERROR_MUST_POSSESS_CAPABILITY,
       [] {
         load(true, [](FakeJvmti& main, FakeJvmti&) {
           main.failWith("SetNativeMethodPrefix", JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
         });
       }},
      {"transform/boot_cp_emu.cpp", "GetSystemProperty 'sun.boot.class.path'",
       "GetSystemProperty of the boot class path (an error other than NOT_AVAILABLE)",
       JVMTI_ERROR_WRONG_PHASE,
       [] {
         FakeJvmti jvmti;
         jvmti.propertyError("sun.boot.class.path", JVMTI_ERROR_WRONG_PHASE);
         putBootstrapJarFirst(jvmti.env(), bootJarPath);
       }},
      {"transform/boot_cp_emu.cpp", "set sun.boot.class.path", "SetSystemProperty",
       JVMTI_ERROR_INTERNAL,
       [] {
         FakeJvmti jvmti;
         jvmti.setProperty("sun.boot.class.path", "/rt.jar");
         jvmti.failWith("SetSystemProperty", JVMTI_ERROR_INTERNAL);
         putBootstrapJarFirst(jvmti.env(), bootJarPath);
       }},
      {"transform/classFileLoadHook.cpp", "GetThreadLocalStorage", "GetThreadLocalStorage",
       JVMTI_ERROR_INTERNAL,
       [] {
         firstLoad(
             [](FakeJvmti& main) { main.failWith("GetThreadLocalStorage", JVMTI_ERROR_INTERNAL); });
       }},
      {"transform/classFileLoadHook.cpp", "SetThreadLocalStorage",
       "SetThreadLocalStorage setting the marker", JVMTI_ERROR_INTERNAL,
       [] {
         firstLoad([](FakeJvmti& main) {
           main.failCall("SetThreadLocalStorage", 1, JVMTI_ERROR_INTERNAL);
         });
       }},
      {"transform/classFileLoadHook.cpp", "SetThreadLocalStorage",
       "SetThreadLocalStorage clearing the marker", JVMTI_ERROR_INTERNAL,
       [] {
         firstLoad([](FakeJvmti& main) {
           main.failCall("SetThreadLocalStorage", 2, JVMTI_ERROR_INTERNAL);
         });
       }},
      {"transform/classFileLoadHook.cpp", "Unable to allocate buffer for class file",
       "Allocate of the new class file", JVMTI_ERROR_OUT_OF_MEMORY,
       [] {
         firstLoad([](FakeJvmti& main) { main.failWith("Allocate", JVMTI_ERROR_OUT_OF_MEMORY); });
       }},
      {"transform/MinimalInstrumentationNativeMethods.cpp", "GetLoadedClasses", "GetLoadedClasses",
       JVMTI_ERROR_WRONG_PHASE,
       [] {
         FakeJvmti jvmti;
         FakeJni jni;
         jvmti.failWith("GetLoadedClasses", JVMTI_ERROR_WRONG_PHASE);
         getAllLoadedClasses(jvmti.env(), jni.env());
       }},
      {"transform/MinimalInstrumentationNativeMethods.cpp", "SetNativeMethodPrefix",
       "SetNativeMethodPrefix on request of the Java side", JVMTI_ERROR_MUST_POSSESS_CAPABILITY,
       [] {
         FakeJvmti jvmti;
         FakeJni jni;
         jvmti.failWith("SetNativeMethodPrefix", JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
         setNativeMethodPrefix(jvmti.env(), jni.env(), jni.string("wrapped$"));
       }},
      {"bootstrap/bootcache.cpp", "get system properties", "GetSystemProperties",
       JVMTI_ERROR_INTERNAL,
       [] {
         FakeJvmti jvmti;
         jvmti.failWith("GetSystemProperties", JVMTI_ERROR_INTERNAL);
         PropertySnapshot properties;
         properties.read(jvmti.env());
       }},
      {"bootstrap/bootcache.cpp", "get java.home", "GetSystemProperty of java.home",
       JVMTI_ERROR_INTERNAL,
       [] {
         FakeJvmti jvmti;
         jvmti.propertyError("java.home", JVMTI_ERROR_INTERNAL);
         PropertySnapshot properties;
         TextList arguments;
         buildChildArguments(jvmti.env(), &tamselJar, bootJarPath, properties, 0, nullptr,
                             &arguments);
       }},
  };
  return cases;
}

TEST(JvmtiFailures, EveryCheckedCallEndsTheProcessWithItsText) {
  for (const WhatCase& c : whatCases()) {
    SCOPED_TRACE(std::string(c.source) + ": " + c.call);
    std::string line =
        "Kestorin-JVMTI [FATAL] ERROR: JVMTI: " + std::to_string(static_cast<int>(c.error)) + "(" +
        errorName(c.error) + "): " + c.what;
    // The format's own "\n" leaves an empty line before the advice's.
    EXPECT_EXIT(c.provoke(), testing::ExitedWithCode(3),
                "^" + literal(line) + "\n\n" + kAdvice + "$");
  }
}

// ---- fatal stops that only a failing C library reaches

TEST(FatalStops, CLibraryFailuresEndTheProcess) {
  TempDir dir;
  std::string home = dir / "home";
  makeDirs(home);
  std::string notAZip = dir / "boot.jar";
  writeFile(notAZip, "not a zip archive");
  const std::string noFolder =
      "Kestorin-JVMTI [FATAL] Error finding a suitable bootstrap folder! Please specify a folder "
      "that exists and is writable by setting the 'VORNA_BASE' system environment variable.\n";
  struct Case {
    const char* what;
    std::function<void()> provoke;
    std::string expectedStderr;  // all of it
  };
  const std::string advice = kAdviceLine;
  const Case cases[] = {
      {"dladdr finds no object holding Agent_OnLoad",
       [] {
         failDladdr(false);
         getJarInfo(nullptr, nullptr);
       },
       "Kestorin-JVMTI [FATAL] Could not find path of loaded agent\n" + advice},
      {"dladdr answers without a file name",
       [] {
         failDladdr(true);
         getJarInfo(nullptr, nullptr);
       },
       "Kestorin-JVMTI [FATAL] Could not find path of loaded agent\n" + advice},
      {"the C allocator has no memory for a text",
       [] {
         failNextMalloc();
         kvqa_concat("/home/u/", "kestorin.boot.log");
       },
       "Kestorin-JVMTI [FATAL] Out of memory (26 bytes)\n" + advice},
      {"the home folder stops being writable between its two tests",
       [home] {
         setenv("HOME", home.c_str(), 1);
         unsetenv("VORNA_BASE");
         log_stderr(kLevelDebug);
         failAccessAfter(home, 1);
         FakeJvmti jvmti;
         chooseBootstrapFolder(jvmti.env(), processFolderSources());
       },
       "Kestorin-JVMTI [DEBUG] Found user home (" + home + ") isn't writable!\n" + noFolder},
      {"no HOME and no user database entry",
       [] {
         unsetenv("HOME");
         unsetenv("VORNA_BASE");
         log_stderr(kLevelDebug);
         failGetpwuid();
         FakeJvmti jvmti;
         chooseBootstrapFolder(jvmti.env(), processFolderSources());
       },
       "Kestorin-JVMTI [DEBUG] Error finding user home, got NULL!\n" + noFolder},
      {"the bootstrap jar for emulation is not a zip archive",
       [notAZip] { bcp_emu_init(notAZip.c_str()); },
       "Kestorin-JVMTI [FATAL] Error opening jar file " + notAZip + "\n" + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The advice line, where there is one, follows an empty line.
    std::string expected = c.expectedStderr;
    size_t advice = expected.find(kAdviceLine);
    if (advice != std::string::npos) expected.insert(advice, "\n");
    EXPECT_EXIT(c.provoke(), testing::ExitedWithCode(3), "^" + literal(expected) + "$");
  }
}

// ---- a failed child JVM ends this JVM with the child's code

TEST(ChildJvm, FailureEndsTheJvmWithTheChildsCode) {
  TempDir dir;
  const std::string missing = dir / "jdk/bin/java";
  const std::string notExecutable = dir / "not-executable";
  writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
  chmod(notExecutable.c_str(), 0644);
  // Under qemu-user the spawn is a plain fork: a failed exec shows only as
  // the child's exit status 127, with no line of ours before it.
  const bool reported = spawnReportsUnexecutablePrograms();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool ignoreChildSignal;  // as a JVM started with SIGCHLD ignored has it
    int exitCode;
    std::string before;  // standard error before the exit code line
  };
  const Case cases[] = {
      {"exit status 2", {"/bin/sh", "-c", "exit 2"}, false, 2, ""},
      {"exit status 255", {"/bin/sh", "-c", "exit 255"}, false, 255, ""},
      // Ended by a signal: the raw wait status, which for SIGTERM is 15.
      {"ended by SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, false, SIGTERM, ""},
      // Inherited SIGCHLD ignored: the child's status is still had.
      {"exit status 2 with SIGCHLD ignored", {"/bin/sh", "-c", "exit 2"}, true, 2, ""},
      // A launcher that cannot be executed: the codes a shell gives.
      {"launcher missing",
       {missing},
       false,
       127,
       reported
           ? "Kestorin-JVMTI [ERROR] Unable to start " + missing + ": No such file or directory\n"
           : ""},
      {"launcher not executable",
       {notExecutable},
       false,
       reported ? 126 : 127,
       reported
           ? "Kestorin-JVMTI [ERROR] Unable to start " + notExecutable + ": Permission denied\n"
           : ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> argv;
    for (const std::string& argument : c.argv) argv.push_back(argument.c_str());
    EXPECT_EXIT(
        {
          if (c.ignoreChildSignal) signal(SIGCHLD, SIG_IGN);
          execAndReadStdOut2(static_cast<int>(argv.size()), argv.data(), kExecOutputBufferSize);
        },
        testing::ExitedWithCode(c.exitCode),
        "^" +
            literal(c.before + "Kestorin-JVMTI [ERROR] Process finished with exit code " +
                    std::to_string(c.exitCode) + "\n") +
            "$");
  }
}

// ---- stops while other threads run

// Registered in a death test's child: says on standard error that atexit
// handlers, and with them static destructors, ran.
void markAtExit() {
  const char mark[] = "atexit handlers ran\n";
  ssize_t written = write(STDERR_FILENO, mark, sizeof(mark) - 1);
  (void)written;
}

// Threads that log to the log file without end, as class-loading threads
// do; the process's end stops them. The pause keeps the file small where a
// sanitizer makes the stop itself slow.
void startLoggingThreads(int count) {
  for (int i = 0; i < count; i++) {
    std::thread([i] {
      for (long line = 0;; line++) {
        log_write(kLevelDebug, "DEBUG", "thread %d line %ld", i, line);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }).detach();
  }
}

// A stop on a class-loading or native-calling thread ends the process at
// once, while the JVM's other threads go on: no atexit handler or static
// destructor runs under them. The messages and the status are those of any
// stop. On the thread running the load sequence, where no other JVM thread
// exists yet, the process ends through exit as usual.
TEST(StopsWhileOtherThreadsRun, EndTheProcessWithoutTearingDownUnderThem) {
  TempDir dir;
  const std::string logPath = dir / "log";
  const std::string fatal = "Kestorin-JVMTI [FATAL] ERROR: JVMTI: " +
                            std::to_string(static_cast<int>(JVMTI_ERROR_INTERNAL)) + "(" +
                            errorName(JVMTI_ERROR_INTERNAL) + "): ";
  // The FATAL format's own "\n" leaves an empty line before the advice's.
  const std::string advice = "\n\n\n" + literal(kAdviceLine);
  struct Case {
    const char* what;
    std::function<void()> stop;
    bool secondThread;
    int status;
    std::string expectedStderr;  // a pattern
    std::string loggedLine;      // the line the log file must hold, if any
  };
  const Case cases[] = {
      {"a JVMTI failure in the class file load hook",
       [] {
         firstLoad(
             [](FakeJvmti& main) { main.failWith("GetThreadLocalStorage", JVMTI_ERROR_INTERNAL); });
       },
       true, 3, "^" + literal(fatal + "GetThreadLocalStorage") + advice + "$",
       fatal + "GetThreadLocalStorage"},
      {"a JVMTI failure in a native",
       [] {
         FakeJvmti jvmti;
         FakeJni jni;
         jvmti.failWith("GetLoadedClasses", JVMTI_ERROR_INTERNAL);
         getAllLoadedClasses(jvmti.env(), jni.env());
       },
       true, 3, "^" + literal(fatal + "GetLoadedClasses") + advice + "$",
       fatal + "GetLoadedClasses"},
      {"a failed child JVM",
       [] {
         const char* argv[] = {"/bin/sh", "-c", "exit 2"};
         execAndReadStdOut2(3, argv, kExecOutputBufferSize);
       },
       true, 2, "^" + literal("Kestorin-JVMTI [ERROR] Process finished with exit code 2\n") + "$",
       "Kestorin-JVMTI [ERROR] Process finished with exit code 2"},
      {"a JVMTI failure in the load sequence", [] { load(false, onMain("AddCapabilities")); },
       false, 3,
       "^" + literal(fatal + "Set required JVMTI Capabilities") + advice +
           literal("atexit handlers ran\n") + "$",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          atexit(&markAtExit);
          log_stderr(kLevelError);
          if (c.secondThread) {
            start_file_logging(logPath.c_str());
            startLoggingThreads(3);
            std::thread(c.stop).join();
          } else {
            c.stop();
          }
        },
        testing::ExitedWithCode(c.status), c.expectedStderr);
    if (c.loggedLine.empty()) continue;
    // Every line in the log is whole, the stop's among them: a line of its
    // own, with one prefix.
    std::vector<std::string> lines = linesOf(readFile(logPath));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.loggedLine), lines.end());
    const std::string prefix = "Kestorin-JVMTI [";
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.empty() ||
                  (line.rfind(prefix, 0) == 0 && line.find(prefix, 1) == std::string::npos))
          << line;
    }
  }
}

}  // namespace
