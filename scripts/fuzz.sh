#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz, then either
#
#   scripts/fuzz.sh                               the test command's step
#   scripts/fuzz.sh --explore SECONDS [TARGET...] a campaign
#
# The step first replays every kept input (fuzz/corpus/<target>/: each input that found
# a fault), then does a fixed amount of seeded work per target: a fixed seed and number
# of runs, from the seeds and the kept inputs into a new, empty corpus, each target run
# the same way wherever the checkout is (set_step_runner); so one commit gives one
# verdict wherever it runs. It fails on the first crash, leak, hang (over 60 s on one
# input) or difference.
#
# A campaign runs the given targets (all by default) at once, for SECONDS each, in
# libFuzzer's fork mode, sharing out every processor the process may use; it goes on
# past a crash, keeps its corpus in build-fuzz/explore/corpus/<target>/ from campaign
# to campaign, and leaves every find (a crash, leak, hang or input over the memory
# limit) in build-fuzz/explore/artifacts/<target>/, beside the inputs that took over
# 10 s, which it only counts. It fails when there is a find.
#
# Skips itself when clang is missing. Warnings are errors as in scripts/setup.sh
# (TVX_WERROR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
kept="$root/fuzz/corpus"
targets=(pattern png png_direct jpeg exr exr_headers tokenizer prompt_file mlx_reply nvidia_smi cli)

# Runs per target in the step: each about ten seconds on one processor of the machines
# the test command runs on.
declare -A runs=(
  [pattern]=400000 [png]=300000 [png_direct]=4000 [jpeg]=150000 [exr]=40000 [exr_headers]=300000
  [tokenizer]=30000 [prompt_file]=300000 [mlx_reply]=200000 [nvidia_smi]=200000 [cli]=12000
)
seed=1

usage() {
  echo "usage: scripts/fuzz.sh [--explore SECONDS [TARGET...]]" >&2
  exit 2
}

explore=""
if [ "$#" -gt 0 ]; then
  [ "$1" = "--explore" ] && [ "$#" -ge 2 ] || usage
  explore=$2
  [[ "$explore" =~ ^[1-9][0-9]*$ ]] || usage
  shift 2
  if [ "$#" -gt 0 ]; then
    for t in "$@"; do
      [ -n "$t" ] && [ -n "${runs[$t]:-}" ] || { echo "fuzz: no target '$t' (targets: ${targets[*]})" >&2; exit 2; }
    done
    targets=("$@")
  fi
fi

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

# The corpus folders a target starts from: its seeds, and its kept inputs if it has any.
starting_corpora() {
  local target=$1
  echo "$seeds/$target"
  [ -d "$kept/$target" ] && echo "$kept/$target"
  return 0
}

# A dictionary where the target has one, named from the build folder (a copy there, so
# that the step's arguments are the same on every clone).
dictionary() {
  local target=$1
  case "$target" in
    exr | exr_headers) echo "-dict=exr.dict" ;;
  esac
}

# The last "#N DONE cov: ..." line, the run's own account of what it covered.
coverage() { grep -aE "^#[0-9]+[[:space:]]+DONE" "$1" | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+DONE +//; s/ +lim:.*//'; }

stat() { grep -aE "^stat::$2:" "$1" | awk '{print $2}'; }

# The first processor the process may use.
first_cpu() { sed -nE 's/^Cpus_allowed_list:[[:space:]]*([0-9]+).*/\1/p' /proc/self/status; }

# How the step runs a target, the same wherever the checkout is: on one processor (the
# EXR reader's decoding pool follows the processors), without address randomization
# and with one environment and arguments of one length (a few branches of the code
# follow where things are in memory), and without the mutations libFuzzer takes from
# compared values (some are addresses).
step_runner=()
set_step_runner() {
  local cpu arch
  cpu=$(first_cpu)
  if [ -n "$cpu" ] && command -v taskset >/dev/null 2>&1; then
    step_runner+=(taskset -c "$cpu")
  else
    echo "fuzz: cannot pin the step to one processor: the EXR targets' work follows this machine's size"
  fi
  arch=$(uname -m)
  if setarch "$arch" -R true >/dev/null 2>&1; then
    step_runner+=(setarch "$arch" -R)
  else
    echo "fuzz: cannot turn off address randomization here: the step's work may differ from run to run"
  fi
  step_runner+=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    "ASAN_OPTIONS=$ASAN_OPTIONS" "UBSAN_OPTIONS=$UBSAN_OPTIONS")
}

