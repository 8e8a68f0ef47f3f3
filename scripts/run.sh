#!/usr/bin/env bash
# Installs what is needed, builds and starts Tovrin. Arguments go to tovrin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DTOVRIN_SANITIZE=OFF -DTOVRIN_TESTS=OFF
exec build/bin/tovrin "$@"
