// Every way the agent ends the process, provoked through the fakes.
//
// The rule: each fatal site, a place in src/ that ends the process with its
// message, has one row in the tables of this file, and this is the only
// file that death-tests it. A site the agent's own code reaches on distinct
// paths (a checked JVMTI call made at several points, the four ways a Java
// side can be incompatible) has a row per path. Every row checks the whole
// of standard error, the advice line or its absence included, and the exit
// status, and what the stop must leave behind where that matters (a failed
// child's bootstrap jar is gone). What leads up to a stop (which folders
// are tried, which archives the zip reader refuses) is tested beside its
// module without ending the process.

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/bootcache.h"
#include "bootstrap/bootcache_nix.h"
#include "bootstrap/exec.h"
#include "bootstrap/jarinfo.h"
#include "fake/fake_jni.h"
#include "fake/fake_jvmti.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/build_id.h"
#include "lifecycle/compat.h"
#include "lifecycle/files.h"
#include "lifecycle/logging.h"
#include "lifecycle/onLoad.h"
#include "lifecycle/vmInit.h"
#include "support/companion_jars.h"
#include "support/libc_faults.h"
#include "support/regex.h"
#include "support/test_support.h"
#include "transform/MinimalInstrumentationNativeMethods.h"
#include "transform/boot_cp_emu.h"
#include "transform/classFileLoadHook.h"

namespace {

// The empty line and the advice line that follow a FATAL line with advice.
const std::string kAdvice = std::string("\n") + kAdviceLine;

// One stop with exit status 3: what provokes it (in the death test's child)
// and all that it writes on standard error.
struct Stop {
  const char* what;
  std::function<void()> provoke;
  std::string expectedStderr;
};

void expectStops(const std::vector<Stop>& stops) {
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.what);
    EXPECT_EXIT(stop.provoke(), testing::ExitedWithCode(kFatalExitStatus),
                "^" + literal(stop.expectedStderr) + "$");
  }
}

std::string fatal(const std::string& message) {
  return "Kestorin-JVMTI [FATAL] " + message + "\n";
}

std::string debug(const std::string& message) {
  return "Kestorin-JVMTI [DEBUG] " + message + "\n";
}

// ---- worlds the provoking calls run in

char jarPath[] = "/opt/tool/kestorin.jar";
char bootJarPath[] = "/opt/tool/boot.jar";
char emptyText[] = "";
char tamselName[] = "Tamsel";
JarInfo tamselJar = {jarPath, jarPath, bootJarPath, emptyText, emptyText, tamselName, nullptr};

JarInfo* findTamselJar(jvmtiEnv*, const char*) {
  return &tamselJar;
}

// A bootstrap jar that passes the agent's checks, for worlds that get past
// the boot class path patch.
const char* checkedBootJar() {
  static TempDir dir;
  static const std::string path = [] {
    std::string jar = dir / "kestorin-bootstrap-k.jar";
    writeZip(jar, {{"a/B.class", "class bytes"}});
    return jar;
  }();
  return path.c_str();
}

using ArrangeLoad = std::function<void(FakeJavaVM& vm, FakeJvmti& main, FakeJvmti& retransform)>;

// The load sequence from scratch, its bootstrap folder `folder`, on a JVM
// that publishes the boot class path, so a Tamsel jar patches the property
// rather than turn on emulation.
void load(const std::string& folder, bool tamsel, const ArrangeLoad& arrange) {
  resetAgentForTest();
  FakeJavaVM vm;
  FakeJvmti main;
  FakeJvmti retransform;
  main.setProperty("vorna.bootcache.dir", folder);
  main.setProperty("sun.boot.class.path", "/rt.jar");
  tamselJar.bootstrapJarPath = const_cast<char*>(checkedBootJar());
  arrange(vm, main, retransform);
  agentOnLoad(vm.vm(), nullptr,
              {tamsel ? &findTamselJar : &findPlainJar, &bootstrapJarComesWithTheRecord});
}

ArrangeLoad bothEnvironments(
    const std::function<void(FakeJvmti& main, FakeJvmti& retransform)>& arrange) {
  return [arrange](FakeJavaVM& vm, FakeJvmti& main, FakeJvmti& retransform) {
    vm.addEnv(&main);
    vm.addEnv(&retransform);
    arrange(main, retransform);
  };
}

