// Arbitrary bytes as the bootstrap jar of boot class path emulation: the
// entry index checked against a linear scan, and the class file load hook
// checked, for every class entry, against libzip read directly (the entry
// that wins, its bytes, the classes never replaced, the buffer handed to the
// VM). The JVMTI environment is the unit tests' fake.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrap/zipfile.h"
#include "fake/fake_jvmti.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"
#include "transform/boot_cp_emu.h"

namespace {

constexpr uint64_t kMaxCheckedEntries = 64;

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Runs the hook for class `name` and checks the outcome against the
// reference: replaced by a copy of the first entry named name + ".class"
// when that entry reads back whole and is not empty, else untouched.
void checkHook(FakeJvmti& jvmti, const ReferenceZip& reference, const std::string& name) {
  std::string expected;
  bool replaced = name != kLangAccessImpl && name != kLangManagementAccessImpl &&
                  reference.extract(reference.locate(name + kClassFileSuffix), &expected) &&
                  !expected.empty();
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
  {
    // A jar that does not open ends the agent (tested elsewhere).
    ZipReader probe;
    if (!probe.open(path.c_str())) return 0;
  }
  FUZZ_CHECK(reference.isOpen());

  ZipReader reader;
  FUZZ_CHECK(reader.open(path.c_str()));
  EntryIndex index;
  FUZZ_CHECK(index.build(reader));
  uint64_t count = reference.entryCount();
  for (uint64_t i = 0; i < count && i < kMaxCheckedEntries; i++) {
    std::string name;
    if (!reference.name(i, &name)) continue;
    size_t split = name.size() / 2;
    std::string prefix = name.substr(0, split);
    FUZZ_CHECK(index.find(prefix.c_str(), name.c_str() + split) == reference.locate(name),
               "find [%s]", name.c_str());
    std::string longer = name + "x";
    FUZZ_CHECK(index.find(name.c_str(), "x") == reference.locate(longer), "find [%s]",
               longer.c_str());
  }

  FakeJvmti jvmti;
  bcp_emu_init(path.c_str());
  for (uint64_t i = 0; i < count && i < kMaxCheckedEntries; i++) {
    std::string name;
    if (!reference.name(i, &name) || !endsWith(name, kClassFileSuffix)) continue;
    checkHook(jvmti, reference, name.substr(0, name.size() - strlen(kClassFileSuffix)));
  }
  checkHook(jvmti, reference, "absent/Class");
  bcp_emu_resetForTest();
  FUZZ_CHECK(jvmti.liveAllocations() == 0);
  return 0;
}
