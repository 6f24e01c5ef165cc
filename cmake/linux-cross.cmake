# What every Linux cross toolchain of this project shares, included by the
# toolchain files: the Debian multiarch packages of `triplet` (libdeflate,
# libzip, the test libraries), found through their pkg-config descriptions,
# and `qemu`, the qemu-user program (Debian qemu-user) that runs the tests
# built for it, unless the caller names another emulator: the kernel need
# not run such programs itself.
macro(kestorin_linux_cross triplet qemu)
  set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triplet}/pkgconfig:/usr/share/pkgconfig)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(KESTORIN_QEMU_${triplet} ${qemu})
    if(KESTORIN_QEMU_${triplet})
      set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTORIN_QEMU_${triplet}})
    endif()
  endif()
endmacro()
