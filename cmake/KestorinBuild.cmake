# Shared build settings: the warnings, the build identifier and sanitizer
# flags.

# The warnings of everything this project compiles: the core, the tests, the
# fuzz targets and the benchmarks.
set(KESTORIN_WARNINGS -Wall -Wextra -Wshadow -Wformat=2)
if(KESTORIN_WARNINGS_AS_ERRORS)
  list(APPEND KESTORIN_WARNINGS -Werror)
endif()

set(KESTORIN_BUILD_ID_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build_id.cmake)
get_filename_component(KESTORIN_BUILD_ID_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)

# Gives `target` its own definition of the build identifier ("<version>-<UTC
# build time>"), stamped on every link: a step that runs as part of the link
# writes the definition with the time of that link and compiles it into an
# object on the link line. Whatever relinks the target (a source, a header,
# a flag, a library) so gives it a new identifier, and the step itself never
# makes an unchanged target link again.
function(kestorin_add_build_id target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_id)
  set(source ${dir}/build_id.cpp)
  set(object ${dir}/build_id${CMAKE_CXX_OUTPUT_EXTENSION})
  # The flags every C++ compile of the target gets from the toolchain.
  separate_arguments(flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
  if(CMAKE_CXX_COMPILER_TARGET)
    list(APPEND flags ${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET})
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND flags ${CMAKE_CXX_COMPILE_OPTIONS_SYSROOT}${CMAKE_SYSROOT})
  endif()
  foreach(arch IN LISTS CMAKE_OSX_ARCHITECTURES)
    list(APPEND flags -arch ${arch})
  endforeach()
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND ${CMAKE_COMMAND} -DOUT=${source} -DVERSION=${PROJECT_VERSION}
            -P ${KESTORIN_BUILD_ID_SCRIPT}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${CMAKE_CXX_COMPILE_OPTIONS_PIC}
            -I${KESTORIN_BUILD_ID_INCLUDE} -c ${source} -o ${object}
    BYPRODUCTS ${source} ${object}
    COMMENT "Stamping build identifier for ${target}"
    VERBATIM)
  target_link_options(${target} PRIVATE ${object})
endfunction()

if(KESTORIN_SANITIZE STREQUAL "address")
  set(KESTORIN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                              -fno-sanitize-recover=undefined)
elseif(KESTORIN_SANITIZE STREQUAL "thread")
  set(KESTORIN_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KESTORIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTORIN_SANITIZE must be empty, address or thread")
endif()
if(KESTORIN_SANITIZE_FLAGS)
  add_compile_options(${KESTORIN_SANITIZE_FLAGS})
  add_link_options(${KESTORIN_SANITIZE_FLAGS})
  # The zip reader sizes every buffer of the central directory exactly, so
  # that a read past a record's end is a read past the buffer.
  add_compile_definitions(KESTORIN_EXACT_WINDOWS)
endif()
