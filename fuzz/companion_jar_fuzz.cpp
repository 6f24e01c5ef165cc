// Arbitrary bytes as the companion jar: the zip wrapper's open, names,
// lookup and extraction checked against libzip read directly (with the CRC
// computed here), then the agent's own jar reading (the three manifest
// values) checked against the reference manifest reader.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrap/jarinfo.h"
#include "bootstrap/zipfile.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"

namespace {

// Enough to cover what a small input can hold without slowing each run.
constexpr uint64_t kMaxCheckedEntries = 64;

void freeValue(char* value) {
  if (value != emptyManifestValue()) free(value);
}

// Entries of the reader and the reference must agree one by one.
void checkEntries(ZipReader& reader, const ReferenceZip& reference) {
  FUZZ_CHECK(reader.entryCount() == reference.entryCount());
  uint64_t count = reader.entryCount();
  for (uint64_t i = 0; i < count && i < kMaxCheckedEntries; i++) {
    std::string name;
    const char* got = reader.entryName(i);
    FUZZ_CHECK((got != nullptr) == reference.name(i, &name), "entry %llu",
               static_cast<unsigned long long>(i));
    if (got != nullptr) {
      FUZZ_CHECK(name == got, "entry %llu", static_cast<unsigned long long>(i));
      FUZZ_CHECK(reader.locate(got) == reference.locate(name), "locate [%s]", got);
    }
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    size_t size = 1;
    bool extracted = reader.extract(static_cast<int64_t>(i), &data, &size);
    std::string expected;
    bool expectedOk = reference.extract(static_cast<int64_t>(i), &expected);
    FUZZ_CHECK(extracted == expectedOk, "entry %llu: extract %d, reference %d",
               static_cast<unsigned long long>(i), extracted, expectedOk);
    if (extracted) {
      FUZZ_CHECK(size == expected.size() && (size == 0) == (data == nullptr));
      FUZZ_CHECK(size == 0 || memcmp(data, expected.data(), size) == 0, "entry bytes differ");
      free(data);
    } else {
      FUZZ_CHECK(data == nullptr && size == 0, "a failed extract left outputs behind");
    }
  }
  FUZZ_CHECK(reader.locate(kManifestEntryName) == reference.locate(kManifestEntryName));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietAgentLog();
  std::string bytes = inputText(data, size);
  std::string jarPath = writeInputFile("lib/kestorin.jar", bytes);
  ReferenceZip reference(bytes);

  ZipReader reader;
  bool opened = reader.open(jarPath.c_str());
  FUZZ_CHECK(opened == reference.isOpen(), "open %d, reference %d", opened, reference.isOpen());
  if (!opened) return 0;  // the agent stops there (a fatal error, tested elsewhere)
  checkEntries(reader, reference);
  reader.close();

  std::string manifest;
  if (!reference.extract(reference.locate(kManifestEntryName), &manifest)) manifest.clear();
  std::string implementation = referenceManifestValue(manifest, kImplementationKey);
  // A Tamsel jar would have the agent start a JVM to build its bootstrap jar.
  if (implementation == kTamselImplementation) return 0;

  std::string library = fuzzFolder() + "/lib/libagent.so";
  JarInfo* info = getJarInfoFor(nullptr, library.c_str(), nullptr);
  FUZZ_CHECK(jarPath == info->jarPath);
  FUZZ_CHECK(referenceManifestValue(manifest, kPremainClassKey) == info->premainClass);
  FUZZ_CHECK(implementation == info->implementation);
  FUZZ_CHECK(referenceManifestValue(manifest, kImplementationVersionKey) ==
             info->implementationVersion);
  FUZZ_CHECK(info->bootstrapJarPath == nullptr && isTamsel(info) == 0);
  free(info->jarPath);
  free(info->libraryPath);
  freeValue(info->premainClass);
  freeValue(info->implementation);
  freeValue(info->implementationVersion);
  free(info);
  return 0;
}
