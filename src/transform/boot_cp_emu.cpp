#include "transform/boot_cp_emu.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bootstrap/bootcache.h"
#include "lifecycle/agent_state.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"
#include "transform/name_hash.h"

// Everything emulation keeps for the rest of the process once it is on
// (processState.emulation). Lookups and extractions only read it, so loading
// threads share it without a lock.
struct Emulation {
  ZipReader jar;
  EntryIndex index;
};

namespace {

// Between the bootstrap jar and the old boot class path.
constexpr uint64_t kMaxIndexedEntries = 0x7fffffff;
constexpr uint64_t kMaxDirectoryBytes = 0xffffffffu;

// The slot position comes from the hash's low bits; the tag from its top
// byte, so the two are independent. 0 marks an empty slot.
unsigned char tagOf(uint32_t hash) {
  unsigned char tag = static_cast<unsigned char>(hash >> 24);
  return tag == 0 ? 1 : tag;
}

}  // namespace

bool EntryIndex::tableSize(uint64_t entries, size_t* capacity, size_t* bytes) {
  if (entries > kMaxIndexedEntries) return false;
  // A power of two at least twice the entry count keeps probe runs short.
  uint64_t slots = 2;
  while (slots < 2 * entries) slots *= 2;
  // The slots, then a one-byte tag per slot.
  uint64_t size = slots * (sizeof(Slot) + 1);
  if (size != static_cast<size_t>(size)) return false;
  *capacity = static_cast<size_t>(slots);
  *bytes = static_cast<size_t>(size);
  return true;
}

bool EntryIndex::matches(const Slot& slot, ZipEntry* entry, HeapPtr<char>* storage) const {
  return reader_->at(slot.record, slot.index, entry, storage) &&
         entry->nameLength == slot.nameLength;
}

bool EntryIndex::build(const ZipReader& reader) {
  size_t capacity = 0;
  size_t bytes = 0;
  if (reader.directorySize() > kMaxDirectoryBytes ||
      !tableSize(reader.entryCount(), &capacity, &bytes)) {
    return false;
  }
  // One block: the slots, then the tags (zero-filled: every slot empty).
  MappedBlock table(bytes);
  if (table.get() == nullptr) return false;
  table_ = std::move(table);
  slots_ = reinterpret_cast<Slot*>(table_.get());
  tags_ = reinterpret_cast<unsigned char*>(table_.get()) + sizeof(Slot) * capacity;
  mask_ = capacity - 1;
  entries_ = 0;
  reader_ = &reader;
  key_ = newHashKey();

  ZipWalk walk(reader);
  ZipEntry entry;
  while (walk.next(&entry)) {
    NameHash nameHash(key_);
    nameHash.add(entry.name, entry.nameLength);
    uint32_t hash = static_cast<uint32_t>(nameHash.value());
    unsigned char tag = tagOf(hash);
    size_t at = hash & mask_;
    bool duplicate = false;
    unsigned char* tags = tags_;
    while (tags[at] != 0) {
      const Slot& slot = slots_[at];
      ZipEntry earlier;
      HeapPtr<char> storage;
      if (tags[at] == tag && slot.hash == hash && slot.nameLength == entry.nameLength &&
          matches(slot, &earlier, &storage) &&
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
  NameHash nameHash(key_);
  nameHash.add(prefix, prefixLength);
  nameHash.add(suffix, suffixLength);
  uint32_t hash = static_cast<uint32_t>(nameHash.value());
  unsigned char tag = tagOf(hash);
  const unsigned char* tags = tags_;
  for (size_t at = hash & mask_; tags[at] != 0; at = (at + 1) & mask_) {
    if (tags[at] != tag) continue;
    const Slot& slot = slots_[at];
    HeapPtr<char> storage;
    if (slot.hash != hash || slot.nameLength != prefixLength + suffixLength ||
        !matches(slot, entry, &storage)) {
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
  {
    // The VM opens the jar itself, by path and later: the most the agent can
    // do is check the jar as emulation would and make sure the path leads
    // to that very file now. A folder above the bootstrap folder that others
    // can write still lets them swap the folder in between.
    ZipReader checked;
    FileIdentity identity;
    FileIdentity now;
    if (!openCheckedBootstrapJar(bootstrapJarPath, &checked, &identity) ||
        !identityOfPath(bootstrapJarPath, &now) || now != identity) {
      LOG_FATAL("Error opening jar file %s", bootstrapJarPath);
      fatal_error_kill(1);
    }
  }
  LOG_DEBUG("Patching sun.boot.class.path ...");
  HeapPtr<char> front(kvqa_concat(bootstrapJarPath, kPathListSeparator));
  HeapPtr<char> joined(kvqa_concat(front.get(), old.get() == nullptr ? "" : old.get()));
  check_jvmti_error(jvmti, jvmti->SetSystemProperty(kBootClassPathProperty, joined.get()),
                    "set sun.boot.class.path");
  LOG_DEBUG("Prepended %s to sun.boot.class.path", bootstrapJarPath);
}

void bcp_emu_init(const char* path) {
  HeapPtr<Emulation> state = kvqa_new<Emulation>();
  FileIdentity identity;
  if (!openCheckedBootstrapJar(path, &state->jar, &identity) || !state->index.build(state->jar)) {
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
