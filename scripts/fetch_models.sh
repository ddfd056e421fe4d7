#!/usr/bin/env bash
# Fetches the SAM 3 model set ("v2 split" ONNX export: vision encoder, text encoder,
# geometry encoder and mask decoder, tokenizer.json) into a models folder.
#
# Every file is downloaded under a temporary name (NAME.part) in the folder, resumed
# from there when a run was cut short, then checked and only then renamed to its
# final name: a final name never holds a partial or wrong file. A graph is checked
# by the tovarenix executable itself (its --check-graph mode opens the file the way
# a run does and holds its inputs and outputs to what the engine feeds and reads);
# any file listed in scripts/models.sha256 must match its sum there. tokenizer.json
# is small: always fetched whole, and loaded by the tool (the same check mode) as a
# run loads it. Files already in place and valid are not fetched again.
#
# A partial graph is resumed only while the server shows it is the same file; every
# request is bounded in time and size, and a download by a floor on its average rate
# (scripts/fetch_lib.sh, whose top names the environment variables that shorten the
# times for the tests).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fetch_prog=fetch_models
. "$here/fetch_lib.sh"

default_base_url=https://github.com/jamjamjon/assets/releases/download/sam3
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
tool="$build/bin/tovarenix"
manifest="$here/models.sha256"
# More than any real file of its kind, so that no server can fill the disk.
tokenizer_limit=$((16 << 20))
graph_limit=$((6 << 30))

usage() {
  cat <<EOF
usage: scripts/fetch_models.sh [--precision fp32|fp16|all] [--base-url URL] [DEST]

Fetches the SAM 3 graphs of a precision and tokenizer.json into DEST, by default the
models folder beside the tovarenix executable ($(dirname "$tool")/models),
which a run uses when neither --models nor TOVARENIX_MODELS says otherwise.

  --precision fp32   vision-encoder.onnx, text-encoder.onnx, geo-encoder-mask-decoder.onnx (default)
  --precision fp16   the same graphs with -fp16, and vision-encoder-int8.onnx when offered
  --precision all    both sets, and vision-encoder-int8.onnx when offered
  --base-url URL     where the files are (default $default_base_url;
                     TOVARENIX_MODELS_URL sets it too, this option wins)

A download that averages less than $((fetch_floor >> 10)) KiB/s over $fetch_stall_seconds s (TOVARENIX_FETCH_STALL_SECONDS)
is given up; a graph's partial file stays for the next run to resume.

Exit 0 when every required file is in place, 1 on a failure, 2 on a usage error.
EOF
}

usage_error() { printf '%s: %s\n' "$fetch_prog" "$1" >&2; usage >&2; exit 2; }

precision=fp32
base_url=${TOVARENIX_MODELS_URL:-$default_base_url}
dest=
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --precision) [ $# -ge 2 ] || usage_error "--precision needs a value"; precision=$2; shift 2 ;;
    --precision=*) precision=${1#*=}; shift ;;
    --base-url) [ $# -ge 2 ] || usage_error "--base-url needs a value"; base_url=$2; shift 2 ;;
    --base-url=*) base_url=${1#*=}; shift ;;
    --) shift; [ $# -eq 1 ] || usage_error "one DEST at most"; dest=$1; shift ;;
    -*) usage_error "unknown option $1" ;;
    *) [ -z "$dest" ] || usage_error "one DEST at most"; dest=$1; shift ;;
  esac
done
case $precision in fp32|fp16|all) ;; *) usage_error "unknown precision '$precision' (fp32, fp16 or all)" ;; esac
[ -n "$base_url" ] || usage_error "the base URL is empty"
base_url=${base_url%/}

command -v curl >/dev/null 2>&1 || fetch_die "curl is not installed (scripts/setup.sh installs it)"
[ -x "$tool" ] || fetch_die "$tool is not built, and it checks every graph before the graph is put in place: run scripts/setup.sh first (or set TOVARENIX_BUILD_DIR)"
# Beside the executable as the system reports its path, links resolved, as a run finds it.
[ -n "$dest" ] || dest="$(dirname "$(readlink -f "$tool")")/models"

