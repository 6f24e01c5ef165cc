# Toolchain for the Linux x86-64 agent on musl (Alpine), with Zig's driver.
include(${CMAKE_CURRENT_LIST_DIR}/zig-cross.cmake)
kestorin_zig_cross(x86_64-linux-musl Linux x86_64)
# Its programs are static musl programs: they run here as they are.
set(KESTORIN_TARGET_RUNS_HERE ON)
# Its unit tests too, with GoogleTest and zlib built from source
# (cmake/test_libraries.cmake).
set(KESTORIN_UNIT_TESTS_FROM_SOURCE ON)
