#include "transform/boot_cp_emu.h"

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bootstrap/bootcache.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

// Everything emulation keeps for the rest of the process once it is on
// (processState.emulation). Lookups and extractions only read it, so loading
// threads share it without a lock.
struct Emulation {
  ZipReader jar;
  EntryIndex index;
};

namespace {

// Between the bootstrap jar and the old boot class path.
constexpr const char kClassPathSeparator[] = ":";
constexpr uint64_t kMaxIndexedEntries = 0x7fffffff;
constexpr uint64_t kMaxDirectoryBytes = 0xffffffffu;
constexpr uint64_t kHashSeed = 0x243f6a8885a308d3ULL;
constexpr uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kFinalMultiplier = 0xff51afd7ed558ccdULL;
constexpr size_t kWordSize = 8;

// A hash of a name that may arrive in pieces (a class name, then ".class"),
// the same however the name is split. It takes eight bytes at a time: the
// index hashes every entry name of a bootstrap jar while the JVM starts.
class NameHash {
 public:
  void add(const char* bytes, size_t length) {
    length_ += length;
    while (length > 0 && pendingBytes_ != 0) {
      take(static_cast<unsigned char>(*bytes++));
      length--;
    }
    for (; length >= kWordSize; bytes += kWordSize, length -= kWordSize) mix(littleEndian(bytes));
    // The analyzer does not tie `length` to the text it was measured on.
    // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
    for (; length > 0; length--) take(static_cast<unsigned char>(*bytes++));
  }
  uint32_t value() const {
    uint64_t state = state_;
    state = (state ^ pending_ ^ (static_cast<uint64_t>(length_) << 56)) * kHashMultiplier;
    state ^= state >> 33;
    state *= kFinalMultiplier;
    state ^= state >> 33;
    return static_cast<uint32_t>(state);
  }

