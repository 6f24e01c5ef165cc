# Read after CMake's Darwin platform rules (CMAKE_USER_MAKE_RULES_OVERRIDE of
# the macOS toolchain files): shared libraries are linked by ld64.lld
# directly, for the one architecture of the tree, against libSystem alone,
# with the target's own link options (its export list) and the install name
# the target names. Undefined symbols are link errors (ld64's default).
# Executables, which only CMake's compiler checks link, keep the driver.
# ZERO_AR_DATE makes the linker write no object's modification time into the
# debug map: the file, its UUID (a hash of it) and so a release stay the same
# whenever its objects were compiled. dsymutil checks no time of 0.
foreach(lang C CXX)
  set(CMAKE_${lang}_CREATE_SHARED_LIBRARY
      "${CMAKE_COMMAND} -E env ZERO_AR_DATE=1 ${KESTORIN_LD64} -dylib -arch ${KESTORIN_MACOS_ARCH} -platform_version macos ${KESTORIN_MACOS_MINIMUM} ${KESTORIN_MACOS_MINIMUM} <LINK_FLAGS> -o <TARGET> <SONAME_FLAG> <TARGET_INSTALLNAME_DIR><TARGET_SONAME> <OBJECTS> <LINK_LIBRARIES> ${KESTORIN_MACOS_LIBSYSTEM}")
endforeach()
