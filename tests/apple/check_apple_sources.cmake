# Compiles every core source as on macOS (__APPLE__ defined, the Linux macros
# undefined) with -fsyntax-only and warnings as errors, against the stand-in
# <crt_externs.h> beside this script. Arguments: CXX, SOURCES and INCLUDES
# (lists joined with "|").
string(REPLACE "|" ";" sources "${SOURCES}")
string(REPLACE "|" ";" includes "${INCLUDES}")
get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
set(flags -std=c++17 -fsyntax-only -Wall -Wextra -Wshadow -Wformat=2 -Werror
          -fno-exceptions -fno-rtti
          -D__APPLE__ -D__MACH__ -U__linux__ -U__linux -Ulinux -U__gnu_linux__
          -I${here} -include ${here}/linux_only.h)
foreach(dir IN LISTS includes)
  list(APPEND flags -I${dir})
endforeach()
set(failed)
foreach(source IN LISTS sources)
  execute_process(COMMAND ${CXX} ${flags} ${source}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message("${source}:\n${out}${err}")
    list(APPEND failed ${source})
  endif()
endforeach()
list(LENGTH sources count)
if(failed)
  message(FATAL_ERROR "macOS code paths do not compile: ${failed}")
endif()
message(STATUS "macOS code paths compile: ${count} sources")
