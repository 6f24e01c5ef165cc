#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the unit and
# end-to-end tests of the 64-bit agent with its load and fault scenarios on
# every JDK (JDK 8 and 21 of Debian unstable and JDK 11 and 17 of Debian 11
# among them, chrooted into those userlands), the 32-bit agent's unit tests
# under qemu-i386 and an end-to-end smoke set in i386 JDKs, the aarch64
# agent's unit tests under qemu-aarch64 and a lean end-to-end set in an arm64
# JDK 21 under the newer qemu-user of Debian unstable, the fuzz targets for a
# bounded time, every benchmark once (nothing judged), the unit tests again
# under AddressSanitizer+UBSan and ThreadSanitizer, the end-to-end tests
# with the AddressSanitizer agent in the JVMs, the musl and macOS
# libraries built with Zig's compiler driver and checked, and the Windows
# DLLs built (mingw-w64, Zig) and checked, with the x86-64 one's unit tests
# and load check under Wine (scripts/cross-build.sh, while the end-to-end
# tests run), and the release built twice in two folders and compared byte
# for byte (scripts/reproducible.sh, after the cross build, in the
# background too).
#
# Each tree builds only what it runs: build/ the agent, every test program,
# the Java code and the benchmarks; build32/ the 32-bit agent and its unit
# tests; build-aarch64/ the aarch64 agent and its unit tests; build-fuzz/ the
# fuzz targets; build-asan/ and build-tsan/ the agent and the unit tests. The
# end-to-end programs of build/ run the sanitizer agent too. Each step's time
# and the total are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
mkdir -p build-logs

# Each step's wall time and the processor time its commands used (user and
# system, of every process it waited for): on a shared machine the second
# shows what the step costs when the first is stretched by other work.
steps=()
step_name=
step_start=$SECONDS
step_cpu=0
background_pid=
cross_pid=
reproducible_pid=
cpu_ticks() {
  # cutime + cstime of this shell: everything it has waited for so far.
  awk '{ print $16 + $17 }' "/proc/$$/stat"
}
minutes() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}
finish_step() {
  if [[ -n $step_name ]]; then
    local cpu=$((($(cpu_ticks) - step_cpu) / $(getconf CLK_TCK)))
    steps+=("$(printf '%6s %6s  %s' "$(minutes $((SECONDS - step_start)))" "$(minutes "$cpu")" \
      "$step_name")")
  fi
  step_name=
}
step() {
  finish_step
  step_name=$1
  step_start=$SECONDS
  step_cpu=$(cpu_ticks)
  printf '\n== %s\n' "$1"
}
summary() {
  local status=$?
  finish_step
  local pid
  for pid in $background_pid $cross_pid $reproducible_pid; do
    wait "$pid" 2>/dev/null || true
  done
  printf '\n== Time per step (minutes:seconds)\n'
  printf '%6s %6s  %s\n' wall cpu step
  printf '%s\n' "${steps[@]}"
  printf '%6s %6s  total%s\n' "$(minutes "$SECONDS")" \
    "$(minutes $(($(cpu_ticks) / $(getconf CLK_TCK))))" \
    "$( ((status == 0)) || echo ", FAILED (exit status $status)")"
}
trap summary EXIT

step "Packages"
scripts/install-deps.sh packages

# clang for the fuzz targets, then Zig, LLVM's Mach-O tools, musl and
# libdeflate's source for the musl and macOS builds (one package install at
# a time), and the Debian 11 and Debian unstable userlands (debootstrap),
# all at once: mostly download and unpacking, done while the trees compile
# and the sanitizer trees run. The end-to-end tests wait for
# them, and they are done well before: at the lowest priority they leave the
# processors to the compilers first.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 2 -n 7 -p "$BASHPID" 2>/dev/null || true
  { scripts/install-deps.sh fuzz-packages && scripts/install-deps.sh cross; } &
  fuzz_pid=$!
  status=0
  scripts/install-deps.sh userland || status=$?
  wait "$fuzz_pid" || status=$?
  exit "$status"
) >build-logs/background-deps.log 2>&1 &
background_pid=$!
background_start=$SECONDS

step "64-bit build: agent, unit and end-to-end tests, Java code, benchmarks"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTORIN_E2E=ON -DKESTORIN_BENCH=ON
cmake --build build -j"$jobs"

step "32-bit build, unit tests under qemu-i386"
cmake -S . -B build32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake
cmake --build build32 -j"$jobs"
file build32/libkestorin32.so | grep -q 'ELF 32-bit'
ctest --test-dir build32 --output-on-failure -j"$jobs"

step "aarch64 build, unit tests under qemu-aarch64"
cmake -S . -B build-aarch64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
cmake --build build-aarch64 -j"$jobs"
file build-aarch64/libkestorin64.so | grep -q 'ARM aarch64'
ctest --test-dir build-aarch64 --output-on-failure -j"$jobs"

