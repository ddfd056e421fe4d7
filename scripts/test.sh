#!/usr/bin/env bash
# The test command: sets up a fresh Debian 12 machine if needed, builds with g++ (the
# build the tests run on, and again as a plain Release build) and with clang (warnings
# are errors), runs every test and the linters, then the fuzz step (scripts/fuzz.sh:
# the kept inputs replayed, then a fixed, seeded amount of work per target). Says first
# where it builds and ends with one line: passed, or which step failed and where its
# log is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
release_build=${TOVARENIX_RELEASE_BUILD_DIR:-"$root/build-release"}
clang_build=${TOVARENIX_CLANG_BUILD_DIR:-"$root/build-clang"}
fuzz_build=${TOVARENIX_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
export TOVARENIX_FUZZ_BUILD_DIR=$fuzz_build
progress_prog="test"
. "$root/scripts/build_lib.sh"

echo "test: building with g++ into $build and as a Release build into $release_build, with clang into" \
  "$clang_build, the fuzz targets into $fuzz_build"
start=$SECONDS
step=""
step_log=""
verdict() {
  local status=$? took=$((SECONDS - start))
  took="$((took / 60)) min $((took % 60)) s"
  if [ "$status" -eq 0 ]; then
    echo "test: passed: the g++, Release and clang builds, every test, the linters and the fuzz targets, in $took"
  else
    echo "test: FAILED: $step; $step_log" >&2
  fi
}
trap verdict EXIT

# A warning fails every build here: the set-up and the fuzz script take this, the
# Release and clang builds below give it themselves.
export TVX_WERROR=ON
step="the set-up and the g++ build (scripts/setup.sh)"
step_log="its messages are above, the build's output in $build/build.log"
"$root/scripts/setup.sh" "$build"

# Configured as a user's plain Release build would be (g++, -O3, everything): some
# of g++'s warnings come only from what it inlines at -O3, not at the -O2 above.
step="the Release build"
step_log="its output is in $release_build/build.log"
echo "test: configuring $release_build"
cmake -S "$root" -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVX_WERROR=ON -DCMAKE_C_COMPILER=gcc \
  -DCMAKE_CXX_COMPILER=g++ >/dev/null
progress_build "$release_build"

# Only compiled, to see its warnings: unoptimised and without debug information, which
# is quicker and warns alike.
step="the clang build"
step_log="its output is in $clang_build/build.log"
echo "test: configuring $clang_build"
cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_C_FLAGS_DEBUG=-O0 -DTVX_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
progress_build "$clang_build"

step="the tests (ctest in $build)"
step_log="the failed ones are listed above, their output is in $build/Testing/Temporary/LastTest.log"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

step="the linters (scripts/lint.sh)"
step_log="their findings are above and in $build/lint.log"
"$root/scripts/lint.sh" "$build" 2>&1 | tee "$build/lint.log"

step="the fuzz targets (scripts/fuzz.sh)"
step_log="the lines above name each failure and its log in $fuzz_build"
"$root/scripts/fuzz.sh"
