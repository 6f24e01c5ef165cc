#pragma once

#include <jvmti.h>

#include <cstddef>

// Facts about the companion jar, one record per process, never freed. Every
// field is NUL-terminated text: separate heap copies that belong to the
// record, except the shared empty text of an absent manifest value and the
// JVM's own options text.
struct JarInfo {
  char* jarPath;                // candidate folder + "/kestorin.jar"
  char* libraryPath;            // the agent library, as the loader names it
  char* bootstrapJarPath;       // set by getBootstrapJarPathFor, Tamsel jars only
  char* premainClass;           // manifest "Premain-Class"
  char* implementationVersion;  // manifest "Implementation-Version"
  char* implementation;         // manifest "Kestorin-Implementation"
  const char* options;          // the agent options text, the JVM's pointer, may be null
};

constexpr const char kJarFileName[] = "/kestorin.jar";
constexpr const char kManifestEntryName[] = "META-INF/MANIFEST.MF";
constexpr const char kPremainClassKey[] = "Premain-Class: ";
constexpr const char kImplementationKey[] = "Kestorin-Implementation: ";
constexpr const char kImplementationVersionKey[] = "Implementation-Version: ";
constexpr const char kTamselImplementation[] = "Tamsel";

// Finds and reads the companion jar for the library at its own path and
// returns a new record, bootstrapJarPath still null; never returns without
// one (every failure is fatal). The JVMTI environment is not used: the load
// sequence hands every step of its own the same arguments.
JarInfo* getJarInfo(jvmtiEnv* jvmti, const char* options);

// getJarInfo for a given library path; the testable body of getJarInfo.
JarInfo* getJarInfoFor(const char* libraryPath, const char* options);

// 1 when the record's implementation is exactly "Tamsel", else 0.
int isTamsel(const JarInfo* info);

// The companion jar for a library at `libraryPath`: beside it, else one
// folder up. New heap text, or null when neither candidate exists.
char* findCompanionJar(const char* libraryPath);

// Value of the first occurrence of `key` in the manifest `text` of `size`
// bytes (a NUL byte also ends it), up to the next CR or LF; a new heap text,
// or the shared empty text when the key is absent (never to be freed).
char* getManifestEntry(const char* text, size_t size, const char* key);

// The shared empty text that stands for an absent manifest value.
char* emptyManifestValue();
