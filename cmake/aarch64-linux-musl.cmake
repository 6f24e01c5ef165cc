# Toolchain for the Linux aarch64 agent on musl (Alpine), with Zig's driver;
# its unit tests run under qemu-aarch64 (Debian qemu-user).
include(${CMAKE_CURRENT_LIST_DIR}/zig-cross.cmake)
kestorin_zig_cross(aarch64-linux-musl Linux aarch64)
find_program(KESTORIN_QEMU_aarch64 qemu-aarch64)
if(KESTORIN_QEMU_aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTORIN_QEMU_aarch64})
endif()
