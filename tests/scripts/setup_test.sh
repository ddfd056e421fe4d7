#!/usr/bin/env bash
# scripts/setup.sh on a two-program project that takes the real compile options: a
# second run that gives TVX_WERROR otherwise, or not at all, builds nothing; a build
# of one program, then of all, builds each step once; a new build folder treats
# warnings as errors, where a plain configure only warns; the compiler's output stays
# in the build's log unless the build fails. The copy's fetch step does nothing.
#   usage: setup_test.sh SOURCE_DIR
set -uo pipefail
src=$1
. "$src/tests/scripts/harness.sh"

checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/cmake"
cp "$src/scripts/setup.sh" "$src/scripts/build_lib.sh" "$checkout/scripts/"
printf '#!/bin/sh\n' >"$checkout/scripts/fetch_onnxruntime.sh"
chmod +x "$checkout/scripts/setup.sh" "$checkout/scripts/fetch_onnxruntime.sh"
cp "$src/cmake/compile_options.cmake" "$checkout/cmake/"
cat >"$checkout/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(one_file CXX)
include(cmake/compile_options.cmake)
add_executable(one_file one_file.cpp)
add_executable(other_file other_file.cpp)
CMAKE
echo 'int main() { return 0; }' >"$checkout/one_file.cpp"
echo 'int main() { return 0; }' >"$checkout/other_file.cpp"
setup="$checkout/scripts/setup.sh"

# Runs the set-up with TVX_WERROR as given ("-" leaves it unset) on BUILD_DIR [TARGET...].
setup_with() {
  local werror=$1
  shift
  if [ "$werror" = - ]; then run env -u TVX_WERROR "$setup" "$@"; else run env TVX_WERROR="$werror" "$setup" "$@"; fi
}

# name | TVX_WERROR of the first run | of the second ("-": unset)
while IFS='|' read -r name first second; do
  begin "$name"
  build="$work/build-$RANDOM"
  setup_with "$first" "$build"
  expect_status 0
  expect_out "setup: configuring $build"
  grep -q 'Building CXX' <<<"$out" && fail "the compiler's output was shown"
  expect_file "$build/build.log"
  # Ninja logs every command it runs with its times (and may reorder the lines).
  ran=$(sort "$build/.ninja_log")
  setup_with "$second" "$build"
  expect_status 0
  expect_out "setup: $build is up to date"
  [ "$(sort "$build/.ninja_log")" = "$ran" ] || fail "the second run built again"
done <<'EOF_CASES'
the test command's build, then the demo|ON|-
the demo's new build, then the test command|-|ON
warnings not errors when asked, kept when not given|OFF|-
EOF_CASES

# The demo's way: its programs first, everything later, each build counting only the
# steps it runs (a compile and a link per program).
begin "a target given: only it is built, and the whole build afterwards builds only the rest"
build="$work/build-targets"
setup_with - "$build" one_file
expect_status 0
expect_out "setup: building $build for one_file: 2 of 2 steps done (100%)"
expect_file "$build/one_file"
expect_no_file "$build/other_file"
setup_with ON "$build"
expect_status 0
expect_out "setup: building $build: 2 of 2 steps done (100%)"
expect_file "$build/other_file"
ran=$(sort "$build/.ninja_log")
setup_with - "$build" one_file
expect_status 0
expect_out "setup: $build for one_file is up to date"
[ "$(sort "$build/.ninja_log")" = "$ran" ] || fail "the demo's build after the whole build built again"

begin "a new build folder treats warnings as errors and shows why the build failed"
echo 'int main() { int unused; return 0; }' >"$checkout/one_file.cpp"
build="$work/build-warns"
setup_with - "$build"
[ "$status" != 0 ] || fail "a warning did not fail the build"
expect_err "unused variable"
expect_err "setup: the build of $build failed; its whole output is in $build/build.log"
grep -qx 'TVX_WERROR:BOOL=ON' "$build/CMakeCache.txt" || fail "the cache lacks TVX_WERROR:BOOL=ON"

begin "a plain configure only warns"
build="$work/build-plain"
run cmake -S "$checkout" -B "$build" -G Ninja
expect_status 0
grep -qx 'TVX_WERROR:BOOL=OFF' "$build/CMakeCache.txt" || fail "the cache lacks TVX_WERROR:BOOL=OFF"
run cmake --build "$build"
expect_status 0
expect_out "unused variable"

finish
