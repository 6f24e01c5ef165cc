# Fails unless LIBRARY exports exactly the symbols the JVM and the Java side
# bind to: the entry points, the event callbacks, the natives and issetugid.
set(expected
  Agent_OnLoad
  Agent_OnUnload
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_getAllLoadedClassesImpl
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_redefineClassesImpl
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_retransformClassesImpl
  Java_com_tovalinex_reload_jvmti_MinimalInstrumentation_setNativeMethodPrefixImpl
  callback_ClassFileLoadHook
  callback_VMInit
  issetugid)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${out}")
set(actual)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]+ ([A-Za-z]) (.+)$" "\\1;\\2" fields "${line}")
  list(GET fields 0 kind)
  list(GET fields 1 name)
  # Version-script nodes show up as absolute symbols; they are not code.
  if(NOT kind STREQUAL "A")
    list(APPEND actual ${name})
  endif()
endforeach()
list(SORT actual)
list(SORT expected)
set(unexpected ${actual})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
if(unexpected OR missing)
  message(FATAL_ERROR "Exported symbols differ.\n unexpected: ${unexpected}\n missing: ${missing}")
endif()
message(STATUS "exports: ${actual}")
