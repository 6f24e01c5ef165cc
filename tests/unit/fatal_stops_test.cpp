// Every way the agent ends the JVM, provoked through the fakes: each JVMTI
// call checked by check_jvmti_error, the stops that only a failing C library
// reaches, and a failed child JVM. Two source scans keep the tables honest:
// a check_jvmti_error call site or a FATAL line added to src/ without a row
// here fails the build's unit tests.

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
  agentOnLoad(vm.vm(), nullptr, tamsel ? &findTamselJar : &findPlainJar);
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

// ---- source scans

struct Source {
  std::string name;  // under src/
  std::string text;  // comments blanked out
};

// Blanks out comments, keeping string and character literals and line
// structure.
std::string withoutComments(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (c == '"' || c == '\'') {
      for (i++; i < out.size() && out[i] != c; i++) {
        if (out[i] == '\\') i++;
      }
      i++;
    } else if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      size_t end = out.find("*/", i + 2);
      end = end == std::string::npos ? out.size() : end + 2;
      for (; i < end; i++) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      i++;
    }
  }
  return out;
}

std::vector<Source> coreSources() {
  std::vector<Source> sources;
  const std::filesystem::path root = KESTORIN_SOURCE_DIR;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string extension = entry.path().extension().string();
    if (extension != ".cpp" && extension != ".h") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    sources.push_back(
        {entry.path().lexically_relative(root).string(), withoutComments(text.str())});
  }
  std::sort(sources.begin(), sources.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
  return sources;
}

bool isIdentifierChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Top-level arguments of the call whose "(" is at `open`; `end` gets the
// position after the closing ")".
std::vector<std::string> callArguments(const std::string& text, size_t open, size_t* end) {
  std::vector<std::string> arguments;
  std::string current;
  int depth = 0;
  for (size_t i = open; i < text.size(); i++) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      size_t start = i;
      for (i++; i < text.size() && text[i] != c; i++) {
        if (text[i] == '\\') i++;
      }
      current += text.substr(start, i - start + 1);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        arguments.push_back(trim(current));
        *end = i + 1;
        return arguments;
      }
    } else if (c == ',' && depth == 1) {
      arguments.push_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  *end = text.size();
  return arguments;
}

