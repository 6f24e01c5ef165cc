# Shared build settings: the build identifier and sanitizer flags.

set(KESTORIN_BUILD_ID_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build_id.cmake)

# Gives `target` its own generated definition of the build identifier
# ("<version>-<UTC build time>"), regenerated whenever the core sources change.
function(kestorin_add_build_id target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_id.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DVERSION=${PROJECT_VERSION}
            -P ${KESTORIN_BUILD_ID_SCRIPT}
    DEPENDS ${KESTORIN_CORE_SOURCES} ${KESTORIN_BUILD_ID_SCRIPT}
    COMMENT "Stamping build identifier for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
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
endif()
