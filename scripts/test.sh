#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the unit and
# end-to-end tests of the 64-bit agent with its load and fault scenarios, the
# 32-bit agent's unit tests and an end-to-end smoke set under qemu-i386, the
# fuzz targets for a bounded time, every benchmark once (nothing judged), and
# the unit and end-to-end tests again under AddressSanitizer+UBSan and the
# unit tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== 64-bit agent: build, unit and end-to-end tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTORIN_E2E=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" -LE stress

echo "== Load and fault scenarios: parallel class loading, native memory, cold cache, damaged input"
# One at a time: each starts many JVMs at once, or kills them halfway.
ctest --test-dir build --output-on-failure -L stress

echo "== 32-bit agent: build, unit tests under qemu-i386, smoke set in the i386 JDK 17"
cmake -S . -B build32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake
cmake --build build32 -j"$jobs"
file build32/libkestorin32.so | grep -q 'ELF 32-bit'
ctest --test-dir build32 --output-on-failure -j"$jobs"
KESTORIN_E2E_AGENT32="$PWD/build32/libkestorin32.so" \
  ctest --test-dir build --output-on-failure -R '/jdk17_i386$' -j"$jobs"

echo "== libFuzzer: each fuzz target for 25 s, after its seeds and regressions"
fuzz/run.sh 25

echo "== Benchmarks, quick: every JVM comparison and micro-benchmark once, nothing judged"
bench/run.sh --quick
bench/micro/run.sh --quick --build build-bench

echo "== AddressSanitizer+UBSan: unit tests, and the agent inside real JVMs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTORIN_SANITIZE=address -DKESTORIN_E2E=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -L unit -j"$jobs"
# The JVM is not built with ASan: the runtime is preloaded into it. It uses
# SIGSEGV itself, and its own allocations are not ours to report.
asan_jvm=(KESTORIN_E2E_PRELOAD="$(gcc -print-file-name=libasan.so)"
  ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
env "${asan_jvm[@]}" ctest --test-dir build-asan --output-on-failure -L e2e -LE stress
# The fault scenarios, and of the load scenarios only one JVM of parallel
# loading: the memory one measures the allocator, which ASan replaces.
env "${asan_jvm[@]}" ctest --test-dir build-asan --output-on-failure -L faults
env "${asan_jvm[@]}" KESTORIN_STRESS_REPEAT=1 ctest --test-dir build-asan --output-on-failure \
  -L stress -R 'ParallelLoadsAndRetransformationsEachPassTransformOnce/jdk17'

echo "== ThreadSanitizer: unit tests (the hook and emulation from several threads)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKESTORIN_SANITIZE=thread -DKESTORIN_E2E=OFF
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L unit -j"$jobs"
