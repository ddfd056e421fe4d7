#!/usr/bin/env bash
# The test command: sets up a fresh Debian 12 machine if needed, builds, runs every
# test and the linters, then runs each fuzz target for a short while (FUZZ_SECONDS,
# default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
"$root/scripts/setup.sh" "$build"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
"$root/scripts/lint.sh" "$build"
"$root/scripts/fuzz.sh"
