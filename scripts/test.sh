#!/usr/bin/env bash
# The test command: sets up a fresh Debian 12 machine if needed, builds with g++ and
# with clang (warnings are errors), runs every test and the linters, then runs each
# fuzz target for a short while (FUZZ_SECONDS, default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
# A warning fails the build here, with g++ and again with clang.
export TVX_WERROR=ON
"$root/scripts/setup.sh" "$build"
clang_build=${TOVARENIX_CLANG_BUILD_DIR:-"$root/build-clang"}
# Only compiled, to see its warnings: unoptimised and without debug information, which
# is quicker and warns alike.
cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DTVX_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$clang_build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
"$root/scripts/lint.sh" "$build"
"$root/scripts/fuzz.sh"
