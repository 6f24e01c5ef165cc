# Runs a load check program on LIBRARY with every name of MAP's global list,
# through EMULATOR when given: load_check.c here, a musl program that musl's
# dynamic loader starts, or tests/windows/load_check.c under Wine. Fails
# unless the agent stopped the process with its FATAL line and exit status 3.
# Arguments: PROGRAM, LIBRARY, MAP, optionally EMULATOR.
file(READ ${MAP} map)
string(REGEX MATCH "global:([^}]*)local:" global "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*" names "${CMAKE_MATCH_1}")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${LIBRARY} ${names}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status STREQUAL "3")
  message(FATAL_ERROR "exit status ${status}, not 3")
endif()
if(NOT err MATCHES "(^|\n)Kestorin-JVMTI \\[FATAL\\] ")
  message(FATAL_ERROR "no FATAL line on standard error")
endif()
list(LENGTH names count)
message(STATUS "${LIBRARY}: loaded with every import bound, ${count} exports found, fatal stop with status 3")
