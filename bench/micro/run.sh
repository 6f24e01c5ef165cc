#!/usr/bin/env bash
# Builds and runs the micro-benchmarks.
#
#   bench/micro/run.sh [--quick] [--build DIR] [--out FILE] [benchmark options...]
#
# --quick runs every benchmark once at its smallest size for a few
# milliseconds: a check that they build, run and compute the right results
# (it fails when a benchmark reports an error), not a measurement; a few
# seconds in all. Without it every benchmark runs at every size, five
# times, and the fastest CPU time of the five is reported (the machine may
# be shared; the fastest run is the one least disturbed). --build names the
# CMake build folder (default build-bench; configured with the benchmarks
# and without the tests when it does not exist yet). --out writes Google
# Benchmark's JSON there; in full mode the default is DIR/micro.json and a
# summary table follows on standard output when python3 is there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench
quick=0
out=
extra=()
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --build) build=$2; shift ;;
    --out) out=$2; shift ;;
    *) extra+=("$1") ;;
  esac
  shift
done

if [[ -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DKESTORIN_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTORIN_BENCH=ON \
    -DKESTORIN_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target kestorin_micro >/dev/null
binary=$build/bench/micro/kestorin_micro

if ((quick)); then
  # The smallest size of each: 64-byte MD5, 10-entry jars, 1,000 names to
  # index, 50 properties, the 4 KiB command line; every jar to open. A
  # benchmark that finds a wrong result (an MD5 that differs from OpenSSL's,
  # a lookup that disagrees with the jar, a jar that opens when it should
  # not) reports an error, which fails the run.
  out=${out:-$build/micro-quick.json}
  "$binary" --benchmark_filter='/64$|entries:10(/|$)|names:1000/|fakes:|properties:50$|bytes:4096$' \
    --benchmark_min_time=0.001 --benchmark_out="$out" --benchmark_out_format=json "${extra[@]}"
  if grep -q '"error_occurred": true' "$out"; then
    echo "micro-benchmarks: a benchmark reported an error (see above)" >&2
    exit 1
  fi
  exit 0
fi

out=${out:-$build/micro.json}
"$binary" --benchmark_repetitions=5 --benchmark_min_time=0.1 \
  --benchmark_display_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json \
  "${extra[@]}"
if command -v python3 >/dev/null; then
  python3 "$root/bench/micro/summarize.py" "$out"
fi
