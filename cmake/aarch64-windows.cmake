# Toolchain for the Windows arm64 agent (kestorin64.dll), with Zig's C
# driver: Debian has no aarch64 mingw-w64. The DLL is linked by `zig cc`
# (never `zig c++`, whose link would export libunwind's symbols); Zig brings
# mingw-w64's headers and import libraries for the target. Zig 0.11 cannot
# link GoogleTest for Windows, so this tree builds the library alone.
include(${CMAKE_CURRENT_LIST_DIR}/zig-cross.cmake)
kestorin_zig_cross(aarch64-windows-gnu Windows ARM64)
