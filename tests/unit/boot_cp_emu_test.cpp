#include "transform/boot_cp_emu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_jvmti.h"
#include "lifecycle/onLoad.h"
#include "support/colliding_names.h"
#include "support/libc_faults.h"
#include "support/test_support.h"
#include "support/zip_builder.h"
#include "support/zip_reading.h"

namespace {

// Some bytes that deflate well, so the entry is really inflated on the way.
std::string bigClass(char seed) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += static_cast<char>(seed + i % 7);
  return text;
}

ZipReader* openReader(const std::string& path) {
  ZipReader* reader = new ZipReader();
  EXPECT_TRUE(reader->open(path.c_str()));
  return reader;
}

TEST(EntryIndex, ExactCaseSensitiveLookupSplitAnywhere) {
  TempDir dir;
  writeZip(dir / "a.jar", {{"META-INF/MANIFEST.MF", "m"},
                           {"a/B.class", "upper"},
                           {"a/b.class", "lower"},
                           {"dir/", ""},
                           {"x/Y.class", "y"}});
  std::unique_ptr<ZipReader> reader(openReader(dir / "a.jar"));
  EntryIndex index;
  ASSERT_TRUE(index.build(*reader));
  EXPECT_EQ(index.size(), 5u);
  struct Case {
    const char* prefix;
    const char* suffix;
    int64_t expected;
  };
  const Case cases[] = {
      {"a/B", ".class", 1},
      {"a/b", ".class", 2},
      {"A/B", ".class", -1},
      {"a/B.cla", "ss", 1},
      {"", "a/B.class", 1},
      {"a/B.class", "", 1},
      {"a/B", "", -1},
      {"a/B", ".CLASS", -1},
      {"a/B", ".class ", -1},
      {"/a/B", ".class", -1},
      {"dir/", "", 3},
      {"dir", "", -1},
      {"META-INF/MANIFEST.MF", "", 0},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findIndex(index, c.prefix, c.suffix), c.expected) << c.prefix << "|" << c.suffix;
  }
}

TEST(EntryIndex, FirstOfDuplicateNamesWins) {
  TempDir dir;
  writeZip(dir / "d.jar", {{"p/One.class", "first", true},
                           {"p/Two.class", "second", true},
                           {"p/Two.class.x", "third", true}});
  // Rename the second entry onto the first in both headers.
  patchBytes(dir / "d.jar", "p/Two.class", "p/One.class");
  std::unique_ptr<ZipReader> reader(openReader(dir / "d.jar"));
  ZipEntry second;
  HeapPtr<char> storage;
  ASSERT_TRUE(entryAt(*reader, 1, &second, &storage));
  ASSERT_EQ(nameOf(second), "p/One.class");
  EntryIndex index;
  ASSERT_TRUE(index.build(*reader));
  EXPECT_EQ(findIndex(index, "p/One", ".class"), 0);
  EXPECT_EQ(findIndex(index, "p/One.class", ".x"), 2);
  EXPECT_EQ(findIndex(index, "p/Two", ".class"), -1);
  EXPECT_EQ(index.size(), 2u);
}

TEST(EntryIndex, AgreesWithALinearScanOnManyEntries) {
  TempDir dir;
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 3000; i++) {
    entries.push_back(
        {"pkg" + std::to_string(i % 17) + "/C" + std::to_string(i) + ".class", "x", true});
  }
  writeZip(dir / "m.jar", entries);
  std::unique_ptr<ZipReader> reader(openReader(dir / "m.jar"));
  EntryIndex index;
  ASSERT_TRUE(index.build(*reader));
  for (int i = 0; i < 3000; i++) {
    std::string name = "pkg" + std::to_string(i % 17) + "/C" + std::to_string(i);
    ASSERT_EQ(findIndex(index, name.c_str(), ".class"), locateIndex(*reader, name + ".class"));
    std::string absent = "pkg" + std::to_string(i % 17) + "/D" + std::to_string(i);
    ASSERT_EQ(findIndex(index, absent.c_str(), ".class"), -1);
  }
}