# The sanitizer trees need neither clang nor the userlands: they run while
# those are installed in the background. The userlands' JDKs skip with the
# sanitizer agent anyway.
step "AddressSanitizer+UBSan: unit tests, and the agent inside real JVMs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTORIN_SANITIZE=address -DKESTORIN_E2E=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -L unit -j"$jobs"
# The plain tree's scenarios with this tree's agent. The JVM is not built
# with ASan: the runtime is preloaded into it. It uses SIGSEGV itself, and
# its own allocations are not ours to report. The JDKs of the userlands skip
# (this machine's runtime cannot load in their C library, or the JVM runs
# under an emulator), as does the i386 JDK 17.
asan_jvm=(KESTORIN_E2E_AGENT="$PWD/build-asan/libkestorin64.so"
  KESTORIN_E2E_PRELOAD="$(gcc -print-file-name=libasan.so)"
  ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
# Every scenario and the fault scenarios; of the load scenarios only one JVM
# of parallel loading: the memory one measures the allocator, which ASan
# replaces.
env "${asan_jvm[@]}" ctest --test-dir build --output-on-failure -j"$jobs" -L e2e -LE stress
env "${asan_jvm[@]}" KESTORIN_STRESS_REPEAT=1 ctest --test-dir build --output-on-failure \
  -L stress -R 'ParallelLoadsAndRetransformationsEachPassTransformOnce/jdk17$'

step "ThreadSanitizer: unit tests (the hook and emulation from several threads)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKESTORIN_SANITIZE=thread -DKESTORIN_E2E=OFF
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L unit -j"$jobs"

step "Waiting for clang, Zig and the userlands"
background_status=0
wait "$background_pid" || background_status=$?
background_pid=
cat build-logs/background-deps.log
echo "(installed in the background in $((SECONDS - background_start)) s)"
if ((background_status != 0)); then
  echo "scripts/install-deps.sh fuzz-packages, cross or userland failed with status $background_status" >&2
  exit "$background_status"
fi

# The musl, macOS and Windows libraries, built and checked while the end-to-end tests
# run, at the lowest priority: the first run on a machine has Zig build each
# target's C library and compiler-rt into its cache (~/.cache/zig), later
# runs take them from there.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  scripts/cross-build.sh build-
) >build-logs/cross-build.log 2>&1 &
cross_pid=$!
cross_start=$SECONDS
# The release built twice, in two folders, and its archives compared
# (scripts/reproducible.sh), after the cross build: it takes Zig's builds
# for the musl and macOS targets from the cache that one fills. Cheap once
# that is warm: only the agent's own code is compiled, seven times a run.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  wait_for_cross() { while kill -0 "$cross_pid" 2>/dev/null; do sleep 2; done; }
  wait_for_cross
  scripts/reproducible.sh build-reproducible
) >build-logs/reproducible.log 2>&1 &
reproducible_pid=$!

# Unit tests, every end-to-end scenario on every JDK (the emulated i386 JDK 8
# and 17 with the 32-bit agent, a smoke set; the emulated arm64 JDK 21 with
# the aarch64 agent, a lean set), the load scenarios (each JVM twice) and
# the fault scenarios. Those that start many JVMs at once or kill them have
# RUN_SERIAL and run alone.
step "64-bit tests: unit, end-to-end on every JDK, load and fault scenarios"
KESTORIN_E2E_AGENT32="$PWD/build32/libkestorin32.so" \
  KESTORIN_E2E_AGENT_AARCH64="$PWD/build-aarch64/libkestorin64.so" \
  ctest --test-dir build --output-on-failure -j"$jobs"

step "musl, macOS and Windows libraries: musl load checks, macOS file checks, Windows unit tests under Wine"
cross_status=0
wait "$cross_pid" || cross_status=$?
cross_pid=
cat build-logs/cross-build.log
echo "(built in the background in $((SECONDS - cross_start)) s)"
if ((cross_status != 0)); then
  echo "scripts/cross-build.sh failed with status $cross_status" >&2
  exit "$cross_status"
fi

step "Reproducible release: two release.sh runs in two folders, archives compared"
reproducible_status=0
wait "$reproducible_pid" || reproducible_status=$?
reproducible_pid=
cat build-logs/reproducible.log
if ((reproducible_status != 0)); then
  echo "scripts/reproducible.sh failed with status $reproducible_status" >&2
  exit "$reproducible_status"
fi

step "libFuzzer: each fuzz target for 25 s, after its seeds and regressions"
fuzz/run.sh 25

step "Benchmarks, quick: every JVM comparison and micro-benchmark once, nothing judged"
KESTORIN_BENCH_BUILD=build bench/run.sh --quick
bench/micro/run.sh --quick --build build
