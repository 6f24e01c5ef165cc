# Toolchain for the Windows x86-64 agent (kestorin64.dll) and its unit tests:
# Debian's mingw-w64 (GCC 12, the posix thread model, whose C++ headers the
# tests' GoogleTest needs; the agent itself calls no pthreads). Programs and
# DLLs link msvcrt.dll and KERNEL32.dll; the compiler's runtime is linked in
# statically, so nothing of mingw's own DLLs is needed where they run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
find_program(CMAKE_AR NAMES x86_64-w64-mingw32-gcc-ar-posix x86_64-w64-mingw32-ar)
find_program(CMAKE_RANLIB NAMES x86_64-w64-mingw32-gcc-ranlib-posix x86_64-w64-mingw32-ranlib)
find_program(CMAKE_NM NAMES x86_64-w64-mingw32-nm)
find_program(CMAKE_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
# Headers and libraries of the target only from mingw's own root; programs
# (the JDK's javac for the JNI headers, pkg-config) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/x86_64-w64-mingw32/lib/pkgconfig)
# libdeflate has no mingw package: it is built from Debian's source folder.
if(NOT KESTORIN_LIBDEFLATE_SOURCE)
  file(GLOB KESTORIN_LIBDEFLATE_SOURCE LIST_DIRECTORIES true
       /var/cache/kestorin/libdeflate/libdeflate-*)
endif()
set(KESTORIN_LIBDEFLATE_SOURCE ${KESTORIN_LIBDEFLATE_SOURCE}
    CACHE PATH "libdeflate's source folder, built for this target")
set(KESTORIN_WINDOWS_MINGW ON)
