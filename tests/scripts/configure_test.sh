#!/usr/bin/env bash
# Configuring the checkout where ONNX Runtime is missing, or only in part, stops at the
# configure, before anything is built, with one message that names what is missing and
# the scripts that fetch it. Each case configures into a new scratch build folder
# with TVX_ORT_DIR pointed at a folder made here; the checkout's own third_party/ is
# left alone.
#   usage: configure_test.sh SOURCE_DIR
set -uo pipefail
src=$1
. "$src/tests/scripts/harness.sh"

# CMake wraps its messages: compare with runs of white space made one space.
expect_err_words() { tr -s ' \n' '  ' <<<"$err" | grep -qF -- "$1" || fail "stderr lacks: $1"; }

# name | the source folder | what the runtime folder holds | what the message says is missing
while IFS='|' read -r name source holds missing; do
  begin "$name"
  ort="$work/ort-$RANDOM"
  mkdir -p "$ort"
  for file in $holds; do
    mkdir -p "$(dirname "$ort/$file")"
    : >"$ort/$file"
  done
  build="$work/build-$RANDOM"
  compilers=()
  [ "$source" = fuzz ] && compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  if [ "$source" = fuzz ] && ! command -v clang++ >/dev/null 2>&1; then
    continue  # the fuzz build configures with clang alone
  fi
  run cmake -S "$src/$source" -B "$build" -G Ninja -DTVX_ORT_DIR="$ort" "${compilers[@]}"
  expect_status 1
  expect_err_words "ONNX Runtime is missing: $ort (TVX_ORT_DIR) has no $missing. scripts/setup.sh fetches it into third_party/onnxruntime with scripts/fetch_onnxruntime.sh, then configures and builds; scripts/fetch_onnxruntime.sh DIR alone fetches it into DIR."
  expect_no_file "$build/build.ninja"
done <<'CASES'
an empty folder|.||include/onnxruntime_cxx_api.h and no lib/libonnxruntime.so
the headers without the library|.|include/onnxruntime_cxx_api.h include/onnxruntime_c_api.h|lib/libonnxruntime.so
the library without the headers|.|lib/libonnxruntime.so|include/onnxruntime_cxx_api.h
the fuzz build, which needs the headers alone|fuzz|lib/libonnxruntime.so|include/onnxruntime_cxx_api.h
CASES

finish
