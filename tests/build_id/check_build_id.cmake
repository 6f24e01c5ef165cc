# Every link of a target stamped by kestorin_add_build_id gives it a new
# build identifier, and only a link does; SOURCE_DATE_EPOCH fixes it. Builds
# the small library of project/ in WORK, with the agent's build settings
# from ROOT, and reads the identifier out of the linked file after each step:
#   cmake -DROOT=<source tree> -DWORK=<scratch folder> -DGENERATOR=<generator>
#         -DCXX=<compiler> [-DTOOLCHAIN=<toolchain file>] -P check_build_id.cmake
cmake_minimum_required(VERSION 3.18)

set(version 9.8.7)
set(stamp "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z")
string(REPLACE "." "\\." id_pattern "${version}-${stamp}")
# 2016-02-04T00:54:42Z
set(epoch 1454547282)
set(epoch_id "${version}-2016-02-04T00:54:42Z")

file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/project/ DESTINATION ${WORK}/src)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}\nfailed (${result}):\n${output}")
  endif()
endfunction()

function(configure)
  set(toolchain)
  if(TOOLCHAIN)
    set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  endif()
  run(${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/build -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} ${toolchain} -DKESTORIN_ROOT=${ROOT} ${ARGN})
endfunction()

# Builds with SOURCE_DATE_EPOCH set to `source_date_epoch`, or unset when it
# is empty, and stores the library's one identifier in `id_var`.
function(build source_date_epoch id_var)
  if(source_date_epoch)
    set(environment SOURCE_DATE_EPOCH=${source_date_epoch})
  else()
    set(environment --unset=SOURCE_DATE_EPOCH)
  endif()
  run(${CMAKE_COMMAND} -E env ${environment} ${CMAKE_COMMAND} --build ${WORK}/build)
  file(GLOB library ${WORK}/build/out/*stamped*)
  file(STRINGS ${library} texts REGEX "${id_pattern}")
  set(ids)
  foreach(text IN LISTS texts)
    string(REGEX MATCHALL "${id_pattern}" found "${text}")
    list(APPEND ids ${found})
  endforeach()
  list(LENGTH ids count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${library} holds ${count} build identifiers, not one: ${ids}")
  endif()
  set(${id_var} ${ids} PARENT_SCOPE)
endfunction()

# The identifier has a resolution of one second.
function(next_second)
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
endfunction()

function(change_header)
  file(APPEND ${WORK}/src/stamped.h "// changed\n")
endfunction()

function(expect condition_text)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${condition_text}")
  endif()
endfunction()

configure()
build("" first)
message(STATUS "first build: ${first}")

next_second()
build("" unchanged)
expect("a build with nothing changed linked again: ${first}, then ${unchanged}"
       unchanged STREQUAL first)

next_second()
change_header()
build("" after_header)
message(STATUS "after a header change: ${after_header}")
expect("a header change relinked with the old identifier ${first}"
       NOT after_header STREQUAL first)

next_second()
configure(-DEXTRA_LINK_OPTIONS=-Wl,-O1)
build("" after_flag)
message(STATUS "after a link flag change: ${after_flag}")
expect("a link flag change relinked with the old identifier ${after_header}"
       NOT after_flag STREQUAL after_header)

change_header()
build(${epoch} fixed)
expect("SOURCE_DATE_EPOCH=${epoch} gave ${fixed}, not ${epoch_id}" fixed STREQUAL epoch_id)
next_second()
change_header()
build(${epoch} fixed_again)
expect("SOURCE_DATE_EPOCH=${epoch} gave ${fixed_again} on a later link"
       fixed_again STREQUAL epoch_id)
message(STATUS "with SOURCE_DATE_EPOCH=${epoch}: ${fixed}")

file(REMOVE_RECURSE ${WORK})
