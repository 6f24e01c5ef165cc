#!/usr/bin/env bash
# Builds the agent for the targets of Zig's compiler driver and checks each
# (scripts/install-deps.sh cross installs what it needs):
#   PREFIXmusl-x64/libkestorin64.so      Linux x86-64, musl
#   PREFIXmusl-aarch64/libkestorin64.so  Linux aarch64, musl
#   PREFIXmacos/libkestorin64.dylib      macOS 11 and later, arm64 and x86_64
#                                        (joined from PREFIXmacos-arm64 and
#                                        PREFIXmacos-x64)
#   PREFIXwindows-x64/kestorin64.dll     Windows x86-64 (mingw-w64)
#   PREFIXwindows-aarch64/kestorin64.dll Windows arm64 (Zig)
#   scripts/cross-build.sh [--no-tests] PREFIX [CMAKE_ARGUMENT...]
# The macOS library's architectures, dependencies, exports, minimum macOS
# and arm64 signature are checked on the file; with tests (the default) the
# musl trees run their checks too: the exports, the linkage and the load
# check in musl's own dynamic loader (the aarch64 one under qemu-aarch64),
# and both musl trees build and run the unit tests, a static musl program
# (natively on x86-64, under qemu-aarch64 on aarch64; its libc++ is Zig's,
# built into Zig's cache on first use). Both Windows DLLs are checked on the
# file (tests/windows/check_pe.py); with tests the x86-64 Windows tree runs
# its unit tests and the load check under Wine, in a Wine prefix of its own
# (cmake/wine.cmake). Nothing runs arm64 Windows code here: that DLL is
# checked on the file only. The
# agent's code is compiled with warnings as errors: nothing else compiles
# the macOS code paths. Zig keeps what it builds for each target in its
# cache (ZIG_GLOBAL_CACHE_DIR, by default ~/.cache/zig): only the first run
# on a machine builds musl's C library and compiler-rt for each target.
set -euo pipefail
tests=ON
if [[ ${1:-} == --no-tests ]]; then
  tests=OFF
  shift
fi
if (($# < 1)); then
  echo "usage: scripts/cross-build.sh [--no-tests] PREFIX [CMAKE_ARGUMENT...]" >&2
  exit 2
fi
prefix=$1
shift
source_dir=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# build TREE TOOLCHAIN: configures and builds one tree.
build() {
  local tree=$prefix$1 toolchain=$2 started=$SECONDS
  shift 2
  # The configure output goes into the tree: the log stays with what it
  # describes, out of the tracked tree.
  mkdir -p "$tree"
  cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain.cmake" -DKESTORIN_TESTS=$tests \
    -DKESTORIN_WARNINGS_AS_ERRORS=ON "$@" >"$tree/configure.log" 2>&1 \
    || { cat "$tree/configure.log" >&2; return 1; }
  cmake --build "$tree" -j"$jobs"
  echo "cross-build: $tree built in $((SECONDS - started)) s"
}

mkdir -p "$(dirname "${prefix}x")"
build musl-x64 x86_64-linux-musl "$@"
build musl-aarch64 aarch64-linux-musl "$@"
build macos-arm64 aarch64-macos "$@"
build macos-x64 x86_64-macos "$@"
mkdir -p "${prefix}macos"
llvm-lipo-14 -create "${prefix}macos-arm64/libkestorin64.dylib" \
  "${prefix}macos-x64/libkestorin64.dylib" -output "${prefix}macos/libkestorin64.dylib"

python3 "$source_dir/tests/macos/check_macos_dylib.py" "${prefix}macos/libkestorin64.dylib" \
  "$source_dir/src/kestorin.map"
if [[ $tests == ON ]]; then
  ctest --test-dir "${prefix}musl-x64" --output-on-failure -j"$jobs"
  ctest --test-dir "${prefix}musl-aarch64" --output-on-failure -j"$jobs"
fi

# windows [CMAKE_ARGUMENT...]: the two Windows DLLs, their PE files checked,
# and with tests the x86-64 tree's tests under Wine (the Wine prefix's
# server ends with the tests: the fixture "wine").
windows() {
  build windows-x64 x86_64-windows "$@"
  build windows-aarch64 aarch64-windows "$@"
  python3 "$source_dir/tests/windows/check_pe.py" "${prefix}windows-x64/kestorin64.dll" x86-64 \
    "$source_dir/src/kestorin.map"
  python3 "$source_dir/tests/windows/check_pe.py" "${prefix}windows-aarch64/kestorin64.dll" arm64 \
    "$source_dir/src/kestorin.map"
  if [[ $tests == ON ]]; then
    local started=$SECONDS
    # No tests at all means no Wine was found (cmake/wine.cmake): a failure.
    ctest --test-dir "${prefix}windows-x64" --output-on-failure --no-tests=error -j"$jobs"
    echo "cross-build: ${prefix}windows-x64 tests under Wine in $((SECONDS - started)) s"
  fi
}
windows "$@"
