# The unit tests of the x86-64 Windows tree, one program run under Wine
# (cmake/wine.cmake): the fake-JVMTI tier and the pure modules, the same
# sources as on Linux (the fatal stops' death tests among them: GoogleTest
# runs each in a new process of this program, which works under Wine), and
# the Windows platform layer's own tests. Left out are the sources that test
# the POSIX twins (descriptors, modes and owners, posix_spawn, fork, the
# glibc bindings; logging_nix_test.cpp, argfile_test.cpp) and those built on
# C library faults (support/libc_faults.h) that have no Windows half: only
# malloc and the reads at an offset have one. What Wine or Windows cannot do
# (another owner, a DACL as set, symbolic links, POSIX modes, a shell script
# as a program, a failing dladdr, access or getpwuid) skips inside the tests,
# each with its reason. libzip and OpenSSL are not built for Windows: the
# comparisons with them skip, as in the musl tree.
add_executable(unit_tests
  agent_util_test.cpp
  md5_test.cpp
  name_hash_test.cpp
  parser_robustness_test.cpp
  zipfile_test.cpp
  jarinfo_test.cpp
  onload_test.cpp
  vminit_test.cpp
  hook_test.cpp
  natives_test.cpp
  tamsel_load_test.cpp
  boot_cp_emu_test.cpp
  exec_win_test.cpp
  folder_security_win_test.cpp
  platform_win_test.cpp
  launcher_options_test.cpp
  fatal_stops_test.cpp
  logging_test.cpp
  argfile_quoting_test.cpp
  ../support/libc_faults_win.cpp
)
kestorin_add_build_id(unit_tests)
target_include_directories(unit_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(unit_tests PRIVATE KESTORIN_PROJECT_VERSION="${PROJECT_VERSION}")
target_link_libraries(unit_tests PRIVATE kestorin_test_support kestorin_core
  GTest::gtest GTest::gmock GTest::gtest_main)
# The reads at an offset counted and failed (support/libc_faults_win.cpp):
# readAt by its C++ name; and malloc, as on POSIX.
target_link_options(unit_tests PRIVATE -Wl,--wrap=_Z6readAtxPvyy -Wl,--wrap=malloc)
# One program with the C++ runtime inside: nothing of mingw's DLLs needs to
# be found beside it under Wine.
target_link_options(unit_tests PRIVATE -static)
kestorin_wine_fixture()
kestorin_discover_tests(unit_tests LABELS unit FIXTURES_REQUIRED wine)