 private:
  static uint64_t littleEndian(const char* bytes) {
    uint64_t word;
    memcpy(&word, bytes, sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
  }
  void mix(uint64_t word) {
    state_ = (state_ ^ word) * kHashMultiplier;
    state_ ^= state_ >> 32;
  }
  void take(unsigned char byte) {
    pending_ |= static_cast<uint64_t>(byte) << (8 * pendingBytes_);
    if (++pendingBytes_ == kWordSize) {
      mix(pending_);
      pending_ = 0;
      pendingBytes_ = 0;
    }
  }

  uint64_t state_ = kHashSeed;
  uint64_t pending_ = 0;
  size_t pendingBytes_ = 0;
  size_t length_ = 0;
};

// The slot position comes from the hash's low bits; the tag from its top
// byte, so the two are independent. 0 marks an empty slot.
unsigned char tagOf(uint32_t hash) {
  unsigned char tag = static_cast<unsigned char>(hash >> 24);
  return tag == 0 ? 1 : tag;
}

}  // namespace

bool EntryIndex::build(const ZipReader& reader) {
  uint64_t count = reader.entryCount();
  if (count > kMaxIndexedEntries || reader.directorySize() > kMaxDirectoryBytes) return false;

  // A power of two at least twice the entry count keeps probe runs short.
  size_t capacity = 2;
  while (capacity < 2 * count) capacity *= 2;
  // One block: the slots, then the tags (zero-filled: every slot empty).
  MappedBlock table(sizeof(Slot) * capacity + capacity);
  if (table.get() == nullptr) return false;
  table_ = std::move(table);
  slots_ = reinterpret_cast<Slot*>(table_.get());
  tags_ = reinterpret_cast<unsigned char*>(table_.get()) + sizeof(Slot) * capacity;
  mask_ = capacity - 1;
  entries_ = 0;
  reader_ = &reader;

  ZipWalk walk(reader);
  ZipEntry entry;
  while (walk.next(&entry)) {
    NameHash nameHash;
    nameHash.add(entry.name, entry.nameLength);
    uint32_t hash = nameHash.value();
    unsigned char tag = tagOf(hash);
    size_t at = hash & mask_;
    bool duplicate = false;
    unsigned char* tags = tags_;
    while (tags[at] != 0) {
      const Slot& slot = slots_[at];
      ZipEntry earlier;
      HeapPtr<char> storage;
      if (tags[at] == tag && slot.hash == hash && slot.nameLength == entry.nameLength &&
          reader.at(slot.record, slot.index, &earlier, &storage) &&
          memcmp(earlier.name, entry.name, entry.nameLength) == 0) {
        duplicate = true;
        break;
      }
      at = (at + 1) & mask_;
    }
    if (duplicate) continue;
    tags[at] = tag;
    slots_[at] = Slot{hash, static_cast<uint32_t>(entry.record), static_cast<uint32_t>(entry.index),
                      static_cast<uint32_t>(entry.nameLength)};
    entries_++;
  }
  // A directory that stopped reading back since the reader opened it (the
  // file changed under it) is not indexed.
  return !walk.failed();
}

bool EntryIndex::find(const char* prefix, const char* suffix, ZipEntry* entry) const {
  if (tags_ == nullptr) return false;
  size_t prefixLength = strlen(prefix);
  size_t suffixLength = strlen(suffix);
  NameHash nameHash;
  nameHash.add(prefix, prefixLength);
  nameHash.add(suffix, suffixLength);
  uint32_t hash = nameHash.value();
  unsigned char tag = tagOf(hash);
  const unsigned char* tags = tags_;
  for (size_t at = hash & mask_; tags[at] != 0; at = (at + 1) & mask_) {
    if (tags[at] != tag) continue;
    const Slot& slot = slots_[at];
    HeapPtr<char> storage;
    if (slot.hash != hash || slot.nameLength != prefixLength + suffixLength ||
        !reader_->at(slot.record, slot.index, entry, &storage)) {
      continue;
    }
    bool same = memcmp(entry->name, prefix, prefixLength) == 0 &&
                memcmp(entry->name + prefixLength, suffix, suffixLength) == 0;
    // The record was read for this lookup only.
    entry->name = nullptr;
    entry->extra = nullptr;
    if (same) return true;
  }
  return false;
}

void putBootstrapJarFirst(jvmtiEnv* jvmti, const char* bootstrapJarPath) {
  JvmtiBuffer<char> old(jvmti);
  jvmtiError error = jvmti->GetSystemProperty(kBootClassPathProperty, old.out());
  if (error == JVMTI_ERROR_NOT_AVAILABLE) {
    LOG_DEBUG("sun.boot.class.path not available yet, turning on boot class path emulation");
    bcp_emu_init(bootstrapJarPath);
    return;
  }
  check_jvmti_error(jvmti, error, "GetSystemProperty 'sun.boot.class.path'");
  // The VM opens the jar itself; the copy the cache check kept is not needed.
  ZipReader unused;
  takeCheckedBootstrapJar(bootstrapJarPath, &unused);
  LOG_DEBUG("Patching sun.boot.class.path ...");
  HeapPtr<char> front(kvqa_concat(bootstrapJarPath, kClassPathSeparator));
  HeapPtr<char> joined(kvqa_concat(front.get(), old.get() == nullptr ? "" : old.get()));
  check_jvmti_error(jvmti, jvmti->SetSystemProperty(kBootClassPathProperty, joined.get()),
                    "set sun.boot.class.path");
  LOG_DEBUG("Prepended %s to sun.boot.class.path", bootstrapJarPath);
}

void bcp_emu_init(const char* path) {
  HeapPtr<Emulation> state = kvqa_new<Emulation>();
  // A jar it opens itself must be a regular file, never reached through a
  // symbolic link at its name.
  bool opened =
      takeCheckedBootstrapJar(path, &state->jar) || state->jar.openNoFollow(AT_FDCWD, path);
  if (!opened || !state->index.build(state->jar)) {
    LOG_FATAL("Error opening jar file %s", path);
    fatal_error_kill(1);
  }
  LOG_DEBUG("Boot class path emulation indexed %zu entries of %s", state->index.size(), path);
  // Loading threads use it from here until the process ends.
  processState.emulation.store(state.release(), std::memory_order_release);
}

void bcp_emu_ClassFileLoadHook(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jclass class_being_redefined,
                               jobject loader, const char* name, jobject protection_domain,
                               jint* new_class_data_len, unsigned char** new_class_data) {
  // Classes of every loader are replaced alike, on first load and on
  // redefinition: only the name counts.
  (void)jni_env;
  (void)class_being_redefined;
  (void)loader;
  (void)protection_domain;
  Emulation* state = processState.emulation.load(std::memory_order_acquire);
  if (state == nullptr || name == nullptr) return;
  if (strcmp(name, kLangAccessImpl) == 0 || strcmp(name, kLangManagementAccessImpl) == 0) return;

  ZipEntry entry;
  if (!state->index.find(name, kClassFileSuffix, &entry)) return;

  unsigned char* data = nullptr;
  size_t size = 0;
  bool extracted = state->jar.extract(entry, &data, &size);
  HeapPtr<unsigned char> owner(data);
  // A damaged or empty entry leaves the class as the VM has it.
  if (!extracted || size == 0) return;

  unsigned char* buffer = nullptr;
  jvmtiError error = jvmti_env->Allocate(static_cast<jlong>(size), &buffer);
  if (error != JVMTI_ERROR_NONE || buffer == nullptr) {
    LOG_ERROR(
        "Unable to allocate %zu bytes for %s from the bootstrap jar (error %d); the class "
        "keeps its own bytes",
        size, name, static_cast<int>(error));
    return;
  }
  memcpy(buffer, data, size);
  *new_class_data_len = static_cast<jint>(size);
  *new_class_data = buffer;
}

void bcp_emu_resetForTest() {
  HeapPtr<Emulation> state(processState.emulation.exchange(nullptr, std::memory_order_acq_rel));
}
