#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for SECONDS (default 60),
# all at once, starting from the seeds in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/<target>/, crashes to build-fuzz/findings/<target>/. Exits non-zero when any
# target finds a crash or a broken property. CI runs it with 20 seconds; a longer run is for people.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_FUZZ=ON \
  -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=OFF -DTOVRIN_SERVER=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets -j"${TOVRIN_BUILD_JOBS:-6}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}:abort_on_error=1"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
names=()
for seeds in fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  corpus="build-fuzz/corpus/$name"
  findings="build-fuzz/findings/$name"
  mkdir -p "$corpus" "$findings"
  build-fuzz/bin/"fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$seeds" >"build-fuzz/fuzz_$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

status=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  log="build-fuzz/fuzz_$name.log"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
    echo "fuzz_$name: ok, $runs runs in ${seconds}s, corpus $(ls "build-fuzz/corpus/$name" | wc -l) inputs"
  else
    status=1
    echo "fuzz_$name: FAILED (log: $log, inputs: build-fuzz/findings/$name/)"
    grep -E 'ERROR|property failed|SUMMARY' "$log" | head -5 || true
  fi
done
exit "$status"
