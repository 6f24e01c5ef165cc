// Arbitrary bytes as the bootstrap jar of boot class path emulation: the
// entry index checked against the reader's linear scan (and, where libzip
// sees the same names, against libzip's), and the class file load hook
// checked, for every class entry, against libzip read directly (the entry
// that wins, its bytes, the classes never replaced, the buffer handed to
// the VM). The JVMTI environment is the unit tests' fake.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrap/zipfile.h"
#include "fake/fake_jvmti.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"
#include "support/zip_reading.h"
#include "transform/boot_cp_emu.h"

namespace {

constexpr uint64_t kMaxCheckedEntries = 64;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs the hook for class `name` and checks the outcome: replaced by a copy
// of the first entry named name + ".class" when that entry reads back whole
// and is not empty, else untouched. `expected` holds the reference's bytes,
// or nothing when the entry cannot be read.
void checkHook(FakeJvmti& jvmti, const std::string& name, bool replaced,
               const std::string& expected) {
  replaced =
      replaced && name != kLangAccessImpl && name != kLangManagementAccessImpl && !expected.empty();
  unsigned char untouched = 0;
  jint length = -7;
  unsigned char* data = &untouched;
  bcp_emu_ClassFileLoadHook(jvmti.env(), nullptr, nullptr, nullptr, name.c_str(), nullptr, &length,
                            &data);
  if (!replaced) {
    FUZZ_CHECK(length == -7 && data == &untouched, "class [%s] was replaced", name.c_str());
    return;
  }
  FUZZ_CHECK(data != &untouched && jvmti.isLive(data), "class [%s] was not replaced", name.c_str());
  FUZZ_CHECK(static_cast<size_t>(length) == expected.size() &&
                 memcmp(data, expected.data(), expected.size()) == 0,
             "class [%s] has the wrong bytes", name.c_str());
  jvmti.vmDeallocate(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietAgentLog();
  std::string bytes = inputText(data, size);
  std::string path = writeInputFile("boot.jar", bytes);
  ReferenceZip reference(bytes);

  // A jar that does not open ends the agent (tested elsewhere).
  ZipReader reader;
  if (!reader.open(path.c_str())) return 0;
  bool comparable = reference.isOpen() && hasOneEndRecordCandidate(bytes) &&
                    referenceTakesTheEndRecordAlike(bytes) && referenceReadsRecordsAlike(bytes) &&
                    referenceCountsAlike(bytes, reader.entryCount());
  ZipEntry entry;
  for (ZipWalk walk(reader); walk.next(&entry);) {
    comparable = comparable && referenceSeesName(entry);
  }

  EntryIndex index;
  FUZZ_CHECK(index.build(reader));
  for (ZipWalk walk(reader); walk.next(&entry) && entry.index < kMaxCheckedEntries;) {
    std::string name = nameOf(entry);
    // Classes are asked for by C strings: a name holding a NUL is never asked for.
    if (name.find('\0') != std::string::npos) continue;
    size_t split = name.size() / 2;
    std::string prefix = name.substr(0, split);
    int64_t expected = locateIndex(reader, name);
    FUZZ_CHECK(findIndex(index, prefix.c_str(), name.c_str() + split) == expected, "find [%s]",
               name.c_str());
    if (comparable) FUZZ_CHECK(expected == reference.locate(name), "locate [%s]", name.c_str());
    std::string longer = name + "x";
    FUZZ_CHECK(findIndex(index, name.c_str(), "x") == locateIndex(reader, longer), "find [%s]",
               longer.c_str());
  }

  FakeJvmti jvmti;
  bcp_emu_init(path.c_str());
  for (ZipWalk walk(reader); walk.next(&entry) && entry.index < kMaxCheckedEntries;) {
    std::string name = nameOf(entry);
    if (!endsWith(name, kClassFileSuffix) || name.find('\0') != std::string::npos) continue;
    // The hook finds the first entry of this name; only that one counts.
    if (locateIndex(reader, name) != static_cast<int64_t>(entry.index)) continue;
    std::string expected;
    bool readable;
    if (comparable && referenceExtractsAlike(entry, bytes)) {
      readable = reference.extract(static_cast<int64_t>(entry.index), &expected);
    } else {
      readable = extractIndex(reader, static_cast<int64_t>(entry.index), &expected);
    }
    checkHook(jvmti, name.substr(0, name.size() - strlen(kClassFileSuffix)), readable, expected);
  }
  checkHook(jvmti, "absent/Class", false, "");
  bcp_emu_resetForTest();
  FUZZ_CHECK(jvmti.liveAllocations() == 0);
  return 0;
}
