#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz and runs each
# for a short while from seed corpora; fails on the first crash. Skips when clang is
# missing. FUZZ_SECONDS sets the time per target (default 10; eleven targets).
# Warnings are errors as in scripts/setup.sh (TVX_WERROR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
seconds=${FUZZ_SECONDS:-10}

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang not found; skipping the fuzz targets"
  exit 0
fi

progress_prog=fuzz
. "$root/scripts/build_lib.sh"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
echo "fuzz: configuring $build"
werror_option "$build"
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${build_werror[@]}" >/dev/null
progress_build "$build" "${FUZZ_JOBS:-$(nproc)}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz_make_seeds" "$seeds"
# The stand-in CLIP-style tokenizer as the tests use it, when its interpreter is there.
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 "$root/scripts/make_stand_in_tokenizer.py" "$seeds/tokenizer/stand_in.json"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in pattern png png_direct jpeg exr exr_headers tokenizer prompt_file mlx_reply nvidia_smi cli; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$artifacts"
  echo "fuzz: $target for ${seconds}s"
  if ! (cd "$build" && "./fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" "$seeds/$target" \
        >"$build/fuzz_$target.log" 2>&1); then
    echo "fuzz: $target FAILED; see $build/fuzz_$target.log and $artifacts"
    tail -n 40 "$build/fuzz_$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units" "$build/fuzz_$target.log" | sed "s/^/fuzz: $target /" || true
  fi
done
exit $status
