#!/usr/bin/env bash
# Lints our C++ sources: the layering of src/ (scripts/check_layering.py: includes and
# library links point only down), formatting against .clang-format (clang-format
# --dry-run), then the static checks of .clang-tidy (clang-tidy) over every translation
# unit of src/, tools/, tests/ and bench/ in the build's compile_commands.json, headers
# of those folders included. Fails on any finding. Needs a configured build.
#   usage: scripts/lint.sh [BUILD_DIR]   (default: $TOVARENIX_BUILD_DIR, else build)
# LINT_JOBS sets how many clang-tidy processes run at once (default: one per processor).
# Prints how many units are done every tenth of them, or every 30 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
progress_prog=lint
. "$root/scripts/build_lib.sh"
build=${1:-${TOVARENIX_BUILD_DIR:-"$root/build"}}
jobs=${LINT_JOBS:-$(nproc)}

tool() {  # the versioned binary when present: the configuration is written for 14
  local name
  for name in "$1-14" "$1"; do
    command -v "$name" >/dev/null 2>&1 && { command -v "$name"; return 0; }
  done
  echo "lint: $1 not found (scripts/setup.sh installs it)" >&2
  return 1
}
clang_format=$(tool clang-format)
clang_tidy=$(tool clang-tidy)
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; build first (scripts/setup.sh)" >&2
  exit 1
fi

cd "$root"
start=$SECONDS
status=0

# Layering: which folders each src/ folder may include and link.
if ! /usr/bin/python3 "$root/scripts/check_layering.py" "$root"; then
  echo "lint: the includes or links above break the layering (scripts/check_layering.py lists it)" >&2
  status=1
fi

# Formatting: every C++ source and header of ours.
mapfile -d '' sources < <(find src tests bench fuzz tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ! printf '%s\0' "${sources[@]}" |
    xargs -0 -n 16 -P "$jobs" "$clang_format" --dry-run -Werror --style=file 2>"$build/lint_format.log"; then
  violations=$(grep -oE '^[^ :]+:[0-9]+:[0-9]+: (error|warning): ' "$build/lint_format.log" | cut -d: -f1 | sort -u || true)
  if [ -n "$violations" ]; then
    printf 'lint: not formatted: %s\n' $violations
  else
    tail -n 20 "$build/lint_format.log"  # clang-format itself failed
  fi
  echo "lint: formatting differs from .clang-format in the files above; fix with: $clang_format -i FILE" >&2
  status=1
fi
echo "lint: clang-format checked ${#sources[@]} files"

# Static checks: the translation units of the build that are ours. Each file's
# findings are printed together, so parallel runs do not interleave.
mapfile -t units < <(/usr/bin/python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, os, sys
root = os.path.realpath(sys.argv[2]) + os.sep
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = path[len(root):] if path.startswith(root) else ""
    if rel.split(os.sep)[0] in ("src", "tools", "tests", "bench"):
        print(path)
EOF
)
header_filter="^$root/(src|tools|tests|bench)/"
# Each unit ends its output with this line, which the progress counts.
done_mark=$'\x1e'"lint: unit done"
export clang_tidy build header_filter done_mark
tidy_progress() {
  local line done=0
  progress_start
  while IFS= read -r line; do
    if [ "$line" = "$done_mark" ]; then
      done=$((done + 1))
      progress_report clang-tidy "$done" "${#units[@]}" "translation units"
    else
      printf '%s\n' "$line"
    fi
  done
}
echo "lint: clang-tidy on ${#units[@]} translation units, $jobs at once"
if ! printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} bash -c '
    out=$("$clang_tidy" -p "$build" --quiet --use-color=false --warnings-as-errors="*" \
          --header-filter="$header_filter" "$1" 2>&1) && { printf "%s\n" "$done_mark"; exit 0; }
    printf "%s\n" "$out" | grep -v -E "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$"
    printf "%s\n" "$done_mark"
    exit 1' _ {} | tidy_progress; then
  echo "lint: clang-tidy found the faults above (.clang-tidy lists the checks)" >&2
  status=1
fi
echo "lint: clang-tidy checked ${#units[@]} translation units"
echo "lint: $([ $status -eq 0 ] && echo clean || echo FAILED) in $((SECONDS - start)) s"
exit $status