// The value of an expression made only of adjacent string literals.
std::optional<std::string> literalValue(const std::string& expression) {
  std::string value;
  size_t i = 0;
  bool any = false;
  while (true) {
    while (i < expression.size() && isspace(static_cast<unsigned char>(expression[i]))) i++;
    if (i == expression.size()) break;
    if (expression[i] != '"') return std::nullopt;
    for (i++; i < expression.size() && expression[i] != '"'; i++) {
      if (expression[i] != '\\') {
        value += expression[i];
        continue;
      }
      char escaped = expression[++i];
      value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
    }
    i++;
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
}

// The text of constant `name` defined in `source` ("kName[] = "...";").
std::optional<std::string> constantValue(const Source& source, const std::string& name) {
  for (size_t at = source.text.find(name); at != std::string::npos;
       at = source.text.find(name, at + 1)) {
    if (at > 0 && isIdentifierChar(source.text[at - 1])) continue;
    size_t after = source.text.find_first_not_of(" \t\n", at + name.size());
    if (after == std::string::npos || source.text.compare(after, 2, "[]") != 0) continue;
    size_t equals = source.text.find('=', after);
    size_t semicolon = source.text.find(';', equals);
    return literalValue(source.text.substr(equals + 1, semicolon - equals - 1));
  }
  return std::nullopt;
}

// A literal, a constant of the same source, or "<...>" for anything else.
std::vector<std::string> textsOf(const Source& source, const std::string& expression) {
  if (std::optional<std::string> value = literalValue(expression)) return {*value};
  size_t question = expression.find('?');
  size_t colon = expression.find(':', question);
  if (question != std::string::npos && colon != std::string::npos) {
    std::vector<std::string> texts =
        textsOf(source, trim(expression.substr(question + 1, colon - question - 1)));
    std::vector<std::string> other = textsOf(source, trim(expression.substr(colon + 1)));
    texts.insert(texts.end(), other.begin(), other.end());
    return texts;
  }
  if (std::optional<std::string> value = constantValue(source, expression)) return {*value};
  return {"<" + expression + ">"};
}

struct Call {
  size_t end;  // after the closing ")"
  std::vector<std::string> arguments;
};

// Calls of `function` in `source`, leaving out its declaration, definition
// and macro definition.
std::vector<Call> callsOf(const Source& source, const std::string& function) {
  std::vector<Call> calls;
  const std::string& text = source.text;
  for (size_t at = text.find(function + "("); at != std::string::npos;
       at = text.find(function + "(", at + 1)) {
    if (at > 0 && (isIdentifierChar(text[at - 1]) || text[at - 1] == '.')) continue;
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string before = trim(text.substr(lineStart, at - lineStart));
    if (before == "#define" ||
        (before.size() >= 4 && before.compare(before.size() - 4, 4, "void") == 0)) {
      continue;
    }
    Call call;
    call.arguments = callArguments(text, at + function.size(), &call.end);
    calls.push_back(call);
  }
  return calls;
}

using Sites = std::multiset<std::pair<std::string, std::string>>;

// Lines naming each (source, text) pair of `sites` missing from `listed`.
std::string missingFrom(const Sites& sites, const Sites& listed) {
  std::string out;
  for (auto it = sites.begin(); it != sites.end(); it = sites.upper_bound(*it)) {
    if (listed.count(*it) < sites.count(*it)) {
      out += "  " + it->first + ": \"" + it->second + "\" (" + std::to_string(sites.count(*it)) +
             " in the source, " + std::to_string(listed.count(*it)) + " in the table)\n";
    }
  }
  return out;
}

TEST(JvmtiFailures, TableCoversEveryCheckInTheSources) {
  Sites inSources;
  for (const Source& source : coreSources()) {
    for (const Call& call : callsOf(source, "check_jvmti_error")) {
      ASSERT_EQ(call.arguments.size(), 3u) << source.name;
      for (const std::string& what : textsOf(source, call.arguments[2])) {
        inSources.insert({source.name, what});
      }
    }
  }
  Sites inTable;
  for (const WhatCase& c : whatCases()) inTable.insert({c.source, c.what});
  EXPECT_GE(inSources.size(), 15u) << "the scan found too few calls to be working";
  EXPECT_EQ(missingFrom(inSources, inTable), "")
      << "check_jvmti_error calls without a row in whatCases() (a call site called several "
         "times needs a row per call)";
  // Calls per site are not known to the scan, so the table may have more.
  std::set<std::pair<std::string, std::string>> sourceKeys(inSources.begin(), inSources.end());
  for (const WhatCase& c : whatCases()) {
    EXPECT_TRUE(sourceKeys.count({c.source, c.what})) << "stale row: " << c.source << " " << c.what;
  }
}

// Every FATAL line of the sources, whether the fatal_error_kill after it
// prints the advice line, and the test that provokes it.
struct FatalLine {
  const char* source;
  const char* format;
  int advice;
  const char* test;  // "Suite.Test"
};

const FatalLine kFatalLines[] = {
    {"lifecycle/agent_util.cpp", "ERROR: JVMTI: %d(%s): %s\n", 1,
     "JvmtiFailures.EveryCheckedCallEndsTheProcessWithItsText"},
    {"lifecycle/agent_util.cpp", "Out of memory (%zu bytes)", 1,
     "FatalStops.CLibraryFailuresEndTheProcess"},
    {"lifecycle/onLoad.cpp", "ERROR: Unable to create jvmtiEnv, GetEnv failed, error=%d\n", 1,
     "LoadSequenceTest.GetEnvFailures"},
    {"lifecycle/onLoad.cpp", "ERROR: Unable to create jvmtiEnv, GetEnv failed, error=%d", 1,
     "LoadSequenceTest.GetEnvFailures"},
    {"lifecycle/onLoad.cpp",
     "Kestorin Agent requires at least Java 6 (failed to acquire JVM TI 1.1 environment)", 0,
     "LoadSequenceTest.GetEnvFailures"},
    {"lifecycle/vmInit.cpp",
     "Please make sure that '%s' is a copy of lib%skestorin.jar from the Kestorin ZIP "
     "distribution.",
     0, "VmInitTest.IncompatibleJarsStopTheJvm"},
    {"bootstrap/jarinfo.cpp", "Could not find path of loaded agent", 1,
     "FatalStops.CLibraryFailuresEndTheProcess"},
    {"bootstrap/jarinfo.cpp", "ERROR Locating kestorin.jar in %s", 0,
     "JarInfoTest.MissingJarIsFatalWithoutAdvice"},
    {"bootstrap/jarinfo.cpp", "Error opening .jar file %s", 1,
     "JarInfoTest.UnreadableJarsAreFatalWithAdvice"},
    {"bootstrap/bootcache_nix.cpp",
     "Couldn't write to %s. Please make sure that this location exists and is writable, or "
     "specify another location by changing the 'vorna.base' system property.",
     0, "BootstrapFolderTest.FatalWhenNoFolderIsUsable"},
    {"bootstrap/bootcache_nix.cpp",
     "Couldn't write to %s. Please make sure that this location exists and is writable, or "
     "specify another location by changing the 'VORNA_BASE' system environment variable.",
     0, "BootstrapFolderTest.FatalWhenNoFolderIsUsable"},
    // Two stops: no home folder at all, and a home folder that stopped being
    // writable between its two tests.
    {"bootstrap/bootcache_nix.cpp",
     "Error finding a suitable bootstrap folder! Please specify a folder that exists and is "
     "writable by setting the 'VORNA_BASE' system environment variable.",
     0, "BootstrapFolderTest.FatalWhenNoFolderIsUsable"},
    {"bootstrap/bootcache_nix.cpp",
     "Error finding a suitable bootstrap folder! Please specify a folder that exists and is "
     "writable by setting the 'VORNA_BASE' system environment variable.",
     0, "FatalStops.CLibraryFailuresEndTheProcess"},
    {"bootstrap/bootcache_nix.cpp",
     "Couldn't write to %s/.kestorin. Please make sure that this location exists and is "
     "writable, or specify another location by setting the 'VORNA_BASE' system environment "
     "variable.",
     0, "BootstrapFolderTest.FatalWhenNoFolderIsUsable"},
    {"transform/boot_cp_emu.cpp", "Error opening jar file %s", 1,
     "FatalStops.CLibraryFailuresEndTheProcess"},
};

bool testExists(const std::string& fullName) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); i++) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); j++) {
      if (fullName == std::string(suite.name()) + "." + suite.GetTestInfo(j)->name()) return true;
    }
  }
  return false;
}

