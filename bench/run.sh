#!/usr/bin/env bash
# The JVM comparison: builds the agent, the floor agent, the -javaagent peer
# and the measured programs into build-bench/, then has the driver run whole
# JVMs in alternating pairs on JDK 17 and, where installed, Temurin 25.
#
#   bench/run.sh            full run (11 pairs, 5,000 and 20,000 classes),
#                           table printed and written to bench/RESULTS.md
#   bench/run.sh --quick    every comparison once at 5,000 classes, nothing
#                           judged, RESULTS.md left alone
#
# KESTORIN_BENCH_BUILD names another build folder (one configured before
# keeps its settings: scripts/test.sh uses its test build); KESTORIN_BENCH_PAIRS and
# KESTORIN_BENCH_SIZES (comma-separated) change the full run's shape.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: bench/run.sh [--quick]" >&2; exit 2 ;;
  esac
done

build=${KESTORIN_BENCH_BUILD:-build-bench}
# A tree configured before (the test build, say) keeps its settings and gains
# the benchmarks; a new one gets the agent and the benchmarks only.
if [[ -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DKESTORIN_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTORIN_TESTS=OFF -DKESTORIN_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target kestorin_bench_jvm

jdks=(--jdk "JDK 17=/usr/bin/java")
temurin=/usr/lib/jvm/temurin-25-jdk-amd64/bin/java
if [[ -x $temurin ]]; then
  jdks+=(--jdk "Temurin 25=$temurin")
else
  echo "Temurin 25 not installed at $temurin: JDK 17 only" >&2
fi

args=(
  --agent "$build/libkestorin64.so"
  --test-side "$build/java/test-side/kestorin.jar"
  --tamsel "$build/java/tamsel/tamsel/kestorin.jar"
  --floor "$build/bench/jvm/libfloor.so"
  --peer "$build/bench/jvm/peer-agent.jar"
  --app "$build/bench/jvm/bench-app.jar"
  --work "$build/bench/work"
  "${jdks[@]}"
)
if ((quick)); then
  args+=(--quick)
else
  args+=(--results bench/RESULTS.md
    --pairs "${KESTORIN_BENCH_PAIRS:-11}" --sizes "${KESTORIN_BENCH_SIZES:-5000,20000}")
fi
exec java -cp "$build/bench/jvm/bench-driver.jar" kestorin.bench.driver.Driver "${args[@]}"
