/*
 * Locates the jar that accompanies the agent library and gathers its path, three manifest values
 * and the options text into one JarInfo record. getJarInfo supplies the library's own path to
 * getJarInfoFor, which finds the jar, fills the record with defaults, then opens the jar and lets
 * readManifest overwrite them. Absent values share one static empty text, so a manifest field may
 * point to heap or static storage and cannot be freed blindly.
 */
#include "bootstrap/jarinfo.h"

#include <cstdlib>
#include <cstring>

#include "bootstrap/fileutils_nix.h"
#include "bootstrap/zipfile.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

char emptyText[1] = {'\0'};

// Reads the three manifest keys into `info`; fields stay the empty text when
// the manifest is absent or unreadable, and an unreadable one is logged.
void readManifest(const ZipReader& jar, JarInfo* info) {
  ZipEntry manifest;
  HeapPtr<char> record;
  ZipLookup lookup = jar.locate(kManifestEntryName, &manifest, &record);
  if (lookup == ZipLookup::kAbsent) return;
  unsigned char* data = nullptr;
  size_t size = 0;
  // The order matters: an unreadable lookup short-circuits, so extract runs only on an entry that
  // locate really filled in.
  if (lookup == ZipLookup::kUnreadable || !jar.extract(manifest, &data, &size)) {
    LOG_ERROR("Unable to read %s from %s", kManifestEntryName, info->jarPath);
    return;
  }
  // Frees the manifest bytes on return; the fields stay valid because getManifestEntry copies each
  // value out.
  HeapPtr<unsigned char> owner(data);
  const char* text = reinterpret_cast<const char*>(data);
  info->premainClass = getManifestEntry(text, size, kPremainClassKey);
  info->implementation = getManifestEntry(text, size, kImplementationKey);
  info->implementationVersion = getManifestEntry(text, size, kImplementationVersionKey);
}

// Builds `folder` + "/kestorin.jar", logging the candidate.
char* candidateIn(const char* folder) {
  char* candidate = kvqa_concat(folder, kJarFileName);
  LOG_DEBUG("Searching for kestorin.jar in %s", candidate);
  return candidate;
}

}  // namespace

char* emptyManifestValue() {
  return emptyText;
}

char* getManifestEntry(const char* text, size_t size, const char* key) {
  if (text == nullptr) return emptyText;
  // A NUL inside the manifest ends the text as well as its size does.
  const void* nul = memchr(text, '\0', size);
  if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - text);
  size_t keyLength = strlen(key);
  if (keyLength == 0 || keyLength > size) return emptyText;

  // The bound keeps memcmp inside the text, which need not end in a NUL.
  for (size_t at = 0; at + keyLength <= size; at++) {
    if (memcmp(text + at, key, keyLength) != 0) continue;
    size_t start = at + keyLength;
    size_t end = start;
    while (end < size && text[end] != '\r' && text[end] != '\n') end++;
    // For "Premain-Class: a.B" and a line end, start to end spans 3 bytes and 4 are allocated. A
    // key with nothing after it yields a new one-byte text, not the shared one.
    char* value = static_cast<char*>(kvqa_malloc(end - start + 1));
    memcpy(value, text + start, end - start);
    value[end - start] = '\0';
    return value;
  }
  return emptyText;
}

int isTamsel(const JarInfo* info) {
  return info->implementation != nullptr && strcmp(info->implementation, kTamselImplementation) == 0
             ? 1
             : 0;
}

char* findCompanionJar(const char* libraryPath) {
  HeapPtr<char> working(kvqa_dup(libraryPath));
  LOG_DEBUG("Agent loaded from %s", working.get());
  // The folder may point into the working copy, so that copy has to outlive every use of it.
  char* folder = getDirName(working.get());
  HeapPtr<char> candidate(candidateIn(folder));
  if (fileExists(candidate.get())) return candidate.release();

  // dirname may return static storage; copy before calling it again.
  HeapPtr<char> first(kvqa_dup(folder));
  // For /opt/k/lib/x.so the first candidate is /opt/k/lib/kestorin.jar, and this one is
  // /opt/k/kestorin.jar.
  candidate.reset(candidateIn(getDirName(first.get())));
  if (fileExists(candidate.get())) return candidate.release();
  return nullptr;
}

JarInfo* getJarInfoFor(const char* libraryPath, const char* options) {
  char* jarPath = findCompanionJar(libraryPath);
  if (jarPath == nullptr) {
    LOG_FATAL("ERROR Locating kestorin.jar in %s", libraryPath);
    fatal_error_kill(0);
  }
  LOG_DEBUG("Found kestorin.jar in %s", jarPath);

  // The record lives until the process ends.
  JarInfo* info = kvqa_new<JarInfo>().release();
  info->jarPath = jarPath;
  info->libraryPath = kvqa_dup(libraryPath);
  info->bootstrapJarPath = nullptr;
  // Set before the jar is read, because readManifest returns early without touching the fields
  // when there is no usable manifest.
  info->premainClass = emptyText;
  info->implementationVersion = emptyText;
  info->implementation = emptyText;
  info->options = options;

  ZipReader jar;
  if (!jar.open(jarPath)) {
    LOG_FATAL("Error opening .jar file %s", jarPath);
    fatal_error_kill(1);
  }
  readManifest(jar, info);
  return info;
}

JarInfo* getJarInfo(jvmtiEnv* jvmti, const char* options) {
  (void)jvmti;
  // Freed when this function returns, which is why getJarInfoFor stores its own copy in the
  // record.
  HeapPtr<char> libraryPath(getPathToLoadedLibrary());
  if (libraryPath.get() == nullptr) {
    LOG_FATAL("Could not find path of loaded agent");
    fatal_error_kill(1);
  }
  return getJarInfoFor(libraryPath.get(), options);
}
