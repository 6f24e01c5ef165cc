# What every toolchain built on Zig's C and C++ driver shares (Zig 0.11,
# installed by scripts/install-deps.sh), included by the toolchain files of
# the musl and macOS agents. Zig brings the target's C library headers and
# link stubs (musl 1.2.4; macOS 11 to 13) and builds what a link for the
# target needs (musl's C library, compiler-rt) into its own cache on first
# use.
#
# Nothing of this machine's Debian packages can be linked for these targets:
# libdeflate is built from the source folder KESTORIN_LIBDEFLATE_SOURCE
# (Debian's source package, fetched by install-deps.sh), and the host's
# library and header folders are kept out of every search.
#
# kestorin_zig_cross(<zig target> <CMake system name> <processor>)
macro(kestorin_zig_cross target system processor)
  set(CMAKE_SYSTEM_NAME ${system})
  set(CMAKE_SYSTEM_PROCESSOR ${processor})
  set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/zig-cc)
  set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/zig-c++)
  set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ar CACHE FILEPATH "Zig's archiver")
  set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/zig-ranlib CACHE FILEPATH "Zig's ranlib")
  # LLVM's binary tools read every target's files (the checks of the
  # exports and the linkage).
  find_program(CMAKE_NM NAMES llvm-nm-14 llvm-nm)
  find_program(CMAKE_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
  find_program(CMAKE_READELF NAMES llvm-readelf-14 llvm-readelf)
  set(CMAKE_C_COMPILER_TARGET ${target})
  set(CMAKE_CXX_COMPILER_TARGET ${target})
  set(KESTORIN_ZIG_TARGET ${target})
  # CMake's compiler checks compile only: linking their C++ program would
  # have Zig build the target's libc++ first, for minutes, and nothing built
  # here needs it.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  # Programs (the JDK's javac for the JNI headers, pkg-config) come from this
  # machine; libraries, headers and packages only from the target's root,
  # which holds nothing: what the target needs is built here.
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/zig/no-root)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_CURRENT_LIST_DIR}/zig/no-root)
  if(NOT KESTORIN_LIBDEFLATE_SOURCE)
    file(GLOB KESTORIN_LIBDEFLATE_SOURCE LIST_DIRECTORIES true
         /var/cache/kestorin/libdeflate/libdeflate-*)
  endif()
  set(KESTORIN_LIBDEFLATE_SOURCE ${KESTORIN_LIBDEFLATE_SOURCE}
      CACHE PATH "libdeflate's source folder, built for this target")
  # The folder of the zig program the wrapper scripts run.
  if(DEFINED ENV{KESTORIN_ZIG})
    get_filename_component(KESTORIN_ZIG_HOME $ENV{KESTORIN_ZIG} DIRECTORY)
  else()
    set(KESTORIN_ZIG_HOME /opt/kestorin/zig-0.11.0)
  endif()
  if(${system} STREQUAL Darwin)
    # Zig's own Mach-O linker exports every symbol, hidden ones too, and
    # takes no export list: dylibs are linked by LLVM's ld64.lld (Debian
    # lld-14) against the libSystem stub Zig ships for macOS 11
    # (cmake/macos-link.cmake). That linker signs arm64 output ad hoc.
    set(KESTORIN_MACOS_LIBSYSTEM ${KESTORIN_ZIG_HOME}/lib/libc/darwin/libSystem.11.tbd)
    set(KESTORIN_MACOS_MINIMUM 11.0)
    find_program(KESTORIN_LD64 NAMES ld64.lld-14 ld64.lld REQUIRED)
    set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/macos-link.cmake)
  endif()
endmacro()
