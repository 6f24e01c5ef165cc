#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer (clang, ASan+UBSan) in build-fuzz/
# and fuzzes each for SECONDS, starting from its seeds and saved
# regressions (all of which run first). New inputs go to
# build-fuzz/corpus/<target>/, a failing input to build-fuzz/artifacts/.
# An allocation over 128 MiB counts as a failure. The targets run side by
# side, as many at once as there are cores (KESTORIN_FUZZ_JOBS sets another
# number).
#   fuzz/run.sh [SECONDS] [TARGET...]     (default: 25 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-25}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(manifest launcher_options shell_quote companion_jar bootstrap_jar md5)
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTORIN_FUZZ=ON -DKESTORIN_TESTS=OFF -DKESTORIN_E2E=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# One target per core at a time: each fuzzer is a single process, so the
# targets share nothing but the machine, and each still gets SECONDS.
lanes=${KESTORIN_FUZZ_JOBS:-$(nproc)}
mkdir -p build-fuzz/artifacts
fuzz_one() {
  local target=$1
  mkdir -p "build-fuzz/corpus/$target"
  local inputs=("build-fuzz/corpus/$target" "fuzz/corpus/$target")
  [[ -d "fuzz/regressions/$target" ]] && inputs+=("fuzz/regressions/$target")
  local options=(-max_total_time="$seconds" -malloc_limit_mb=128 -rss_limit_mb=1024 -timeout=10
                 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-")
  # Long command lines make the command-line file read grow its buffer.
  [[ $target == launcher_options ]] && options+=(-max_len=16384)
  local log="build-fuzz/fuzz_$target.log"
  if ! "build-fuzz/fuzz/fuzz_$target" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$target failed; the input is in build-fuzz/artifacts/ (keep it in fuzz/regressions/$target/)"
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: $runs runs in ${seconds} s, no failure"
}

failed=0
running=0
for target in "${targets[@]}"; do
  if ((running >= lanes)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