void failCall(FakeJvmti& jvmti, const char* function, int call) {
  if (call == 0) {
    jvmti.failWith(function, JVMTI_ERROR_INTERNAL);
  } else {
    jvmti.failCall(function, call, JVMTI_ERROR_INTERNAL);
  }
}

ArrangeLoad onMain(const char* function, int call = 0) {
  return bothEnvironments([=](FakeJvmti& main, FakeJvmti&) { failCall(main, function, call); });
}

ArrangeLoad onRetransform(const char* function, int call = 0) {
  return bothEnvironments(
      [=](FakeJvmti&, FakeJvmti& retransform) { failCall(retransform, function, call); });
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

std::string errorName(jvmtiError error) {
  FakeJvmti names;
  char* name = nullptr;
  names.env()->GetErrorName(error, &name);
  std::string text = name == nullptr ? "Unknown" : name;
  names.env()->Deallocate(reinterpret_cast<unsigned char*>(name));
  return text;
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

std::vector<WhatCase> whatCases(const std::string& folder) {
  return {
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
       JVMTI_ERROR_INTERNAL, [folder] { load(folder, false, onMain("AddCapabilities")); }},
      {"lifecycle/onLoad.cpp", "Adding kestorin.jar to boot class path",
       "AddToBootstrapClassLoaderSearch", JVMTI_ERROR_INTERNAL,
       [folder] { load(folder, false, onMain("AddToBootstrapClassLoaderSearch")); }},
      {"lifecycle/onLoad.cpp", "set event callbacks", "main SetEventCallbacks",
       JVMTI_ERROR_INTERNAL, [folder] { load(folder, false, onMain("SetEventCallbacks")); }},
      {"lifecycle/onLoad.cpp", "set event notify", "main SetEventNotificationMode (VMInit)",
       JVMTI_ERROR_INTERNAL,
       [folder] { load(folder, false, onMain("SetEventNotificationMode", 1)); }},
      {"lifecycle/onLoad.cpp", "set event notify",
       "main SetEventNotificationMode (ClassFileLoadHook)", JVMTI_ERROR_INTERNAL,
       [folder] { load(folder, false, onMain("SetEventNotificationMode", 2)); }},
      {"lifecycle/onLoad.cpp", "Set required JVMTI Capabilities", "retransform AddCapabilities",
       JVMTI_ERROR_INTERNAL, [folder] { load(folder, false, onRetransform("AddCapabilities")); }},
      {"lifecycle/onLoad.cpp", "set event callbacks", "retransform SetEventCallbacks",
       JVMTI_ERROR_INTERNAL, [folder] { load(folder, false, onRetransform("SetEventCallbacks")); }},
      {"lifecycle/onLoad.cpp", "set event notify", "retransform SetEventNotificationMode",
       JVMTI_ERROR_INTERNAL,
       [folder] { load(folder, false, onRetransform("SetEventNotificationMode")); }},
      {"lifecycle/onLoad.cpp", "Failed setting native prefix!",
       "SetNativeMethodPrefix for a Tamsel jar", JVMTI_ERROR_MUST_POSSESS_CAPABILITY,
       [folder] {
         load(folder, true, bothEnvironments([](FakeJvmti& main, FakeJvmti&) {
                main.failWith("SetNativeMethodPrefix", JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
              }));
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
         putBootstrapJarFirst(jvmti.env(), checkedBootJar());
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
}

TEST(JvmtiFailures, EveryCheckedCallEndsTheProcessWithItsText) {
  TempDir dir;
  for (const WhatCase& c : whatCases(dir / "bootcache")) {
    SCOPED_TRACE(std::string(c.source) + ": " + c.call);
    std::string line =
        "Kestorin-JVMTI [FATAL] ERROR: JVMTI: " + std::to_string(static_cast<int>(c.error)) + "(" +
        errorName(c.error) + "): " + c.what;
    // The format's own "\n" leaves an empty line before the advice's.
    line += "\n\n";
    line += kAdvice;
    std::string pattern = "^";
    pattern += literal(line);
    pattern += "$";
    EXPECT_EXIT(c.provoke(), testing::ExitedWithCode(kFatalExitStatus), pattern);
  }
}

// The line of a failed check names the error as the VM does, "Unknown" when
// the VM has no name for it, and the call, if the caller named one.
TEST(JvmtiFailures, LineNamesTheErrorOrSaysUnknown) {
  FakeJvmti jvmti;
  expectStops({
      {"an error without a text for the call",
       [&] { check_jvmti_error(jvmti.env(), JVMTI_ERROR_WRONG_PHASE, nullptr); },
       fatal("ERROR: JVMTI: 112(JVMTI_ERROR_WRONG_PHASE): \n") + kAdvice},
      {"an error the VM has no name for",
       [&] { check_jvmti_error(jvmti.env(), JVMTI_ERROR_INVALID_MONITOR, "odd"); },
       fatal("ERROR: JVMTI: 50(Unknown): odd\n") + kAdvice},
  });
}

// ---- the other stops, by module

TEST(FatalStops, LoadSequenceWithoutItsJvmtiEnvironments) {
  TempDir dir;
  const std::string folder = dir / "bootcache";
  auto getEnvAnswers = [folder](bool firstSucceeds, jint result) {
    return [=] {
      load(folder, false, [=](FakeJavaVM& vm, FakeJvmti& main, FakeJvmti&) {
        if (firstSucceeds) vm.addEnv(&main);
        vm.addResult(result);
      });
    };
  };
  const std::string unableToCreate = "ERROR: Unable to create jvmtiEnv, GetEnv failed, error=";
  expectStops({
      // The first line's format ends in "\n" of its own, the second's not.
      {"first GetEnv fails", getEnvAnswers(false, JNI_ERR),
       fatal(unableToCreate + "-1\n") + kAdvice},
      {"first GetEnv answers JNI_EVERSION, like any other failure",
       getEnvAnswers(false, JNI_EVERSION), fatal(unableToCreate + "-3\n") + kAdvice},
      {"second GetEnv answers JNI_EVERSION", getEnvAnswers(true, JNI_EVERSION),
       fatal("Kestorin Agent requires at least Java 6 (failed to acquire JVM TI 1.1 "
             "environment)")},
      {"second GetEnv fails otherwise", getEnvAnswers(true, JNI_EDETACHED),
       fatal(unableToCreate + "-2") + kAdvice},
  });
}

TEST(FatalStops, CompanionJarThatCannotBeUsed) {
  TempDir dir;
  const std::string alone = dir / "alone/lib/libkestorin64.so";
  const std::string library = dir / "lib/libkestorin64.so";
  const std::string jar = dir / "lib/kestorin.jar";
  makeDirs(dir / "lib");
  // Whatever the zip reader refuses ends the load the same way (the
  // refusals themselves: zipfile_test.cpp).
  writeFile(jar, "just text, no archive");
  expectStops({
      {"no kestorin.jar beside or above the library",
       [alone] { getJarInfoFor(alone.c_str(), nullptr); },
       fatal("ERROR Locating kestorin.jar in " + alone)},
      {"kestorin.jar is no zip archive", [library] { getJarInfoFor(library.c_str(), nullptr); },
       fatal("Error opening .jar file " + jar) + kAdvice},
  });
  if (skipsOnWindows("dladdr failing",
                     "the Windows twin asks GetModuleHandleExW, a Win32 call "
                     "that --wrap cannot fail")) {
    return;
  }
  expectStops({
      {"dladdr finds no object holding Agent_OnLoad",
       [] {
         failDladdr(false);
         getJarInfo(nullptr, nullptr);
       },
       fatal("Could not find path of loaded agent") + kAdvice},
      {"dladdr answers without a file name",
       [] {
         failDladdr(true);
         getJarInfo(nullptr, nullptr);
       },
       fatal("Could not find path of loaded agent") + kAdvice},
  });
}

// The folder is chosen from the real process environment and user database
// here, with the C library failing where only that reaches a stop. The
// messages name the folders with the platform's separator, and a home as
// resolved (on Windows its final path, every "/" a "\\").
TEST(FatalStops, NoUsableBootstrapFolder) {
  const std::string sep(1, kPathSeparators[0]);
  auto resolvedHome = [&sep](std::string path) {
    std::replace(path.begin(), path.end(), '/', sep[0]);
    return path;
  };
  const std::string baseSuffix = sep + "bootcache";
  const std::string homeSuffix = sep + ".kestorin" + sep + "bootcache";
  TempDir dir;
  // A path that can never be created: its parent is a regular file.
  writeFile(dir / "file", "x");
  const std::string impossible = dir / "file/sub";
  const std::string home = dir / "home";
  makeDirs(home);
  const std::string blockedHome = dir / "blocked";
  makeDirs(blockedHome);
  writeFile(blockedHome + "/.kestorin", "a file in the way");
  const std::string blockedFolder = resolvedHome(blockedHome) + homeSuffix;
  auto choose = [](const std::function<void(FakeJvmti & jvmti)>& arrange) {
    return [arrange] {
      FakeJvmti jvmti;
      unsetEnvironment("VORNA_BASE");
      unsetEnvironment("HOME");
      arrange(jvmti);
      log_stderr(kLevelDebug);
      Fd descriptor;
      chooseBootstrapFolder(jvmti.env(), processFolderSources(), &descriptor);
    };
  };
  const std::string locationAdvice =
      ". Please make sure that this location exists and is writable, or specify another location ";
  const std::string noFolder = fatal(
      "Error finding a suitable bootstrap folder! Please specify a folder that exists and is "
      "writable by setting the 'VORNA_BASE' system environment variable.");
  const std::string notUsing = "Kestorin-JVMTI [ERROR] Not using bootstrap folder ";
  // Paths that leave no room below PATH_MAX (MAX_PATH on Windows, the same
  // 260 in mingw) for the longest name kept in the folder: a base whose
  // bootcache is one byte too long, and an existing home whose
  // .kestorin/bootcache is.
  const size_t longest = PATH_MAX - 2 - kLongestEntryName;
  const std::string longBase = pathOfLength(dir / "longbase", longest + 1 - baseSuffix.size());
  const std::string longHome = pathOfLength(dir / "longhome", longest + 1 - homeSuffix.size());
  makeDirs(longHome);
  const std::string tooLong = ": its path is too long for the files kept in it (" +
                              std::to_string(longest + 1) + " bytes, at most " +
                              std::to_string(longest) + ")\n";
  std::vector<Stop> stops = {
      {"vorna.base's bootcache with no room for its files",
       choose([&](FakeJvmti& jvmti) { jvmti.setProperty("vorna.base", longBase); }),
       notUsing + longBase + baseSuffix + tooLong +
           fatal("Couldn't write to " + longBase + baseSuffix + locationAdvice +
                 "by changing the 'vorna.base' system property.")},
      {"<home>/.kestorin/bootcache with no room for its files",
       choose([&](FakeJvmti&) { setEnvironment("HOME", longHome); }),
       notUsing + resolvedHome(longHome) + homeSuffix + tooLong +
           debug(resolvedHome(longHome) + homeSuffix + " wasn't writable... a dir: 0") +
           fatal("Couldn't write to " + resolvedHome(longHome) + sep + ".kestorin" +
                 locationAdvice + "by setting the 'VORNA_BASE' system environment variable.")},
      {"vorna.base not writable, which VORNA_BASE does not rescue", choose([&](FakeJvmti& jvmti) {
         jvmti.setProperty("vorna.base", impossible);
         setEnvironment("VORNA_BASE", dir / "ok");
       }),
       fatal("Couldn't write to " + impossible + baseSuffix + locationAdvice +
             "by changing the 'vorna.base' system property.")},
      {"VORNA_BASE not writable, which HOME does not rescue", choose([&](FakeJvmti&) {
         setEnvironment("VORNA_BASE", impossible);
         setEnvironment("HOME", home);
       }),
       fatal("Couldn't write to " + impossible + baseSuffix + locationAdvice +
             "by changing the 'VORNA_BASE' system environment variable.")},
      {"<home>/.kestorin/bootcache cannot be made",
       choose([&](FakeJvmti&) { setEnvironment("HOME", blockedHome); }),
       debug(blockedFolder + " is not a dir, trying to make it!") +
           debug(blockedFolder + " wasn't writable... a dir: 0") +
           fatal("Couldn't write to " + resolvedHome(blockedHome) + sep + ".kestorin" +
                 locationAdvice + "by setting the 'VORNA_BASE' system environment variable.")},
  };
  // Folders others could write: refused with an ERROR line of their own,
  // then the stop of the setting that named them. Windows' form is an ACL,
  // which Wine neither keeps nor enforces (its decisions are tested over
  // descriptors, folder_security_win_test.cpp).
  if (!skipsOnWindows("bootstrap folders writable by group or others", "no POSIX mode")) {
    const std::string openBase = dir / "open";
    makeDirs(openBase + "/bootcache");
    setMode(openBase + "/bootcache", 0777);
    const std::string groupHome = dir / "grouphome";
    makeDirs(groupHome + "/.kestorin/bootcache");
    setMode(groupHome + "/.kestorin/bootcache", 0775);
    stops.push_back(
        {"vorna.base's bootcache writable by others",
         choose([&, openBase](FakeJvmti& jvmti) { jvmti.setProperty("vorna.base", openBase); }),
         notUsing + openBase + "/bootcache: writable by group or others (mode 0777)\n" +
             fatal("Couldn't write to " + openBase + "/bootcache" + locationAdvice +
                   "by changing the 'vorna.base' system property.")});
    stops.push_back({"<home>/.kestorin/bootcache writable by its group",
                     choose([groupHome](FakeJvmti&) { setEnvironment("HOME", groupHome); }),
                     notUsing + groupHome +
                         "/.kestorin/bootcache: writable by group or others (mode 0775)\n" +
                         debug(groupHome + "/.kestorin/bootcache wasn't writable... a dir: 1") +
                         fatal("Couldn't write to " + groupHome + "/.kestorin" + locationAdvice +
                               "by setting the 'VORNA_BASE' system environment variable.")});
  }
  if (!cannotGiveFilesAway("a folder of another user")) {
    const std::string theirBase = dir / "theirs";
    makeDirs(theirBase + "/bootcache");
    giveAway(theirBase + "/bootcache");
    stops.push_back({"VORNA_BASE's bootcache owned by another user",
                     choose([theirBase](FakeJvmti&) { setEnvironment("VORNA_BASE", theirBase); }),
                     notUsing + theirBase + "/bootcache: owned by uid " +
                         std::to_string(kOtherUser) + ", not uid " +
                         std::to_string(ownerOf(dir.path())) + "\n" +
                         fatal("Couldn't write to " + theirBase + "/bootcache" + locationAdvice +
                               "by changing the 'VORNA_BASE' system environment variable.")});
  }
  // A failing user database and access(): the Windows twin reads the
  // profile from the registry and tests a folder by opening it, Win32
  // calls that --wrap cannot fail.
  if (!skipsOnWindows("a failing user database and access", "no C library call to fail")) {
    stops.push_back({"no HOME and no user database entry",
                     choose([](FakeJvmti&) { failGetpwuid(); }),
                     debug("Error finding user home, got NULL!") + noFolder});
    stops.push_back({"the home folder stops being writable between its two tests",
                     choose([&](FakeJvmti&) {
                       setEnvironment("HOME", home);
                       failAccessAfter(home, 1);
                     }),
                     debug("Found user home (" + home + ") isn't writable!") + noFolder});
  }
  expectStops(stops);
}

// What the Java side lacks; handOffToJavaSide runs on a JVM that has all
// else.
struct JavaSide {
  bool hasClass = true;
  bool missingInterface = false;  // the class needs one that is missing
  bool hasConstructor = true;
  bool constructorThrows = false;
  bool hasPremain = true;
};

void handOffTo(const JavaSide& side) {
  FakeJvmti jvmti;
  FakeJni jni;
  if (side.missingInterface) {
    jni.needsMissingClass(kInstrumentationClass, "java/lang/instrument/Instrumentation");
  }
  if (side.hasClass) {
    jclass klass = jni.defineClass(kInstrumentationClass);
    if (side.hasConstructor) {
      jni.defineMethod(klass, kConstructorName, kConstructorSignature,
                       [side](FakeJni& java, jobject, const std::vector<jobject>&) -> jobject {
                         if (side.constructorThrows) {
                           java.throwNew("java/lang/RuntimeException", "constructor failed");
                         }
                         return nullptr;
                       });
    }
    if (side.hasPremain) {
      jni.defineMethod(klass, kPremainMethodName, kPremainMethodSignature, nullptr);
    }
  }
  AgentState state{};
  log_stderr(kLevelDebug);
  handOffToJavaSide(jvmti.env(), jni.env(), plainJar, state);
}

TEST(FatalStops, IncompatibleJavaSide) {
  const std::string incompatible =
      "Kestorin-JVMTI [ERROR] You're using an incompatible 'kestorin.jar' with the Kestorin 6 "
      "Agent.\n" +
      fatal(std::string("Please make sure that '") + jarPath +
            "' is a copy of lib/kestorin.jar from the Kestorin ZIP distribution.");
  const std::string start = debug("callback_VMInit");
  expectStops({
      // The DEBUG line names the exception that made the step fail.
      {"no MinimalInstrumentation class", [] { handOffTo({.hasClass = false}); },
       start +
           debug("com.tovalinex.reload.jvmti.MinimalInstrumentation not found "
                 "(java.lang.NoClassDefFoundError: com/tovalinex/reload/jvmti/"
                 "MinimalInstrumentation)") +
           incompatible},
      // A class the JVM cannot resolve a superinterface of (with
      // --limit-modules java.base, say): the jar is not the cause.
      {"the class needs java.lang.instrument, which is missing",
       [] { handOffTo({.missingInterface = true}); },
       start +
           debug("com.tovalinex.reload.jvmti.MinimalInstrumentation not found "
                 "(java.lang.NoClassDefFoundError: java/lang/instrument/Instrumentation)") +
           incompatible},
      {"no constructor", [] { handOffTo({.hasConstructor = false}); },
       start +
           debug("MinimalInstrumentation constructor not found "
                 "(java.lang.NoSuchMethodError: <init>)") +
           incompatible},
      // The exception is printed first.
      {"the constructor throws", [] { handOffTo({.constructorThrows = true}); },
       start + "Exception in fake JVM: java/lang/RuntimeException: constructor failed\n" +
           debug("Instantiating MinimalInstrumentation failed "
                 "(java.lang.RuntimeException: constructor failed)") +
           incompatible},
      {"no premain method", [] { handOffTo({.hasPremain = false}); },
       start + "Exception in fake JVM: java/lang/NoSuchMethodError: loadClassAndCallPremain\n" +
           debug("MinimalInstrumentation.loadClassAndCallPremain not found "
                 "(java.lang.NoSuchMethodError: loadClassAndCallPremain)") +
           incompatible},
  });
}

// The bootstrap jar for emulation is opened at load, on a JVM that does not
// publish the boot class path.
TEST(FatalStops, EmulatedBootstrapJarThatCannotBeOpened) {
  TempDir dir;
  const std::string jar = dir / "kestorin-bootstrap-k.jar";
  writeFile(jar, "not a zip archive");
  auto emulate = [](const std::string& path) {
    return [path] {
      FakeJvmti jvmti;
      putBootstrapJarFirst(jvmti.env(), path.c_str());
    };
  };
  std::vector<Stop> stops = {
      {"the bootstrap jar is no zip archive", emulate(jar),
       fatal("Error opening jar file " + jar) + kAdvice},
  };
  // Opened by itself, not through a link: a link to a good jar is refused.
  if (!cannotMakeSymlinks("the bootstrap jar is a symbolic link to a jar")) {
    const std::string link = dir / "kestorin-bootstrap-l.jar";
    writeZip(dir / "good.jar", {{"a/B.class", "class bytes"}});
    makeSymlink(dir / "good.jar", link);
    stops.push_back({"the bootstrap jar is a symbolic link to a jar", emulate(link),
                     fatal("Error opening jar file " + link) + kAdvice});
  }
  // Others may write it: whatever it holds now, they chose.
  if (!skipsOnWindows("the bootstrap jar is writable by group or others", "no POSIX mode")) {
    const std::string open = dir / "kestorin-bootstrap-o.jar";
    writeZip(open, {{"a/B.class", "class bytes"}});
    setMode(open, 0666);
    stops.push_back({"the bootstrap jar is writable by group or others", emulate(open),
                     "Kestorin-JVMTI [ERROR] Not using bootstrap jar " + open +
                         ": writable by group or others (mode 0666)\n" +
                         fatal("Error opening jar file " + open) + kAdvice});
  }
  expectStops(stops);
}

// A JVM before 9 opens the bootstrap jar itself, by the path the boot class
// path names, after the agent's load: the path must lead to the jar checked
// in the checked folder, else the property is not patched at all. Here the
// folder was renamed away and another put in its place, with a jar of its
// own at the jar's name.
TEST(FatalStops, BootClassPathPatchOfAJarThePathNoLongerLeadsTo) {
  if (runsOnWindows()) {
    GTEST_SKIP() << "the agent holds the bootstrap folder open without FILE_SHARE_DELETE: "
                    "it cannot be renamed away and another put in its place";
  }
  TempDir dir;
  const std::string chosen = dir / "chosen";
  const std::string jar = chosen + "/kestorin-bootstrap-k.jar";
  expectStops({
      {"the bootstrap folder swapped for another",
       [&] {
         resetAgentForTest();
         FakeJvmti jvmti;
         jvmti.setProperty("vorna.bootcache.dir", chosen);
         jvmti.setProperty("sun.boot.class.path", "/rt.jar");
         getBootstrapFolder(jvmti.env());
         writeZip(jar, {{"a/B.class", "class bytes"}});
         rename(chosen.c_str(), (dir / "moved").c_str());
         makeDirs(chosen);
         writeZip(jar, {{"a/B.class", "evil bytes"}});
         putBootstrapJarFirst(jvmti.env(), jar.c_str());
       },
       fatal("Error opening jar file " + jar) + kAdvice},
  });
}

TEST(FatalStops, OutOfMemory) {
  expectStops({
      {"the C allocator has no memory for a text",
       [] {
         failNextMalloc();
         kvqa_concat("/home/u/", "kestorin.boot.log");
       },
       fatal("Out of memory (26 bytes)") + kAdvice},
  });
}

// ---- a failed child JVM ends this JVM with the child's code, and leaves no
// bootstrap jar behind

TEST(FatalStops, FailedChildJvm) {
  TempDir dir;
  const std::string launcher = dir / "jdk" + kJavaLauncherSuffix;
  makeDirs(dir / "jdk/bin");
  const std::string folder = dir / "cache/";
  makeDirs(folder);
  FakeJvmti jvmti;
  jvmti.setProperty("java.home", dir / "jdk");
  PropertySnapshot properties;
  properties.read(jvmti.env());
  char key[kMD5TextSize];
  computeCacheKey(tamselJar.implementationVersion, kestorin_build_id, properties, 0, nullptr, key);
  const std::string jar = folder + "kestorin-bootstrap-" + key + ".jar";
  // The launcher writes part of the jar it was asked for, as a generator
  // that fails halfway would, then does what the row says.
  auto script = [&](const std::string& then) {
    writeFile(launcher,
              "#!/bin/sh\n"
              "for a; do case \"$a\" in -Dvorna.tamsel.bootstrap_path=*) "
              "printf 'PK partial' > \"${a#-Dvorna.tamsel.bootstrap_path=}\";; esac; done\n" +
                  then + "\n");
    setMode(launcher, 0755);
  };
  // Under qemu-user the spawn is a plain fork: a launcher that cannot be
  // executed shows only as the child's exit status 127, with no line of
  // ours before it.
  const bool reported = spawnReportsUnexecutablePrograms();
  auto notStarted = [reported](int code) { return reported ? code : 127; };
  // The line of a launcher that could not be started, as a pattern: the C
  // library's text for its errno, or Windows' own text with its error
  // number, `windowsError` or any (for a folder Windows answers
  // ERROR_ACCESS_DENIED, Wine ERROR_INVALID_HANDLE).
  const bool windows = runsOnWindows();
  auto cannotStart = [&](const char* posixReason, const char* windowsError) {
    if (!reported) return std::string();
    return literal("Kestorin-JVMTI [ERROR] Unable to start " + launcher + ": ") +
           (windows ? ".* \\(error " + std::string(windowsError) + "\\)" : literal(posixReason)) +
           "\n";
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool shellScript;        // the launcher is a POSIX shell script
    bool ignoreChildSignal;  // as a JVM started with SIGCHLD ignored has it
    int exitCode;
    std::string before;  // standard error before the exit code line, a pattern
  };
  const Case cases[] = {
      {"exit status 2", [&] { script("exit 2"); }, true, false, 2, ""},
      {"exit status 255", [&] { script("exit 255"); }, true, false, 255, ""},
      // Ended by a signal: the raw wait status, which for SIGTERM is 15.
      {"ended by SIGTERM", [&] { script("kill -TERM $$"); }, true, false, SIGTERM, ""},
      // An inherited SIGCHLD ignored: the child's status is still had.
      {"exit status 2 with SIGCHLD ignored", [&] { script("exit 2"); }, true, true, 2, ""},
      // A launcher that cannot be executed: the codes a shell gives. A jar
      // an earlier run left behind goes too.
      {"launcher missing", [&] { writeFile(jar, "PK partial"); }, false, false, notStarted(127),
       cannotStart("No such file or directory", "2")},
      // A file of text, no script (Wine would run one as a Unix program): no
      // mode lets it run, and Windows takes it for no program.
      {"launcher not executable",
       [&] {
         writeFile(launcher, "no program\n");
         if (!windows) setMode(launcher, 0644);
         writeFile(jar, "PK partial");
       },
       false, false, notStarted(126), cannotStart("Permission denied", "193")},
      {"launcher a folder",
       [&] {
         makeDirs(launcher);
         writeFile(jar, "PK partial");
       },
       false, false, notStarted(126), cannotStart("Permission denied", "\\d+")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.shellScript && skipsOnWindows(c.what, "a POSIX shell script is no program to Windows")) {
      continue;
    }
    std::filesystem::remove_all(launcher);
    c.arrange();
    EXPECT_EXIT(
        {
          if (c.ignoreChildSignal) ignoreChildSignal();
          JarInfo info = tamselJar;
          Fd descriptor = openFolderByPath(folder);
          getBootstrapJarPathIn(jvmti.env(), &info, folder.c_str(), descriptor.get(), 0, nullptr);
        },
        testing::ExitedWithCode(c.exitCode),
        "^" + c.before +
            literal("Kestorin-JVMTI [ERROR] Process finished with exit code " +
                    std::to_string(c.exitCode) + "\n") +
            "$");
    EXPECT_FALSE(std::filesystem::exists(jar)) << "no jar may be left";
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
  const std::string jvmtiLine = "Kestorin-JVMTI [FATAL] ERROR: JVMTI: " +
                                std::to_string(static_cast<int>(JVMTI_ERROR_INTERNAL)) + "(" +
                                errorName(JVMTI_ERROR_INTERNAL) + "): ";
  // The FATAL format's own "\n" leaves an empty line before the advice's.
  const std::string advice = "\n\n\n" + literal(kAdviceLine);
  const FailingCommand failing = failingCommand();
  const std::string childLine =
      "Kestorin-JVMTI [ERROR] Process finished with exit code " + std::to_string(failing.exitCode);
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
       true, 3, "^" + literal(jvmtiLine + "GetThreadLocalStorage") + advice + "$",
       jvmtiLine + "GetThreadLocalStorage"},
      {"a JVMTI failure in a native",
       [] {
         FakeJvmti jvmti;
         FakeJni jni;
         jvmti.failWith("GetLoadedClasses", JVMTI_ERROR_INTERNAL);
         getAllLoadedClasses(jvmti.env(), jni.env());
       },
       true, 3, "^" + literal(jvmtiLine + "GetLoadedClasses") + advice + "$",
       jvmtiLine + "GetLoadedClasses"},
      {"a failed child JVM",
       [] {
         const FailingCommand command = failingCommand();
         std::vector<const char*> argv;
         for (const std::string& argument : command.arguments) argv.push_back(argument.c_str());
         exitOnFailure(
             runAndReadStdOut(static_cast<int>(argv.size()), argv.data(), kExecOutputBufferSize));
       },
       true, failing.exitCode, "^" + literal(childLine + "\n") + "$", childLine},
      {"a JVMTI failure in the load sequence",
       [&dir] { load(dir / "bootcache", false, onMain("AddCapabilities")); }, false, 3,
       "^" + literal(jvmtiLine + "Set required JVMTI Capabilities") + advice +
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
            startLoggingTo(logPath);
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
