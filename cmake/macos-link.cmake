# Read after CMake's Darwin platform rules (CMAKE_USER_MAKE_RULES_OVERRIDE of
# the macOS toolchain files): shared libraries are linked by ld64.lld
# directly, for the one architecture of the tree, against libSystem alone,
# with the target's own link options (its export list) and the install name
# the target names. Undefined symbols are link errors (ld64's default).
# Executables, which only CMake's compiler checks link, keep the driver.
foreach(lang C CXX)
  set(CMAKE_${lang}_CREATE_SHARED_LIBRARY
      "${KESTORIN_LD64} -dylib -arch ${KESTORIN_MACOS_ARCH} -platform_version macos ${KESTORIN_MACOS_MINIMUM} ${KESTORIN_MACOS_MINIMUM} <LINK_FLAGS> -o <TARGET> <SONAME_FLAG> <TARGET_INSTALLNAME_DIR><TARGET_SONAME> <OBJECTS> <LINK_LIBRARIES> ${KESTORIN_MACOS_LIBSYSTEM}")
endforeach()
