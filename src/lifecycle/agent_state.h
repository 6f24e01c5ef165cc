#pragma once

// Everything the agent keeps for the life of the process, in one place:
// `agent`, which the load sequence, VM start, the hook and the natives
// share, and `processState`, the statics of the other modules. Each field of
// `processState` belongs to the module named beside it, which alone reads
// and writes it; tests put all of it back with resetAgentForTest (onLoad.h).
// Nothing here is ever freed while the agent runs: threads of the JVM may
// use it until the process ends.

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdio>

#include "lifecycle/compat.h"

struct JarInfo;     // bootstrap/jarinfo.h
struct CheckedJar;  // bootstrap/bootcache.cpp
struct Emulation;   // transform/boot_cp_emu.cpp

// Log levels: a lower number is more severe. Each call passes the label
// along with the level; the two are never derived from each other.
constexpr int kLevelFatal = 0;
constexpr int kLevelError = 1;
constexpr int kLevelDebug = 4;

// The native method prefix a Tamsel Java side wraps its natives with: set by
// the load sequence, and left alone when the Java side asks for it again.
constexpr const char kNativeMethodPrefix[] = "_qz$jni$";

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

struct ProcessState {
  // logging: the highest level that reaches standard error; the log file
  // (a stream, once opened, is never closed: see logging.cpp); the thread
  // running the load sequence, while it runs.
  std::atomic<int> stderrLevel;
  std::atomic<FILE*> logFile;
  std::atomic<bool> loadSequenceRunning;
  std::atomic<ThreadIdentity> loadSequenceThread;
  // onLoad: set by the first Agent_OnLoad; a later one only logs.
  bool started;
  // bootcache_nix: the bootstrap folder, chosen once (ends in "/"), and a
  // descriptor open on it (-1 until then) that files in it are opened by.
  char* bootstrapFolder;
  NativeHandle bootstrapFolderFd;
  // bootcache: the kept launcher options, computed once (null until then).
  char** keptOptions;
  int keptOptionCount;
  // bootcache: the jar of the last cache hit, open, until emulation takes it.
  std::atomic<CheckedJar*> checkedJar;
  // boot_cp_emu: the open bootstrap jar and its index; null while boot class
  // path emulation is off.
  std::atomic<Emulation*> emulation;
};

extern ProcessState processState;
