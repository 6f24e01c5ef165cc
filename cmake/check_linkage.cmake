# Fails unless LIBRARY, as the dynamic loader sees it, loads on every Linux
# host with glibc 2.17 or later and nothing else installed:
# - it needs no shared library but the C library and the dynamic loader, and
#   libdl, libpthread and librt, where a glibc older than 2.34 keeps some of
#   its functions;
# - it needs no symbol version newer than GLIBC_2.17, and none but glibc's
#   (GLIBCXX_, CXXABI_ or GCC_ would mean libstdc++ or libgcc_s);
# - with BITS 32, it imports none of the calls without large-file support,
#   which fail with EOVERFLOW on inode numbers or sizes beyond 32 bits.
# With LIBC musl: it needs musl's C library alone (libc.so, which musl's
# dynamic loader takes as itself) and no symbol version at all.
# Arguments: READELF, OBJDUMP, LIBRARY, BITS, LIBC; SKIP_REASON skips the
# check.
cmake_minimum_required(VERSION 3.18)
if(DEFINED SKIP_REASON)
  message("Skipped: ${SKIP_REASON}")
  return()
endif()

set(glibc_floor 2.17)
set(allowed_needed
  libc.so.6 ld-linux-x86-64.so.2 ld-linux.so.2 ld-linux-aarch64.so.1 libdl.so.2 libpthread.so.0
  librt.so.1)
if(LIBC STREQUAL "musl")
  set(allowed_needed libc.so)
endif()
# The 32-bit names of the file calls whose large-file forms end in 64. fcntl
# is not among them: before glibc 2.28 it was the only name, and large-file
# code called it too.
set(non_large_file
  stat lstat fstat fstatat __xstat __lxstat __fxstat __fxstatat
  open openat creat fopen freopen tmpfile fseeko ftello fgetpos fsetpos
  lseek pread pwrite preadv pwritev preadv2 pwritev2 mmap truncate ftruncate
  readdir readdir_r scandir scandirat alphasort versionsort glob globfree ftw nftw
  statfs fstatfs statvfs fstatvfs posix_fadvise posix_fallocate fallocate lockf
  mkstemp mkostemp mkstemps mkostemps getrlimit setrlimit prlimit sendfile)

function(run_tool out)
  execute_process(COMMAND ${ARGN} ${LIBRARY}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed on ${LIBRARY}: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems)

run_tool(dynamic ${READELF} -d --wide)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed_lines "${dynamic}")
set(needed)
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]*)\\].*" "\\1" name "${line}")
  list(APPEND needed ${name})
  if(NOT name IN_LIST allowed_needed)
    list(APPEND problems "needs ${name}")
  endif()
endforeach()

# Every version the loader will insist on, with the file it is asked of.
run_tool(versions ${READELF} -V --wide)
string(REGEX MATCHALL "File: [^ \t\n]+|Name: [^ \t\n]+" version_fields "${versions}")
set(file "")
set(newest 0)
foreach(field IN LISTS version_fields)
  string(REGEX REPLACE "^(File|Name): " "" value "${field}")
  if(field MATCHES "^File: ")
    set(file ${value})
  elseif(LIBC STREQUAL "musl")
    list(APPEND problems "needs version ${value} of ${file}")
  elseif(value MATCHES "^GLIBC_([0-9]+(\\.[0-9]+)*)$")
    set(number ${CMAKE_MATCH_1})
    if(number VERSION_GREATER glibc_floor)
      list(APPEND problems "needs ${value} of ${file}")
    endif()
    if(number VERSION_GREATER newest)
      set(newest ${number})
    endif()
  else()
    list(APPEND problems "needs version ${value} of ${file}")
  endif()
endforeach()

# The imports: "(VERSION) name", "VERSION name" or "Base name".
run_tool(symbols ${OBJDUMP} -T)
string(REGEX MATCHALL "\\*UND\\*[ \t]+[0-9a-f]+[^\n]*" imports "${symbols}")
set(import_count 0)
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^\\*UND\\*[ \t]+[0-9a-f]+[ \t]+" "" rest "${line}")
  string(REGEX REPLACE "^.*[ \t]" "" name "${rest}")
  string(REGEX REPLACE "[ \t]*[^ \t]+$" "" version "${rest}")
  string(REGEX REPLACE "[()]" "" version "${version}")
  math(EXPR import_count "${import_count} + 1")
  if(LIBC STREQUAL "musl" AND NOT version MATCHES "^(Base)?$")
    list(APPEND problems "imports ${name}@${version}")
  elseif(version MATCHES "^GLIBC_([0-9.]+)$" AND CMAKE_MATCH_1 VERSION_GREATER glibc_floor)
    list(APPEND problems "imports ${name}@${version}")
  endif()
  if(BITS EQUAL 32 AND name IN_LIST non_large_file)
    list(APPEND problems "imports ${name}, which lacks large-file support")
  endif()
endforeach()

# A tool whose output no longer parses would otherwise pass anything.
if(NOT needed OR (newest EQUAL 0 AND NOT LIBC STREQUAL "musl") OR import_count EQUAL 0)
  message(FATAL_ERROR "Could not read the needed libraries, versions and imports of ${LIBRARY}")
endif()
list(JOIN needed " " needed_text)
if(LIBC STREQUAL "musl")
  if(problems)
    list(JOIN problems "\n  " problem_text)
    message(FATAL_ERROR "${LIBRARY} does not load on every musl host:\n  ${problem_text}")
  endif()
  message(STATUS "${LIBRARY}: needs ${needed_text}; no symbol versions; ${import_count} imports")
  return()
endif()
message(STATUS "${LIBRARY}: needs ${needed_text}; newest glibc version ${newest}; "
               "${import_count} imports")
if(problems)
  list(JOIN problems "\n  " problem_text)
  message(FATAL_ERROR "${LIBRARY} does not load on every host with glibc ${glibc_floor}:\n"
                      "  ${problem_text}")
endif()
