/* An ELF build id note with room for a SHA-1 (NT_GNU_BUILD_ID, name "GNU"):
   Zig 0.11's driver accepts -Wl,--build-id but never hands it to its
   linker, so zig-cc links this note in and fill-build-id writes the hash of
   the linked file into it, as GNU ld and lld do for --build-id=sha1. The
   section is named .note.gnu.build_id because Zig drops every input section
   named .note.gnu.build-id; fill-build-id gives it that name afterwards
   (of the same length, in place). Clang makes a section named .note* an
   SHT_NOTE one, which the linker keeps through --gc-sections and gives a
   PT_NOTE segment. Valid C and C++: the link's driver compiles it in its
   own language. */
struct kestorin_build_id_note {
  unsigned int name_size, descriptor_size, type;
  char name[4];
  unsigned char descriptor[20];
};
__attribute__((section(".note.gnu.build_id"), aligned(4), used))
static const struct kestorin_build_id_note kestorin_build_id_note = {4, 20, 3, "GNU", {0}};
