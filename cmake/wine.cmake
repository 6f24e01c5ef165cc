# The Windows trees run their x86-64 programs under Wine (Debian wine64),
# each tree in a Wine prefix of its own (wine-prefix/ in the tree), through
# the emulator cmake/wine/wine-run. The CTest fixture "wine" starts the
# prefix's server before the first test and ends it after the last one
# (kestorin_wine_fixture). Without Wine the tree builds the DLL alone, as
# the arm64 one does (no emulator: nothing of it can run here).
find_program(KESTORIN_WINE wine)
find_program(KESTORIN_WINESERVER wineserver)
if(KESTORIN_WINE AND KESTORIN_WINESERVER)
  set(KESTORIN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine/wine-run ${KESTORIN_WINE_PREFIX})
else()
  message(STATUS "No wine and wineserver (Debian wine64, wine): the Windows tests are not built")
endif()

# Adds the setup and cleanup tests of the fixture "wine" (once per tree):
# every test that runs a Windows program names it in FIXTURES_REQUIRED.
function(kestorin_wine_fixture)
  get_property(added GLOBAL PROPERTY KESTORIN_WINE_FIXTURE)
  if(added OR NOT KESTORIN_WINE_PREFIX)
    return()
  endif()
  set_property(GLOBAL PROPERTY KESTORIN_WINE_FIXTURE ON)
  add_test(NAME wine_server_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
  add_test(NAME wine_server_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
  set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine LABELS unit)
  set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine LABELS unit)
endfunction()
