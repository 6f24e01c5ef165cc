# kestorin_libdeflate built from libdeflate's source folder
# KESTORIN_LIBDEFLATE_SOURCE (Debian's source package, which install-deps.sh
# fetches) with this tree's compiler: for targets with no libdeflate package
# to link. The library marks none of its symbols hidden, so it is compiled
# with hidden visibility: the agent exports nothing of it. Its source paths
# are mapped like the agent's, so the build folder leaves no trace.
if(NOT EXISTS ${KESTORIN_LIBDEFLATE_SOURCE}/libdeflate.h)
  message(FATAL_ERROR "No libdeflate source in '${KESTORIN_LIBDEFLATE_SOURCE}': "
                      "run scripts/install-deps.sh packages, or set KESTORIN_LIBDEFLATE_SOURCE")
endif()
set(dir ${KESTORIN_LIBDEFLATE_SOURCE})
add_library(kestorin_libdeflate STATIC
  ${dir}/lib/deflate_decompress.c ${dir}/lib/deflate_compress.c ${dir}/lib/utils.c
  ${dir}/lib/adler32.c ${dir}/lib/crc32.c ${dir}/lib/zlib_decompress.c
  ${dir}/lib/zlib_compress.c ${dir}/lib/gzip_decompress.c ${dir}/lib/gzip_compress.c
  ${dir}/lib/x86/cpu_features.c ${dir}/lib/arm/cpu_features.c)
set_target_properties(kestorin_libdeflate PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  C_VISIBILITY_PRESET hidden
  C_STANDARD 99)
target_compile_options(kestorin_libdeflate PRIVATE -O2 -ffile-prefix-map=${dir}=libdeflate)
target_include_directories(kestorin_libdeflate PUBLIC ${dir})
unset(dir)
