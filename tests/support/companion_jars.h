#pragma once

#include <jvmti.h>

#include "bootstrap/jarinfo.h"

// The companion jar record of a plain (not Tamsel) jar at
// kPlainCompanionJarPath, and the load sequence steps that hand over a
// record made beforehand, for unit tests that run the load sequence without
// a jar on disk.
inline char kPlainCompanionJarPath[] = "/opt/tool/kestorin.jar";
inline char kNoManifestValue[] = "";
inline JarInfo plainJar = {
    kPlainCompanionJarPath, kPlainCompanionJarPath, nullptr, kNoManifestValue,
    kNoManifestValue,       kNoManifestValue,       nullptr};

inline JarInfo* findPlainJar(jvmtiEnv*, const char*) {
  return &plainJar;
}

// The records these tests hand the load sequence name their bootstrap jar
// already.
inline void bootstrapJarComesWithTheRecord(jvmtiEnv*, JarInfo*) {}
