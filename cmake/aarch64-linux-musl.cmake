# Toolchain for the Linux aarch64 agent on musl (Alpine), with Zig's driver.
include(${CMAKE_CURRENT_LIST_DIR}/zig-cross.cmake)
kestorin_zig_cross(aarch64-linux-musl Linux aarch64)
# Its programs run under qemu-aarch64 (Debian qemu-user): the unit tests are
# one static musl program, which Debian 12's qemu runs as it is (unlike an
# arm64 HotSpot). Their libraries are built from source, as for x86-64 musl
# (cmake/test_libraries.cmake).
find_program(KESTORIN_QEMU_aarch64 qemu-aarch64)
if(KESTORIN_QEMU_aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTORIN_QEMU_aarch64})
endif()
set(KESTORIN_UNIT_TESTS_FROM_SOURCE ON)
