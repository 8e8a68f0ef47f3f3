#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer (leak checks on) and UndefinedBehaviorSanitizer into
# build-test/, and runs every test inside the private test environment of test-env.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRIN_SANITIZE=ON -DTOVRIN_TESTS=ON -DTOVRIN_BENCH=ON >/dev/null
cmake --build build-test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
scripts/test-env.sh ctest --test-dir build-test --output-on-failure -j"$(nproc)" "$@"
# The whole run (no ctest filter) also runs each fuzz target for 20 s, all at once: a new crash
# or broken property fails it.
if [ $# -eq 0 ]; then
  scripts/fuzz.sh 20
fi
