// Arbitrary bytes as the companion jar: the agent's zip reader (open,
// entries, names, lookup, extraction) checked against libzip read directly
// (with the CRC computed here) wherever both define the answer, then the
// agent's own jar reading (the three manifest values) checked against the
// reference manifest reader.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrap/jarinfo.h"
#include "bootstrap/zipfile.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"
#include "support/zip_reading.h"

namespace {

// Enough to cover what a small input can hold without slowing each run.
constexpr uint64_t kMaxCheckedEntries = 64;

void freeValue(char* value) {
  if (value != emptyManifestValue()) free(value);
}

// Entries of the reader and the reference must agree one by one.
void checkEntries(const ZipReader& reader, const ReferenceZip& reference,
                  const std::string& bytes) {
  FUZZ_CHECK(reader.entryCount() == reference.entryCount());
  bool namesAlike = true;
  ZipEntry entry;
  for (ZipWalk walk(reader); walk.next(&entry);) {
    namesAlike = namesAlike && referenceSeesName(entry);
  }
  for (ZipWalk walk(reader); walk.next(&entry) && entry.index < kMaxCheckedEntries;) {
    unsigned long long i = entry.index;
    std::string name = nameOf(entry);
    std::string expectedName;
    FUZZ_CHECK(reference.name(entry.index, &expectedName), "entry %llu has no name", i);
    if (namesAlike) {
      FUZZ_CHECK(name == expectedName, "entry %llu", i);
      FUZZ_CHECK(locateIndex(reader, name) == reference.locate(name), "locate [%s]", name.c_str());
    }
    if (!referenceExtractsAlike(entry, bytes)) continue;
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    size_t size = 1;
    bool extracted = reader.extract(entry, &data, &size);
    std::string expected;
    bool expectedOk = reference.extract(static_cast<int64_t>(entry.index), &expected);
    FUZZ_CHECK(extracted == expectedOk, "entry %llu: extract %d, reference %d", i, extracted,
               expectedOk);
    if (extracted) {
      FUZZ_CHECK(size == expected.size() && (size == 0) == (data == nullptr));
      FUZZ_CHECK(size == 0 || memcmp(data, expected.data(), size) == 0, "entry bytes differ");
      free(data);
    } else {
      FUZZ_CHECK(data == nullptr && size == 0, "a failed extract left outputs behind");
    }
  }
  if (namesAlike) {
    FUZZ_CHECK(locateIndex(reader, kManifestEntryName) == reference.locate(kManifestEntryName));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietAgentLog();
  std::string bytes = inputText(data, size);
  std::string jarPath = writeInputFile("lib/kestorin.jar", bytes);
  ReferenceZip reference(bytes);

  ZipReader reader;
  bool opened = reader.open(jarPath.c_str());
  bool comparable = hasOneEndRecordCandidate(bytes) && referenceTakesTheEndRecordAlike(bytes) &&
                    referenceReadsRecordsAlike(bytes) &&
                    (!opened || referenceCountsAlike(bytes, reader.entryCount()));
  if (comparable) {
    FUZZ_CHECK(opened == reference.isOpen(), "open %d, reference %d", opened, reference.isOpen());
  }
  if (!opened) return 0;  // the agent stops there (a fatal error, tested elsewhere)
  if (comparable && reference.isOpen()) checkEntries(reader, reference, bytes);

  // The agent's own reading of the manifest, against the manifest reader of
  // the tests fed with what the agent's reader extracts.
  std::string manifest;
  if (!extractIndex(reader, locateIndex(reader, kManifestEntryName), &manifest)) manifest.clear();
  reader.close();
  std::string implementation = referenceManifestValue(manifest, kImplementationKey);
  // A Tamsel jar would have the agent start a JVM to build its bootstrap jar.
  if (implementation == kTamselImplementation) return 0;

  std::string library = fuzzFolder() + "/lib/libagent.so";
  JarInfo* info = getJarInfoFor(library.c_str(), nullptr);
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
