# Toolchain for the macOS x86-64 (Intel) slice of the agent.
include(${CMAKE_CURRENT_LIST_DIR}/zig-cross.cmake)
kestorin_zig_cross(x86_64-macos.11.0 Darwin x86_64)
set(KESTORIN_MACOS_ARCH x86_64)
