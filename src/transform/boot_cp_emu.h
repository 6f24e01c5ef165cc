#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>

#include "bootstrap/zipfile.h"
#include "lifecycle/agent_util.h"
#include "transform/name_hash.h"

// Classes that emulation never replaces, whatever the bootstrap jar holds.
constexpr const char kLangAccessImpl[] = "java/lang/LangAccessImpl";
constexpr const char kLangManagementAccessImpl[] = "java/lang/management/LangManagementAccessImpl";
// A class's entry name: its internal name followed by this.
constexpr const char kClassFileSuffix[] = ".class";

// An exact, case-sensitive map from the entry names of an open ZipReader to
// its entries, built once by walking the reader's central directory and
// read-only afterwards, so any number of threads may look up at once without
// a lock. It keeps a name's hash, length and record, never the name: a hit
// reads its record back from the jar to compare the name (the entry is read
// from the jar next anyway), and a record that no longer matches what the
// slot keeps (the file was rewritten in place) is no hit. Of duplicate names
// the first in central directory order wins, as for ZipReader::locate. The
// hash is keyed with a secret of each index's own, so a jar cannot be made
// whose names crowd into a few slots. A lookup costs one hash over the name
// and, on average, one comparison, whatever the number of entries. Most
// lookups are misses (a class the jar does not hold); a miss reads only a
// one-byte tag per probed slot, and the tags of even a 50,000-entry jar
// (128 KiB) stay in a core's own cache, where the full slots would not.
class EntryIndex {
 public:
  EntryIndex() = default;
  EntryIndex(const EntryIndex&) = delete;
  EntryIndex& operator=(const EntryIndex&) = delete;

  // Indexes every entry of the open `reader`, which must stay open and in
  // place for as long as the index is used. False when the archive is too
  // large to index (a directory beyond 4 GiB, 2^31 entries or more, or a
  // table larger than the address space) or its directory no longer reads
  // back.
  bool build(const ZipReader& reader);
  // The entry named `prefix` immediately followed by `suffix`, into *entry
  // (without its name and extra field); false when there is none. A miss
  // builds no string, allocates nothing and reads nothing of the file.
  bool find(const char* prefix, const char* suffix, ZipEntry* entry) const;
  size_t size() const { return entries_; }

  // The table for `entries` names: its number of slots (a power of two at
  // least twice `entries`) into *capacity and its size in bytes (the slots,
  // then a one-byte tag per slot) into *bytes. False when `entries` is
  // beyond what an index takes or the table's size does not fit in a
  // size_t (on a 32-bit JVM from 2^26 + 1 entries on).
  static bool tableSize(uint64_t entries, size_t* capacity, size_t* bytes);

 private:
  struct Slot {
    uint32_t hash;
    uint32_t record;  // where the entry's record starts in the directory
    uint32_t index;
    uint32_t nameLength;
  };

  // Reads the record `slot` points at into *entry (its name in *storage);
  // false when it cannot be read or is not the one the slot was made for.
  bool matches(const Slot& slot, ZipEntry* entry, HeapPtr<char>* storage) const;

  const ZipReader* reader_ = nullptr;
  MappedBlock table_;
  Slot* slots_ = nullptr;
  // Per slot: 0 when empty, else the top byte of the name's hash (never 0).
  unsigned char* tags_ = nullptr;
  size_t mask_ = 0;
  size_t entries_ = 0;
  HashKey key_ = {};
};

// Puts the bootstrap jar at `bootstrapJarPath` first for the boot class
// loader, on the main environment during agent load: a JVM that publishes
// "sun.boot.class.path" gets the jar prepended to it ("<jar>:<old value>");
// one that answers NOT_AVAILABLE (every JVM from 9 on) gets emulation
// instead, the property untouched. Any other error reading or writing the
// property is fatal. The property names the jar by path, and the JVM opens
// it later: before patching, the jar must pass openCheckedBootstrapJar and
// the path must lead to that very file, else "Error opening jar file %s",
// advice line, exit status 3.
void putBootstrapJarFirst(jvmtiEnv* jvmti, const char* bootstrapJarPath);

// Turns boot class path emulation on for the bootstrap jar at `path`: takes
// the jar the cache check left open, or opens it relative to the bootstrap
// folder's descriptor with the same checks (openCheckedBootstrapJar), keeps
// it open for the rest of the process and indexes its entry names. A jar
// that cannot be opened, fails the checks or cannot be indexed is fatal:
// "Error opening jar file %s", advice line, exit status 3. Called once, during agent load, before
// any class file load event is enabled.
void bcp_emu_init(const char* path);

// The emulation step of the class file load hook: when emulation is on and
// the bootstrap jar has a non-empty entry `name` + ".class" (the two classes
// above excepted), stores a copy of the entry's bytes, allocated with
// Allocate on `jvmti_env` for the VM to release, and its length in the two
// outputs. Any other case (emulation off, no entry, a damaged entry, an
// empty one, a failed Allocate) leaves the outputs untouched. Safe on any
// number of threads: only extraction is serialised.
void bcp_emu_ClassFileLoadHook(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jclass class_being_redefined,
                               jobject loader, const char* name, jobject protection_domain,
                               jint* new_class_data_len, unsigned char** new_class_data);

// Turns emulation off and releases the jar; only for tests, when no hook can
// be running.
void bcp_emu_resetForTest();
