# Toolchain for the macOS arm64 (Apple silicon) slice of the agent.
include(${CMAKE_CURRENT_LIST_DIR}/zig-cross.cmake)
kestorin_zig_cross(aarch64-macos.11.0 Darwin arm64)
set(KESTORIN_MACOS_ARCH arm64)
