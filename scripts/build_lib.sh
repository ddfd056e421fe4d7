# Shared by the set-up, test, lint and fuzz scripts (sourced, not run): progress
# lines for the long steps, so that a quiet stretch never looks like a hang, a build
# whose compiler output goes to a log unless something fails, and the warnings
# setting. The sourcing script sets progress_prog (its name in messages) first.

# Sets build_werror, the configure option for warnings as errors in BUILD_DIR: the
# TVX_WERROR given; unset, ON for a new build folder (as the test command gives it)
# and none for one configured before, which keeps its setting. So the demo and the
# test command share a build folder, in either order, without recompiling it.
#   werror_option BUILD_DIR
werror_option() {
  build_werror=()
  if [ -n "${TVX_WERROR:-}" ]; then
    build_werror=(-DTVX_WERROR="$TVX_WERROR")
  elif ! grep -qs '^TVX_WERROR:' "$1/CMakeCache.txt"; then
    build_werror=(-DTVX_WERROR=ON)
  fi
}

progress_start() {
  progress_tenth=0
  progress_at=$SECONDS
}

# Prints "PROG: WHAT: DONE of TOTAL UNITS done (P%)" when another tenth is done, or
# when 30 s have passed since the last such line; call progress_start first.
#   progress_report WHAT DONE TOTAL UNITS
progress_report() {
  local what=$1 done=$2 total=$3 units=$4 tenth
  [ "$total" -gt 0 ] || return 0
  tenth=$((done * 10 / total))
  if [ "$tenth" -gt "$progress_tenth" ] || [ $((SECONDS - progress_at)) -ge 30 ]; then
    printf '%s: %s: %d of %d %s done (%d%%)\n' "$progress_prog" "$what" "$done" "$total" "$units" \
      $((done * 100 / total))
    progress_tenth=$tenth
    progress_at=$SECONDS
  fi
}

# Builds a configured Ninja build folder, or only the TARGETs given and what they
# need, the tools' output kept in BUILD_DIR/build.log: prints the progress (its steps
# are those this build runs); on a failure, the compiler's messages and where the log is.
#   progress_build BUILD_DIR [JOBS [TARGET...]]
progress_build() {
  local build=$1 jobs=${2:-$(nproc)} log="$1/build.log" status=0 what
  shift $(($# < 2 ? $# : 2))
  local targets=("$@") only=()
  what=$build
  if [ ${#targets[@]} -gt 0 ]; then
    only=(--target "${targets[@]}")
    what="$build for ${targets[*]}"
  fi
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" -j"$jobs" "${only[@]}" 2>&1 | tee "$log" | {
    local line step
    progress_start
    while IFS= read -r line; do
      case $line in
        '['[0-9]*/[0-9]*'] '*)
          step=${line#\[}
          step=${step%%\] *}
          progress_report "building $what" "${step%/*}" "${step#*/}" steps
          ;;
        'ninja: no work to do.') printf '%s: %s is up to date\n' "$progress_prog" "$what" ;;
      esac
    done
  } || status=$?
  if [ "$status" -ne 0 ]; then
    grep -v -E '^\[[0-9]+/[0-9]+\] ' "$log" >&2
    printf '%s: the build of %s failed; its whole output is in %s\n' "$progress_prog" "$build" "$log" >&2
    return "$status"
  fi
  if grep -q 'warning: ' "$log"; then
    printf '%s: the compiler warned while building %s; see %s\n' "$progress_prog" "$build" "$log"
  fi
}