mkdir -p "$dest" 2>/dev/null || fetch_die "cannot create the models folder $dest"
probe=$(mktemp "$dest/.write-test.XXXXXX" 2>/dev/null) || fetch_die "cannot write to the models folder $dest"
rm -f "$probe"
dest=$(cd "$dest" && pwd)

# Scratch folders for checks, removed however the script ends.
scratch=()
cleanup() { [ ${#scratch[@]} -eq 0 ] || rm -rf "${scratch[@]}"; }
trap cleanup EXIT

# The manifest's sum for a file name; empty when it lists none.
pinned_sum() {
  [ -f "$manifest" ] || return 0
  awk -v n="$1" '$1 !~ /^#/ && NF >= 2 && $2 == n { print $1; exit }' "$manifest"
}

# Whether FILE (a path, possibly a .part) matches the manifest entry for NAME.
sum_ok() {
  local want; want=$(pinned_sum "$2")
  [ -z "$want" ] || [ "$(fetch_sha256 "$1")" = "$want" ]
}

# Runs the tool's check on NAME in DIR, where its external-data file, if any, lies
# under its final name. The tool's one-line reason goes to stderr.
#   graph_ok DIR NAME KIND(vision|text|decoder|tokenizer)
graph_ok() {
  local out
  if out=$(cd "$1" && "$tool" --check-graph "$2" --graph "$3" 2>&1 >/dev/null); then return 0; fi
  out=${out#tovarenix: }
  out=${out//$'\n'/ }
  fetch_warn "${out:-$2: the graph check failed without a message}"
  return 1
}

# The external-data files a graph may come with, beside it under these names.
external_names() { printf '%s\n' "$1.data" "${1}_data"; }

fetched=()  # "sum  name" of every file fetched by this run

# A file with its external data: in place and valid?
in_place() {
  local name=$1 kind=$2 data
  [ -f "$dest/$name" ] || return 1
  sum_ok "$dest/$name" "$name" || return 1
  for data in $(external_names "$name"); do
    [ ! -f "$dest/$data" ] || sum_ok "$dest/$data" "$data" || return 1
  done
  graph_ok "$dest" "$name" "$kind" 2>/dev/null
}

# Downloads NAME (and, for a graph, its external data when the source has any) to
# .part files, checks them, and renames them into place. Returns 1 with the reason
# printed; returns 3 when the source does not have NAME and it is OPTIONAL.
#   fetch_file NAME KIND(vision|text|decoder|tokenizer) OPTIONAL(0|1)
fetch_file() {
  local name=$1 kind=$2 optional=$3 attempt resumed data i limit=$graph_limit mode=resume
  if in_place "$name" "$kind"; then
    rm -f "$dest/$name.part" "$dest/$name.part.validator"
    fetch_say "$name: in place"
    return 0
  fi
  [ "$kind" != tokenizer ] || { limit=$tokenizer_limit; mode=whole; }
  if [ "$optional" = 1 ]; then
    fetch_probe "$base_url/$name" || return 1
    [ "$fetch_code" != 404 ] || return 3
  fi
  for attempt in 1 2; do
    local parts=("$name") names=()
    fetch_say "fetching $name from $base_url"
    fetch_download "$base_url/$name" "$dest/$name.part" "$limit" "$mode" || return 1
    resumed=$fetch_resumed
    if [ "$kind" != tokenizer ]; then
      for data in $(external_names "$name"); do
        if [ ! -f "$dest/$data.part" ]; then
          fetch_probe "$base_url/$data" || return 1
          case $fetch_code in 200|206) ;; *) continue ;; esac
        fi
        fetch_say "fetching $data (the external data of $name)"
        fetch_download "$base_url/$data" "$dest/$data.part" "$graph_limit" resume || return 1
        [ "$fetch_resumed" = 0 ] || resumed=1
        parts+=("$data")
      done
    fi
    if check_parts "$kind" "${parts[@]}"; then
      # Data first: a graph under its final name always has its data beside it.
      for ((i = ${#parts[@]} - 1; i >= 0; i--)); do
        names+=("$(fetch_sha256 "$dest/${parts[i]}.part")  ${parts[i]}")
        mv -f "$dest/${parts[i]}.part" "$dest/${parts[i]}" ||
          { fetch_warn "cannot rename ${parts[i]}.part in $dest"; return 1; }
        rm -f "$dest/${parts[i]}.part.validator"
      done
      fetched+=("${names[@]}")
      fetch_say "$name: checked, in place ($(fetch_size "$dest/$name") bytes)"
      return 0
    fi
    for data in "${parts[@]}"; do rm -f "$dest/$data.part" "$dest/$data.part.validator"; done
    # A resumed file may have joined two different versions; one fresh try.
    [ "$resumed" = 1 ] && [ "$attempt" = 1 ] || return 1
    fetch_warn "$name was resumed from an earlier partial file; fetching it afresh"
  done
  return 1
}

# Checks the .part files of one download: sums, then the file through the tool, in
# a scratch folder where each file has its final name.
#   check_parts KIND NAME [DATA...]
check_parts() {
  local kind=$1 file check; shift
  for file in "$@"; do
    if ! sum_ok "$dest/$file.part" "$file"; then
      fetch_warn "$file: checksum mismatch against scripts/models.sha256 (got $(fetch_sha256 "$dest/$file.part"))"
      return 1
    fi
  done
  check=$(mktemp -d "$dest/.check.XXXXXX") || { fetch_warn "cannot write to the models folder $dest"; return 1; }
  scratch+=("$check")
  for file in "$@"; do ln -s "../$file.part" "$check/$file"; done
  graph_ok "$check" "$1" "$kind"
}

case $precision in
  fp32) required=(vision-encoder.onnx:vision text-encoder.onnx:text geo-encoder-mask-decoder.onnx:decoder) ;;
  fp16) required=(vision-encoder-fp16.onnx:vision text-encoder-fp16.onnx:text
                  geo-encoder-mask-decoder-fp16.onnx:decoder) ;;
  all) required=(vision-encoder.onnx:vision text-encoder.onnx:text geo-encoder-mask-decoder.onnx:decoder
                 vision-encoder-fp16.onnx:vision text-encoder-fp16.onnx:text
                 geo-encoder-mask-decoder-fp16.onnx:decoder) ;;
esac

fetch_say "models folder: $dest"
fetch_file tokenizer.json tokenizer 0 || exit 1
for entry in "${required[@]}"; do
  fetch_file "${entry%%:*}" "${entry##*:}" 0 || exit 1
done
int8=absent
if [ "$precision" != fp32 ]; then
  status=0
  fetch_file vision-encoder-int8.onnx vision 1 || status=$?
  case $status in
    0) int8=present ;;
    3) fetch_say "vision-encoder-int8.onnx: not offered at $base_url (optional; only TensorRT's default int8+fp16 set uses it)" ;;
    *) exit 1 ;;
  esac