run_step() {
  local status=0
  set_step_runner
  local limits=(-timeout=60 -rss_limit_mb=4096)
  for target in "${targets[@]}"; do
    # Paths from the build folder, so that the arguments are the same on every clone.
    local corpus="corpus/$target" artifacts="artifacts/$target/" log="$build/fuzz_$target.log"
    local list="corpus/$target.inputs" kept_inputs=()
    rm -rf "${build:?}/$corpus" "${build:?}/$artifacts"
    mkdir -p "$build/$corpus" "$build/$artifacts"
    [ -d "$kept/$target" ] && mapfile -t kept_inputs < <(find "$kept/$target" -type f | LC_ALL=C sort)
    # Named one by one, in one order: libFuzzer orders its starting inputs by size alone,
    # and a folder lists the ones of a size in whatever order the file system keeps.
    starting_corpora "$target" | while read -r dir; do find "$dir" -type f; done | LC_ALL=C sort |
      paste -sd, >"$build/$list"
    echo "fuzz: $target: ${#kept_inputs[@]} kept input(s), then ${runs[$target]} runs from seed $seed"
    # shellcheck disable=SC2046 # the dictionary is one word or none
    if ! (cd "$build" && {
      if [ "${#kept_inputs[@]}" -gt 0 ]; then
        "${step_runner[@]}" "./fuzz_$target" "${limits[@]}" -artifact_prefix="$artifacts" "${kept_inputs[@]}"
      fi &&
        "${step_runner[@]}" "./fuzz_$target" -seed="$seed" -runs="${runs[$target]}" -reload=0 -use_cmp=0 \
          "${limits[@]}" $(dictionary "$target") -artifact_prefix="$artifacts" -print_final_stats=1 \
          -seed_inputs="@$list" "$corpus"
    } >"$log" 2>&1); then
      echo "fuzz: $target FAILED; see $log and $build/$artifacts"
      tail -n 40 "$log"
      status=1
    else
      echo "fuzz: $target: $(stat "$log" number_of_executed_units) runs, $(stat "$log" new_units_added) new" \
        "inputs, $(coverage "$log")"
    fi
  done
  return $status
}

run_campaign() {
  local seconds=$1 status=0 jobs
  jobs=$(($(nproc) / ${#targets[@]}))
  [ "$jobs" -ge 1 ] || jobs=1
  echo "fuzz: exploring ${targets[*]} for $seconds s each, $jobs job(s) each, at once"
  local pids=()
  for target in "${targets[@]}"; do
    local corpus="$build/explore/corpus/$target" artifacts="$build/explore/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    mapfile -t from < <(starting_corpora "$target")
    # shellcheck disable=SC2046 # the dictionary is one word or none
    (cd "$build" && "./fuzz_$target" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 $(dictionary "$target") \
      -artifact_prefix="$artifacts" "$corpus" "${from[@]}" >"$build/explore/$target.log" 2>&1) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for target in "${targets[@]}"; do
    local log="$build/explore/$target.log" artifacts="$build/explore/artifacts/$target/" finds slow executed
    finds=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
      wc -l)
    slow=$(find "$artifacts" -type f -name 'slow-unit-*' | wc -l)
    executed=$(grep -aoE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
    if [ "$finds" -eq 0 ]; then
      echo "fuzz: $target: ${executed:-0} runs, no find, $slow input(s) slower than 10 s; log $log"
    else
      echo "fuzz: $target: ${executed:-0} runs, $finds find(s) in $artifacts, $slow input(s) slower than 10 s;" \
        "log $log"
      status=1
    fi
  done
  return $status
}

cp "$root/fuzz/exr.dict" "$build/exr.dict"
if [ -n "$explore" ]; then
  mkdir -p "$build/explore"
  run_campaign "$explore"
else
  run_step
fi