// The jar rewritten in place (the same file, as cp writes it) after the
// index was built, with another record where the indexed one was: the
// directory starts where it did, but the record no longer matches its slot.
// That is no hit, and nothing past the new record is read.
TEST(EntryIndex, RecordThatNoLongerMatchesItsSlotIsNoHit) {
  const std::string indexed = "a/LongerName.class";
  struct Case {
    const char* what;
    BuiltEntry replacement;
  };
  // Stored, with as many more bytes of data as the name lost, so that the
  // directory starts where it did.
  auto rewritten = [&](const std::string& name, const std::string& comment) {
    BuiltEntry entry = {name, "data", false};
    entry.content += std::string(indexed.size() - name.size(), 'p');
    entry.comment = comment;
    return entry;
  };
  const Case cases[] = {
      {"a shorter name", rewritten("a/L.class", "")},
      {"the start of the name, the rest in the record's comment",
       rewritten("a/LongerName.cla", "ss")},
      {"another name of the same length", rewritten("a/LongerName.claZ", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string jar = dir / "r.jar";
    BuiltZip original = buildZip({{indexed, "data", false}, {"b/Other.class", "o", false}});
    writeFile(jar, original.bytes);
    struct stat before;
    ASSERT_EQ(stat(jar.c_str(), &before), 0);
    std::unique_ptr<ZipReader> reader(openReader(jar));
    EntryIndex index;
    ASSERT_TRUE(index.build(*reader));
    ASSERT_EQ(findIndex(index, "a/LongerName", ".class"), 0);

    BuiltZip replaced = buildZip({c.replacement, {"b/Other.class", "o", false}});
    writeFile(jar, replaced.bytes);
    struct stat after;
    ASSERT_EQ(stat(jar.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(replaced.layout.directory, original.layout.directory);
    EXPECT_EQ(findIndex(index, "a/LongerName", ".class"), -1);
  }
}

// Names made to share one hash under an unkeyed hash cost the index no
// more work than ordinary names: each insert would otherwise read back the
// record of every earlier name in its probe run, n^2 / 2 reads in all. Work
// is counted as the reads the build makes; the walk itself reads the
// directory in a few windows.
TEST(EntryIndex, NamesMadeToCollideCostNoMoreWorkThanOthers) {
  constexpr size_t kNames = 2000;
  const std::vector<std::string> sets[] = {collidingNames(kNames), ordinaryNames(kNames)};
  ASSERT_EQ(unkeyedHash(sets[0].front()), unkeyedHash(sets[0].back()));
  uint64_t reads[2] = {};
  for (int set = 0; set < 2; set++) {
    std::vector<BuiltEntry> entries;
    entries.reserve(kNames);
    for (const std::string& name : sets[set]) entries.push_back({name, "", false});
    TempDir dir;
    writeFile(dir / "n.jar", buildZip(entries).bytes);
    std::unique_ptr<ZipReader> reader(openReader(dir / "n.jar"));
    EntryIndex index;
    resetReadCount();
    ASSERT_TRUE(index.build(*reader));
    reads[set] = readCount().calls;
    EXPECT_EQ(index.size(), kNames);
    for (size_t i = 0; i < kNames; i += 97) {
      EXPECT_EQ(findIndex(index, sets[set][i].c_str(), ""), static_cast<int64_t>(i));
    }
  }
  // A few records may be read back when two names share 32 bits of hash by
  // chance.
  ASSERT_GT(reads[1], 0u) << "the directory is read";
  EXPECT_LE(reads[0], reads[1] + 8) << "ordinary names: " << reads[1] << " reads";
}

// The index table's size is computed in 64 bits and refused where it does
// not fit the address space: on a 32-bit JVM a size that wrapped would
// put the tags on top of the slots.
TEST(EntryIndex, TableSizeFitsTheAddressSpaceOrIsRefused) {
  constexpr uint64_t kTableBytesPerSlot = 17;  // a 16-byte slot and its tag
  constexpr bool k32Bit = sizeof(size_t) == 4;
  struct Case {
    uint64_t entries;
    uint64_t capacity;  // 0: refused
  };
  const Case cases[] = {
      {0, 2},
      {1, 2},
      {2, 4},
      {3, 8},
      {50000, 131072},
      {1ULL << 26, 1ULL << 27},
      {(1ULL << 26) + 1, k32Bit ? 0 : 1ULL << 28},
      {(1ULL << 31) - 1, k32Bit ? 0 : 1ULL << 32},
      {1ULL << 31, 0},
      {~0ULL, 0},
  };
  for (const Case& c : cases) {
    size_t capacity = 7;
    size_t bytes = 7;
    bool fits = EntryIndex::tableSize(c.entries, &capacity, &bytes);
    EXPECT_EQ(fits, c.capacity != 0) << c.entries;
    if (!fits || c.capacity == 0) continue;
    EXPECT_EQ(capacity, c.capacity) << c.entries;
    EXPECT_EQ(bytes, c.capacity * kTableBytesPerSlot) << c.entries;
  }
}

TEST(EntryIndex, EmptyArchiveAndUnbuiltIndexFindNothing) {
  EntryIndex unbuilt;
  EXPECT_EQ(findIndex(unbuilt, "a", ".class"), -1);
  ZipReader closed;
  EntryIndex empty;
  ASSERT_TRUE(empty.build(closed));
  EXPECT_EQ(findIndex(empty, "a", ".class"), -1);
  EXPECT_EQ(empty.size(), 0u);
}

// Emulation over a small bootstrap jar made per test.
class EmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetAgentForTest();
    big_ = bigClass('a');
    writeZip(jar(), {{"com/x/Hit.class", "hit bytes", true},
                     {"com/x/Big.class", big_},
                     {"com/x/Empty.class", ""},
                     {"com/x/Damaged.class", "damaged bytes", true},
                     {"java/lang/LangAccessImpl.class", "never"},
                     {"java/lang/management/LangManagementAccessImpl.class", "never"},
                     {"java/lang/LangAccessImplX.class", "longer name"},
                     {"java/lang/LangAccessImpl$1.class", "inner"}});
    ASSERT_TRUE(corruptStoredEntry(jar(), "damaged bytes"));
  }
  void TearDown() override { resetAgentForTest(); }

  std::string jar() const { return dir_ / "bootstrap.jar"; }

  // Runs the hook step for `name`; returns the replacement or "<none>".
  std::string hook(const char* name, jclass redefined = nullptr, jobject loader = nullptr) {
    jint length = -7;
    unsigned char* data = nullptr;
    bcp_emu_ClassFileLoadHook(fake_.env(), nullptr, redefined, loader, name, nullptr, &length,
                              &data);
    if (data == nullptr) {
      EXPECT_EQ(length, -7) << "length untouched without a replacement";
      return "<none>";
    }
    EXPECT_TRUE(fake_.isLive(data)) << "replacement comes from Allocate";
    std::string bytes(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    fake_.vmDeallocate(data);
    return bytes;
  }

  TempDir dir_;
  FakeJvmti fake_;
  std::string big_;
};

TEST_F(EmulationTest, OffChangesNothing) {
  EXPECT_EQ(hook("com/x/Hit"), "<none>");
  EXPECT_EQ(fake_.callCount("Allocate"), 0);
}

TEST_F(EmulationTest, ReplacementsByName) {
  bcp_emu_init(jar().c_str());
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"com/x/Hit", "hit bytes"},
      {"com/x/Big", big_},
      {"com/x/Missing", "<none>"},
      {"com/x/hit", "<none>"},
      {"com/x/Hit.class", "<none>"},
      {"com/x/Empty", "<none>"},
      {"com/x/Damaged", "<none>"},
      {"java/lang/LangAccessImpl", "<none>"},
      {"java/lang/management/LangManagementAccessImpl", "<none>"},
      {"java/lang/LangAccessImplX", "longer name"},
      {"java/lang/LangAccessImpl$1", "inner"},
      {"", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(hook(c.name), c.expected) << c.name;
  // A damaged entry does not spoil the jar for the others.
  EXPECT_EQ(hook("com/x/Hit"), "hit bytes");
  EXPECT_EQ(fake_.liveAllocations(), 0u);
}

TEST_F(EmulationTest, LoaderAndRedefinitionPlayNoPart) {
  bcp_emu_init(jar().c_str());
  jclass redefined = reinterpret_cast<jclass>(0x1234);
  jobject loader = reinterpret_cast<jobject>(0x5678);
  EXPECT_EQ(hook("com/x/Hit", redefined, loader), "hit bytes");
  EXPECT_EQ(hook("com/x/Hit", nullptr, loader), "hit bytes");
  EXPECT_EQ(hook(nullptr), "<none>");
}

TEST_F(EmulationTest, FailedAllocateKeepsTheClassAsItIs) {
  bcp_emu_init(jar().c_str());
  fake_.failWith("Allocate", JVMTI_ERROR_OUT_OF_MEMORY);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hook("com/x/Hit"), "<none>");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("com/x/Hit"), std::string::npos) << err;
  fake_.clearFailures();
  EXPECT_EQ(hook("com/x/Hit"), "hit bytes");
}

TEST_F(EmulationTest, ConcurrentLoadsGetTheirOwnBytes) {
  bcp_emu_init(jar().c_str());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; i++) {
        const char* name = (i + t) % 3 == 0   ? "com/x/Big"
                           : (i + t) % 3 == 1 ? "com/x/Hit"
                                              : "a/Miss";
        std::string expected = (i + t) % 3 == 0 ? big_ : (i + t) % 3 == 1 ? "hit bytes" : "<none>";
        if (hook(name) != expected) wrong++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
