cmake_minimum_required(VERSION 3.18)
# Lays out OUT as a JDK whose launcher runs the JDK at JDK (built for another
# machine) under EMULATOR:
#   cmake -DJDK=... -DOUT=... -DEMULATOR=... [-DROOT=...] -P emulated_jdk.cmake
# JDK and EMULATOR are paths as the JVMs see them: in the userland ROOT when
# they run chrooted into it (chroot_run.cpp, which binds the build tree, and
# so OUT, at its own path), on this machine when ROOT is empty. Where either
# is missing, OUT is removed, so the scenarios skip that JDK.
#
# The JVM takes "java.home" from the real path of libjvm.so, and its launcher
# finds libjvm.so from the real path of its own executable, so both are real
# files inside OUT (a hard link where possible); everything else links to
# JDK. Then java.home lies in OUT, and a JVM the agent starts from java.home
# runs under the emulator too. The launcher wrapped is java.home's: bin/java,
# or jre/bin/java for JDK 8, whose java.home is its jre/ folder.
file(REMOVE_RECURSE ${OUT})
if(NOT EXISTS ${ROOT}${JDK} OR NOT EXISTS ${ROOT}${EMULATOR})
  message(STATUS "No ${ROOT}${JDK} or no ${ROOT}${EMULATOR}: no emulated JDK at ${OUT}")
  return()
endif()

set(jre "")
if(IS_DIRECTORY ${ROOT}${JDK}/jre/lib)
  set(jre jre/)
endif()
set(launcher ${jre}bin/java)
file(GLOB jvms RELATIVE ${ROOT}${JDK}
     ${ROOT}${JDK}/${jre}lib/server/libjvm.so ${ROOT}${JDK}/${jre}lib/*/server/libjvm.so
     ${ROOT}${JDK}/${jre}lib/*/client/libjvm.so)
if(NOT jvms)
  message(FATAL_ERROR "No libjvm.so in ${ROOT}${JDK}")
endif()

# The folders on the way to the real files are made anew; in them, every
# other entry links to JDK's.
set(real ${launcher} ${jvms})
set(ancestors)
foreach(file IN LISTS real)
  get_filename_component(folder ${file} DIRECTORY)
  while(folder)
    list(APPEND ancestors ${folder})
    get_filename_component(folder ${folder} DIRECTORY)
  endwhile()
endforeach()

function(lay_out relative)
  file(MAKE_DIRECTORY ${OUT}/${relative})
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT}${JDK} ${ROOT}${JDK}/${relative}/*)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL launcher)
      file(CREATE_LINK ${ROOT}${JDK}/${entry} ${OUT}/${entry}.emulated COPY_ON_ERROR)
    elseif(entry IN_LIST real)
      if(IS_SYMLINK ${ROOT}${JDK}/${entry})
        message(FATAL_ERROR "${ROOT}${JDK}/${entry} is a symbolic link")
      endif()
      file(CREATE_LINK ${ROOT}${JDK}/${entry} ${OUT}/${entry} COPY_ON_ERROR)
    elseif(entry IN_LIST ancestors)
      lay_out(${entry})
    else()
      file(CREATE_LINK ${JDK}/${entry} ${OUT}/${entry} SYMBOLIC)
    endif()
  endforeach()
endfunction()
lay_out(.)

# file(COPY) gives the launcher script its permissions (file(CHMOD) needs
# CMake 3.19). It finds the real launcher beside itself, so a copy of the
# tree runs its own. "-0" keeps the script's path as the JVM's argv[0]
# (/proc/self/cmdline).
get_filename_component(bin ${OUT}/${launcher} DIRECTORY)
file(WRITE ${OUT}/script/java
     "#!/bin/sh\nexec \"${EMULATOR}\" -0 \"$0\" \"\${0%/*}/java.emulated\" \"$@\"\n")
file(COPY ${OUT}/script/java DESTINATION ${bin} FILE_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(REMOVE_RECURSE ${OUT}/script)
