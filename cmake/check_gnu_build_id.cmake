# Checks that LIBRARY (an ELF file) carries a GNU build id note with a SHA-1
# (40 hex digits): debuggers find the release's separate debug information
# by it, and a content hash keeps the release reproducible where a random
# id (--build-id=uuid) would not. READELF reads the file's architecture.
#   cmake -DREADELF=... -DLIBRARY=... -P check_gnu_build_id.cmake
execute_process(COMMAND ${READELF} -n ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -n ${LIBRARY} failed (${rc})")
endif()
string(REGEX MATCHALL "Build ID: [0-9a-f]+" ids "${out}")
list(LENGTH ids count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${LIBRARY} has ${count} GNU build id notes, not one:\n${out}")
endif()
string(REGEX REPLACE "Build ID: " "" id "${ids}")
string(LENGTH "${id}" length)
if(NOT length EQUAL 40)
  message(FATAL_ERROR "${LIBRARY}'s build id ${id} is not a SHA-1 (40 hex digits)")
endif()
message(STATUS "${LIBRARY}: build id ${id}")