TEST(FatalStops, TableCoversEveryFatalLineInTheSources) {
  Sites inSources;
  std::map<std::pair<std::string, std::string>, std::set<int>> adviceInSources;
  for (const Source& source : coreSources()) {
    for (const Call& call : callsOf(source, "LOG_FATAL")) {
      ASSERT_FALSE(call.arguments.empty()) << source.name;
      // LOG_FATAL("%s", kText) logs kText.
      std::string format = call.arguments[0];
      if (literalValue(format) == std::string("%s") && call.arguments.size() == 2) {
        format = call.arguments[1];
      }
      // The stop is the fatal_error_kill that follows in the same block.
      size_t kill = source.text.find("fatal_error_kill(", call.end);
      size_t block = source.text.find('}', call.end);
      int advice = kill != std::string::npos && kill < block
                       ? source.text[kill + strlen("fatal_error_kill(")] - '0'
                       : -1;
      for (const std::string& text : textsOf(source, format)) {
        inSources.insert({source.name, text});
        adviceInSources[{source.name, text}].insert(advice);
      }
    }
  }
  Sites inTable;
  for (const FatalLine& line : kFatalLines) {
    inTable.insert({line.source, line.format});
    EXPECT_TRUE(testExists(line.test)) << line.test << " covers \"" << line.format << "\"";
    EXPECT_EQ(adviceInSources[std::make_pair(std::string(line.source), std::string(line.format))],
              (std::set<int>{line.advice}))
        << line.source << " \"" << line.format
        << "\": advice flag of the fatal_error_kill after it";
  }
  EXPECT_GE(inSources.size(), 14u) << "the scan found too few FATAL lines to be working";
  EXPECT_EQ(missingFrom(inSources, inTable), "") << "FATAL lines without a row in kFatalLines";
  EXPECT_EQ(missingFrom(inTable, inSources), "") << "rows of kFatalLines gone from the sources";
}

