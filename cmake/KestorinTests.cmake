# How the project's tests are compiled and how every GoogleTest program
# becomes CTest tests.
include(GoogleTest)

# Compile options of the test code: the core's warnings, and in an optimized
# build -Og in place of the build type's optimization. The code under test
# (the core, the agent library) keeps the build type's flags; the test code
# around it, most of what a tree compiles, builds in a third less time at -Og
# (half for the scenario programs) and stays debuggable.
set(KESTORIN_TEST_COMPILE_OPTIONS ${KESTORIN_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:-Og>)

# kestorin_discover_tests(<target> LABELS <label>... [TIMEOUT <seconds>]
#                         [FIXTURES_REQUIRED <fixture>]
#                         [NO_PRETTY_VALUES] [RUN_SERIAL <regex>...])
#
# Registers each test of <target> as a CTest test with every label in LABELS,
# each requiring the CTest fixture FIXTURES_REQUIRED if given.
# A test whose name matches a RUN_SERIAL expression runs alone, so that one
# `ctest -j` pass can hold the scenarios that start many JVMs at once or kill
# them beside everything else.
#
# gtest_discover_tests gives every discovered test the same properties, and
# none of them a list; so the further labels and RUN_SERIAL are set by a CTest
# script that runs after the discovered tests are read, from the list of their
# names (which leaves out names with square brackets: those keep the first
# label only).
function(kestorin_discover_tests target)
  cmake_parse_arguments(arg "NO_PRETTY_VALUES" "TIMEOUT;FIXTURES_REQUIRED" "LABELS;RUN_SERIAL"
                        ${ARGN})
  if(NOT arg_LABELS)
    message(FATAL_ERROR "kestorin_discover_tests(${target}): no LABELS")
  endif()
  list(GET arg_LABELS 0 first_label)
  set(properties LABELS ${first_label})
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_FIXTURES_REQUIRED)
    list(APPEND properties FIXTURES_REQUIRED ${arg_FIXTURES_REQUIRED})
  endif()
  set(options)
  if(arg_NO_PRETTY_VALUES)
    list(APPEND options NO_PRETTY_VALUES)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    ${options}
    TEST_LIST ${target}_TESTS
    PROPERTIES ${properties})

  list(LENGTH arg_LABELS label_count)
  if(label_count EQUAL 1 AND NOT arg_RUN_SERIAL)
    return()
  endif()
  set(tests "\${${target}_TESTS}")
  set(script "if(DEFINED ${target}_TESTS)\n")
  if(label_count GREATER 1)
    string(APPEND script "  set_tests_properties(${tests} PROPERTIES LABELS \"${arg_LABELS}\")\n")
  endif()
  if(arg_RUN_SERIAL)
    list(JOIN arg_RUN_SERIAL "|" serial_regex)
    string(APPEND script
      "  set(serial ${tests})\n"
      "  list(FILTER serial INCLUDE REGEX [==[${serial_regex}]==])\n"
      "  if(serial)\n"
      "    set_tests_properties(\${serial} PROPERTIES RUN_SERIAL TRUE)\n"
      "  endif()\n")
  endif()
  string(APPEND script "endif()\n")
  set(script_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${script_file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script_file})
endfunction()

