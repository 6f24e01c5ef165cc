// Random inputs for the byte parsers that read what the agent does not
// control (the process's command line, the companion jar's manifest, the
// bootstrap jar's entry names), checked against plain reference
// implementations. Run under AddressSanitizer they also prove that no input
// makes a parser read or write out of bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bootstrap/fileutils_nix.h"
#include "bootstrap/jarinfo.h"
#include "support/reference_readers.h"
#include "support/test_support.h"
#include "support/zip_reading.h"
#include "transform/boot_cp_emu.h"

namespace {

constexpr int kRounds = 2000;

// Bytes biased towards the ones the parsers treat specially.
std::string randomBytes(std::mt19937& random, size_t maxLength) {
  static const char special[] = {'\0', '\r', '\n', ':', ' ', '-', 'K', 'e', 'y'};
  std::uniform_int_distribution<size_t> length(0, maxLength);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::uniform_int_distribution<size_t> specialIndex(0, sizeof(special) - 1);
  std::string bytes(length(random), '\0');
  for (char& byte : bytes) {
    byte = pick(random) == 0 ? static_cast<char>(anyByte(random)) : special[specialIndex(random)];
  }
  return bytes;
}

TEST(ParserRobustness, CommandLineSplitMatchesReference) {
  std::mt19937 random(1);
  for (int round = 0; round < kRounds; round++) {
    std::string bytes = randomBytes(random, 64);
    // An exactly sized heap copy, so that a read past the end is caught.
    std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    int count = -1;
    char** arguments = nullptr;
    splitCommandLine(exact.get(), bytes.size(), &count, &arguments);
    std::vector<std::string> got(arguments, arguments + count);
    ASSERT_EQ(got, referenceSplit(bytes)) << ::testing::PrintToString(bytes);
    for (int i = 0; i < count; i++) free(arguments[i]);
    free(arguments);
  }
}

TEST(ParserRobustness, ManifestValueMatchesReference) {
  std::mt19937 random(2);
  const std::string keys[] = {kPremainClassKey, kImplementationKey, kImplementationVersionKey,
                              "Key: ", "y"};
  for (int round = 0; round < kRounds; round++) {
    std::string text = randomBytes(random, 80);
    const std::string& key = keys[round % 5];
    if (round % 3 == 0) text.insert(random() % (text.size() + 1), key);
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.data(), text.size());
    char* value = getManifestEntry(exact.get(), text.size(), key.c_str());
    ASSERT_EQ(std::string(value), referenceManifestValue(text, key))
        << ::testing::PrintToString(text);
    if (value != emptyManifestValue()) free(value);
  }
}

TEST(ParserRobustness, EntryIndexMatchesLinearScanOnOddNames) {
  std::mt19937 random(3);
  TempDir dir;
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) {
    std::string name = randomBytes(random, 12);
    // Zip names end at a NUL; keep names unique and non-empty.
    for (char& byte : name) byte = byte == '\0' ? 'z' : byte;
    name += "#" + std::to_string(i);
    names.push_back(name);
    entries.push_back({name, "x", true});
  }
  writeZip(dir / "odd.jar", entries);
  ZipReader reader;
  ASSERT_TRUE(reader.open((dir / "odd.jar").c_str()));
  EntryIndex index;
  ASSERT_TRUE(index.build(reader));
  for (const std::string& name : names) {
    size_t split = random() % (name.size() + 1);
    std::string prefix = name.substr(0, split);
    ASSERT_EQ(findIndex(index, prefix.c_str(), name.c_str() + split), locateIndex(reader, name))
        << ::testing::PrintToString(name);
    std::string other = randomBytes(random, 12);
    for (char& byte : other) byte = byte == '\0' ? 'q' : byte;
    ASSERT_EQ(findIndex(index, other.c_str(), ""), locateIndex(reader, other));
  }
}

}  // namespace
