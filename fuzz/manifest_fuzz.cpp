// The manifest value reader on arbitrary manifest text, checked against the
// reference reader. The first byte picks the key: one of the three the agent
// reads, or (when it is 3 modulo 4) the input's text up to its first LF.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootstrap/jarinfo.h"
#include "fuzz_support.h"
#include "support/reference_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text = inputText(data + 1, size - 1);
  std::string key;
  switch (data[0] % 4) {
    case 0:
      key = kPremainClassKey;
      break;
    case 1:
      key = kImplementationKey;
      break;
    case 2:
      key = kImplementationVersionKey;
      break;
    default: {
      size_t newline = text.find('\n');
      if (newline == std::string::npos) return 0;
      // The reader takes the key as C text: it ends at its first NUL.
      key = text.substr(0, newline).c_str();
      text.erase(0, newline + 1);
    }
  }
  // An exactly sized copy, so that a read past the manifest's end is caught.
  char* exact = static_cast<char*>(malloc(text.size() == 0 ? 1 : text.size()));
  if (!text.empty()) memcpy(exact, text.data(), text.size());
  char* value = getManifestEntry(exact, text.size(), key.c_str());
  std::string expected = referenceManifestValue(text, key);
  FUZZ_CHECK(value != nullptr);
  FUZZ_CHECK(expected == value, "key \"%s\": got \"%s\", expected \"%s\"", key.c_str(), value,
             expected.c_str());
  if (value != emptyManifestValue()) free(value);
  FUZZ_CHECK(*emptyManifestValue() == '\0', "the shared empty value was written to");
  free(exact);
  return 0;
}
