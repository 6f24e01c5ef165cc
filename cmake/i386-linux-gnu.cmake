# Toolchain for the 32-bit x86 Linux agent (g++-12-multilib, i386 libzip).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu)
# pkg-config reads the i386 packages' descriptions (libzip, libdeflate).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# The kernel may not run 32-bit programs itself; tests built here run under
# qemu-user (Debian qemu-user) unless the caller names another emulator.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESTORIN_QEMU_I386 qemu-i386)
  if(KESTORIN_QEMU_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTORIN_QEMU_I386})
  endif()
endif()
