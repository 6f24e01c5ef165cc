cmake_minimum_required(VERSION 3.18)
# Lays out OUT as a JDK whose bin/java runs the JDK at JDK (built for another
# machine) under EMULATOR. The JVM takes "java.home" from the real path of
# libjvm.so, and its launcher finds libjvm.so from the real path of its own
# executable, so both are real files inside OUT (a hard link where possible);
# everything else links to JDK. Then java.home is OUT, and a JVM the agent
# starts from java.home runs under the emulator too.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/bin ${OUT}/lib/server)

function(link_all_but from to)
  file(GLOB entries LIST_DIRECTORIES true ${from}/*)
  foreach(entry IN LISTS entries)
    get_filename_component(name ${entry} NAME)
    if(NOT name IN_LIST ARGN)
      file(CREATE_LINK ${entry} ${to}/${name} SYMBOLIC)
    endif()
  endforeach()
endfunction()

link_all_but(${JDK} ${OUT} bin lib)
link_all_but(${JDK}/bin ${OUT}/bin java)
link_all_but(${JDK}/lib ${OUT}/lib server)
link_all_but(${JDK}/lib/server ${OUT}/lib/server libjvm.so)
file(CREATE_LINK ${JDK}/lib/server/libjvm.so ${OUT}/lib/server/libjvm.so COPY_ON_ERROR)
file(CREATE_LINK ${JDK}/bin/java ${OUT}/bin/java.emulated COPY_ON_ERROR)

# file(COPY) gives the launcher script its permissions (file(CHMOD) needs
# CMake 3.19).
# "-0" keeps the launcher's own path as the JVM's argv[0] (/proc/self/cmdline).
file(WRITE ${OUT}/launcher/java
     "#!/bin/sh\nexec \"${EMULATOR}\" -0 \"$0\" \"${OUT}/bin/java.emulated\" \"$@\"\n")
file(COPY ${OUT}/launcher/java DESTINATION ${OUT}/bin FILE_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(REMOVE_RECURSE ${OUT}/launcher)