TEST(FatalStops, OnlyTheKnownCallsEndTheProcess) {
  // end_process alone, which fatal_error_kill and the failed child JVM's
  // code go through.
  const Sites expected = {{"lifecycle/logging.cpp", "exit(status)"},
                          {"lifecycle/logging.cpp", "_exit(status)"}};
  Sites found;
  for (const Source& source : coreSources()) {
    for (const char* function : {"exit", "_exit", "_Exit", "quick_exit", "abort"}) {
      for (const Call& call : callsOf(source, function)) {
        std::string arguments;
        for (const std::string& argument : call.arguments) {
          arguments += (arguments.empty() ? "" : ", ") + argument;
        }
        found.insert({source.name, std::string(function) + "(" + arguments + ")"});
      }
    }
  }
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(testExists("FatalErrorKill.AdviceLineOnlyWithFlag"));
  EXPECT_TRUE(testExists("ChildJvm.FailureEndsTheJvmWithTheChildsCode"));
  EXPECT_TRUE(testExists("StopsWhileOtherThreadsRun.EndTheProcessWithoutTearingDownUnderThem"));
}

// The natives' error-to-exception tables: each row's error must be among the
// cases of the natives' table test for that method.
TEST(NativeExceptions, EveryTableRowHasATestCase) {
  const std::filesystem::path root = KESTORIN_SOURCE_DIR;
  std::ifstream in(root.parent_path() / "tests/unit/natives_test.cpp");
  std::stringstream testText;
  testText << in.rdbuf();
  const std::string tests = testText.str();
  std::vector<Source> sources = coreSources();
  auto natives = std::find_if(sources.begin(), sources.end(), [](const Source& source) {
    return source.name == "transform/MinimalInstrumentationNativeMethods.cpp";
  });
  ASSERT_NE(natives, sources.end());
  struct Table {
    const char* array;
    const char* test;
  };
  const Table tables[] = {
      {"kRetransformExceptions", "TEST(RetransformClasses, OutcomesExceptionsAndDebugLines)"},
      {"kRedefineExceptions", "TEST(RedefineClasses, OutcomesAndExceptions)"},
  };
  for (const Table& table : tables) {
    SCOPED_TRACE(table.array);
    size_t start = natives->text.find(std::string(table.array) + "[] = {");
    ASSERT_NE(start, std::string::npos);
    std::string rows = natives->text.substr(start, natives->text.find("};", start) - start);
    size_t testStart = tests.find(table.test);
    ASSERT_NE(testStart, std::string::npos) << table.test;
    std::string body = tests.substr(testStart, tests.find("\nTEST", testStart + 1) - testStart);
    int found = 0;
    const std::string prefix = "JVMTI_ERROR_";
    for (size_t at = rows.find(prefix); at != std::string::npos; at = rows.find(prefix, at + 1)) {
      size_t end = at;
      while (end < rows.size() && isIdentifierChar(rows[end])) end++;
      std::string error = rows.substr(at, end - at);
      found++;
      bool tested = false;
      for (size_t use = body.find(error); use != std::string::npos && !tested;
           use = body.find(error, use + 1)) {
        tested = !isIdentifierChar(body[use + error.size()]);
      }
      EXPECT_TRUE(tested) << error << " has no case in " << table.test;
      at = end;
    }
    EXPECT_GE(found, 2) << "the scan found too few rows to be working";
  }
}

}  // namespace