fi

if [ ${#fetched[@]} -gt 0 ]; then
  fetch_say ""
  fetch_say "sha256 of what was fetched (add the lines to scripts/models.sha256 to pin them):"
  printf '%s\n' "${fetched[@]}"
fi

# The set a run takes by default follows the provider; name it when this folder
# holds only one set, so that the command works on every machine.
precision_option=()
case $precision in
  fp32|fp16) precision_option=(--precision "$precision") ;;
  all) ;;
esac
# The command lines are pasted into a shell: every path in them is quoted for it.
shell_tool=$(printf %q "$tool")
options="--models $(printf %q "$dest")${precision_option[*]:+ ${precision_option[*]}}"
fetch_say ""
fetch_say "Models folder: $dest"
fetch_say "Run the tool on it (the host's command line, plus --models):"
fetch_say "  $shell_tool --network sam3 -q 0 -g 1 --video FRAMES -p frame_%05d.png --outputdir MATTES --startFrame 1001 --endFrame 1100 $options"
fetch_say "Check the install first (GPU, providers, libraries, models, then a timed load and benchmark):"
fetch_say "  $shell_tool --selfcheck $options"
if [ "$precision" = all ] && [ "$int8" = absent ]; then
  fetch_say "On a TensorRT machine add --precision fp16: the int8 vision encoder that --precision auto takes there is not offered."
fi
