#include "transform/boot_cp_emu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "bootstrap/bootcache.h"
#include "lifecycle/agent_util.h"
#include "lifecycle/logging.h"

namespace {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr uint64_t kMaxIndexedEntries = 0x7fffffff;
constexpr uint64_t kMaxNameBytes = 0xffffffffu;

uint32_t hashBytes(uint32_t hash, const char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= kFnvPrime;
  }
  return hash;
}

// The slot position comes from the hash's low bits; the tag from its top
// byte, so the two are independent. 0 marks an empty slot.
unsigned char tagOf(uint32_t hash) {
  unsigned char tag = static_cast<unsigned char>(hash >> 24);
  return tag == 0 ? 1 : tag;
}

// Everything emulation keeps for the rest of the process once it is on.
struct Emulation {
  ZipReader jar;
  EntryIndex index;
  // libzip reads the jar through one file position: two extractions at once
  // would read each other's bytes.
  std::mutex extractLock;
};

// Null while emulation is off. Set once at load (release) before any class
// file load event; read by every loading thread (acquire). The state it
// points to is never freed: loading threads may use it until the process
// ends.
std::atomic<Emulation*> emulation{nullptr};

// Frees a block from the C allocator on scope exit.
struct FreeOnExit {
  unsigned char* block;
  ~FreeOnExit() { free(block); }
};

}  // namespace

EntryIndex::~EntryIndex() {
  free(names_);
  free(tags_);
  free(slots_);
}

bool EntryIndex::build(const ZipReader& reader) {
  uint64_t count = reader.entryCount();
  if (count > kMaxIndexedEntries) return false;
  uint64_t nameBytes = 0;
  for (uint64_t i = 0; i < count; i++) {
    const char* name = reader.entryName(i);
    nameBytes += (name == nullptr ? 0 : strlen(name)) + 1;
  }
  if (nameBytes > kMaxNameBytes) return false;

  // A power of two at least twice the entry count keeps probe runs short.
  size_t capacity = 2;
  while (capacity < 2 * count) capacity *= 2;
  free(names_);
  free(tags_);
  free(slots_);
  names_ = static_cast<char*>(kvqa_malloc(static_cast<size_t>(nameBytes)));
  tags_ = static_cast<unsigned char*>(kvqa_malloc(capacity));
  memset(tags_, 0, capacity);
  slots_ = static_cast<Slot*>(kvqa_malloc(sizeof(Slot) * capacity));
  mask_ = capacity - 1;
  entries_ = 0;

  uint32_t offset = 0;
  for (uint64_t i = 0; i < count; i++) {
    const char* name = reader.entryName(i);
    if (name == nullptr) continue;
    size_t length = strlen(name);
    uint32_t hash = hashBytes(kFnvOffset, name, length);
    unsigned char tag = tagOf(hash);
    size_t at = hash & mask_;
    bool duplicate = false;
    while (tags_[at] != 0) {
      if (tags_[at] == tag && slots_[at].hash == hash &&
          sameName(slots_[at], name, length, "", 0)) {
        duplicate = true;
        break;
      }
      at = (at + 1) & mask_;
    }
    if (duplicate) continue;
    memcpy(names_ + offset, name, length + 1);
    tags_[at] = tag;
    slots_[at] = Slot{hash, static_cast<uint32_t>(i), offset, static_cast<uint32_t>(length)};
    offset += static_cast<uint32_t>(length + 1);
    entries_++;
  }
  return true;
}

bool EntryIndex::sameName(const Slot& slot, const char* prefix, size_t prefixLength,
                          const char* suffix, size_t suffixLength) const {
  if (slot.nameLength != prefixLength + suffixLength) return false;
  const char* name = names_ + slot.nameOffset;
  return memcmp(name, prefix, prefixLength) == 0 &&
         memcmp(name + prefixLength, suffix, suffixLength) == 0;
}

int64_t EntryIndex::find(const char* prefix, const char* suffix) const {
  if (tags_ == nullptr) return -1;
  size_t prefixLength = strlen(prefix);
  size_t suffixLength = strlen(suffix);
  uint32_t hash = hashBytes(hashBytes(kFnvOffset, prefix, prefixLength), suffix, suffixLength);
  unsigned char tag = tagOf(hash);
  for (size_t at = hash & mask_; tags_[at] != 0; at = (at + 1) & mask_) {
    if (tags_[at] != tag) continue;
    const Slot& slot = slots_[at];
    if (slot.hash == hash && sameName(slot, prefix, prefixLength, suffix, suffixLength)) {
      return static_cast<int64_t>(slot.entry);
    }
  }
  return -1;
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
  const char separator[] = {kPathSeparator, '\0'};
  HeapText front(kvqa_concat(bootstrapJarPath, separator));
  HeapText joined(kvqa_concat(front.get(), old.get() == nullptr ? "" : old.get()));
  check_jvmti_error(jvmti, jvmti->SetSystemProperty(kBootClassPathProperty, joined.get()),
                    "set sun.boot.class.path");
  LOG_DEBUG("Prepended %s to sun.boot.class.path", bootstrapJarPath);
}

void bcp_emu_init(const char* path) {
  Emulation* state = new (kvqa_malloc(sizeof(Emulation))) Emulation();
  bool opened = takeCheckedBootstrapJar(path, &state->jar) || state->jar.open(path);
  if (!opened || !state->index.build(state->jar)) {
    LOG_FATAL("Error opening jar file %s", path);
    fatal_error_kill(1);
  }
  LOG_DEBUG("Boot class path emulation indexed %zu entries of %s", state->index.size(), path);
  emulation.store(state, std::memory_order_release);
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
  Emulation* state = emulation.load(std::memory_order_acquire);
  if (state == nullptr || name == nullptr) return;
  if (strcmp(name, kLangAccessImpl) == 0 || strcmp(name, kLangManagementAccessImpl) == 0) return;

  int64_t entry = state->index.find(name, kClassFileSuffix);
  if (entry < 0) return;

  unsigned char* data = nullptr;
  size_t size = 0;
  bool extracted;
  {
    std::lock_guard<std::mutex> hold(state->extractLock);
    extracted = state->jar.extract(entry, &data, &size);
  }
  FreeOnExit owner{data};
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
  Emulation* state = emulation.exchange(nullptr, std::memory_order_acq_rel);
  if (state == nullptr) return;
  state->~Emulation();
  free(state);
}
