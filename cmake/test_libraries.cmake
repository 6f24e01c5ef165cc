# The libraries of the unit tests built from source for the target, for a
# toolchain with no packages to link (the x86-64 musl tree): GoogleTest and
# GoogleMock from Debian's googletest source (libgtest-dev installs it in
# /usr/src/googletest), and zlib, the zip writer of the test fixtures, from
# Debian's source package (install-deps.sh fetches it beside libdeflate's).
# libzip and OpenSSL, the independent references the tests compare the
# agent's zip reader and MD5 with, are not built: that would cost the CI more
# than those comparisons add beside the glibc trees'; the tests that make
# them skip (tests/support/references.h). Zig builds the target's libc++
# into its cache on first use (minutes, once per machine).
set(KESTORIN_GOOGLETEST_SOURCE /usr/src/googletest
    CACHE PATH "GoogleTest's source folder, built for this target")
if(NOT EXISTS ${KESTORIN_GOOGLETEST_SOURCE}/googletest/include/gtest/gtest.h)
  message(FATAL_ERROR "No GoogleTest source in '${KESTORIN_GOOGLETEST_SOURCE}': "
                      "install libgtest-dev, or set KESTORIN_GOOGLETEST_SOURCE")
endif()
if(NOT KESTORIN_ZLIB_SOURCE)
  file(GLOB KESTORIN_ZLIB_SOURCE LIST_DIRECTORIES true /var/cache/kestorin/libdeflate/zlib-*)
endif()
set(KESTORIN_ZLIB_SOURCE ${KESTORIN_ZLIB_SOURCE} CACHE PATH "zlib's source folder, built for this target")
if(NOT EXISTS ${KESTORIN_ZLIB_SOURCE}/zlib.h)
  message(FATAL_ERROR "No zlib source in '${KESTORIN_ZLIB_SOURCE}': "
                      "run scripts/install-deps.sh cross, or set KESTORIN_ZLIB_SOURCE")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KESTORIN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(dir ${KESTORIN_ZLIB_SOURCE})
add_library(kestorin_test_zlib STATIC
  ${dir}/adler32.c ${dir}/compress.c ${dir}/crc32.c ${dir}/deflate.c ${dir}/infback.c
  ${dir}/inffast.c ${dir}/inflate.c ${dir}/inftrees.c ${dir}/trees.c ${dir}/uncompr.c
  ${dir}/zutil.c)
target_compile_options(kestorin_test_zlib PRIVATE -O2 -w)
target_compile_definitions(kestorin_test_zlib PRIVATE HAVE_UNISTD_H HAVE_STDARG_H)
target_include_directories(kestorin_test_zlib PUBLIC ${dir})
add_library(ZLIB::ZLIB ALIAS kestorin_test_zlib)
unset(dir)
