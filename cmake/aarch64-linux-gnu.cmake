# Toolchain for the Linux aarch64 agent (g++-aarch64-linux-gnu, arm64 libdeflate).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/i386-linux-gnu)
# pkg-config reads the arm64 packages' descriptions (libdeflate, libzip).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Tests built here run under qemu-user (Debian qemu-user) unless the caller
# names another emulator; it finds the arm64 libraries (libc6:arm64 and the
# rest) where multiarch installs them.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESTORIN_QEMU_AARCH64 qemu-aarch64)
  if(KESTORIN_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTORIN_QEMU_AARCH64})
  endif()
endif()
