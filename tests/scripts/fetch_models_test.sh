#!/usr/bin/env bash
# scripts/fetch_models.sh against a local server that serves the stand-in model set
# under the release names: a whole fetch the tool then runs on, a transfer cut short
# and resumed, a file that changed between two attempts, the failures that must leave
# nothing under a final name, and a server that stalls, sends without end or
# redirects where it should not.
#   usage: fetch_models_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
. "$src/tests/scripts/harness.sh"

fetch="$src/scripts/fetch_models.sh"
stand_in="$build/stand_in_models/models"
variants="$build/stand_in_models/variants"
export TOVARENIX_BUILD_DIR="$build"
unset TOVARENIX_MODELS_URL TOVARENIX_MODELS ORT_DYLIB_PATH

# The served folder: the stand-in set under the release names, the text encoder
# with its weights in an external-data file beside it.
pristine="$work/pristine"
mkdir -p "$pristine"
for f in tokenizer.json vision-encoder.onnx geo-encoder-mask-decoder.onnx vision-encoder-fp16.onnx \
         text-encoder-fp16.onnx geo-encoder-mask-decoder-fp16.onnx vision-encoder-int8.onnx; do
  cp "$stand_in/$f" "$pristine/$f"
done
/usr/bin/python3 - "$stand_in/text-encoder.onnx" "$pristine" <<'EOF'
import os, sys, onnx
model = onnx.load(sys.argv[1])
onnx.save_model(model, os.path.join(sys.argv[2], "text-encoder.onnx"), save_as_external_data=True,
                all_tensors_to_one_file=True, location="text-encoder.onnx.data", size_threshold=512)
EOF
[ -f "$pristine/text-encoder.onnx.data" ] || { echo "no external data was written"; exit 1; }
served="$work/served"
serve_stand_in() { rm -rf "$served" && cp -r "$pristine" "$served"; }
serve_stand_in
start_server "$served"
served_gets() { grep -c '^GET ' "$log"; }

frames="$work/frames"
"$build/bin/tvx_make_frames" "$frames" png 2 64 48 >/dev/null

# A copy of the build's executable, so that the default folder (beside it) is ours.
own_build="$work/build"
mkdir -p "$own_build/bin"
cp "$build/bin/tovarenix" "$own_build/bin/"
ln -s "$build/bin/libonnxruntime.so" "$own_build/bin/libonnxruntime.so"

begin "usage"
run "$fetch" -h
expect_status 0; expect_out "usage: scripts/fetch_models.sh [--precision fp32|fp16|all] [--base-url URL] [DEST]"
for bad in "--precision fp8" "--frobnicate" "one two" "--base-url"; do
  # shellcheck disable=SC2086 # the words of each case are meant to split
  run "$fetch" $bad
  expect_status 2; expect_err "usage:"
done

begin "whole fetch into the default folder, then a run on it"
TOVARENIX_BUILD_DIR="$own_build" TOVARENIX_MODELS_URL="$base" run "$fetch"
models="$own_build/bin/models"
expect_status 0
for f in tokenizer.json vision-encoder.onnx text-encoder.onnx text-encoder.onnx.data geo-encoder-mask-decoder.onnx; do
  expect_same "$models/$f" "$served/$f"
  expect_out "$(sha256sum "$served/$f" | cut -d' ' -f1)  $f"
done
expect_no_file "$models/vision-encoder-fp16.onnx"
expect_clean "$models"
expect_out "Models folder: $models"
expect_out "  $own_build/bin/tovarenix --network sam3 -q 0 -g 1 --video FRAMES -p frame_%05d.png --outputdir MATTES"
expect_out "--selfcheck --models $models --precision fp32"
# Without --models: the folder beside the executable is the one the fetch filled.
run "$own_build/bin/tovarenix" --video "$frames" -p frame_%05d.png --outputdir "$work/mattes" \
  --startFrame 1001 --endFrame 1002 --precision fp32 --backend cpu --enginecache "$work/engines" --quiet
expect_status 0
expect_file "$work/mattes/frame_01001.png"; expect_file "$work/mattes/frame_01002.png"

begin "a second fetch finds everything in place"
before=$(served_gets)
run "$fetch" --base-url "$base" "$models"
expect_status 0
[ "$(served_gets)" = "$before" ] || fail "files were fetched again"
expect_out "vision-encoder.onnx: in place"

begin "a transfer cut short, then resumed from its partial file"
dest="$work/resumed"
echo "/geo-encoder-mask-decoder.onnx 1000" >"$served/.truncate"
run "$fetch" --base-url "$base" "$dest"
expect_status 1; expect_err "the transfer of $base/geo-encoder-mask-decoder.onnx was cut short"
expect_no_file "$dest/geo-encoder-mask-decoder.onnx"
[ "$(stat -c %s "$dest/geo-encoder-mask-decoder.onnx.part" 2>/dev/null)" = 1000 ] || fail "no 1000-byte partial file"
rm -f "$served/.truncate"
run "$fetch" --base-url "$base" "$dest"
expect_status 0
grep -q '^GET /geo-encoder-mask-decoder.onnx bytes=1000-$' "$log" || fail "the download did not resume at byte 1000"
expect_same "$dest/geo-encoder-mask-decoder.onnx" "$served/geo-encoder-mask-decoder.onnx"
expect_clean "$dest"

begin "a partial file with no record of its version: fetched afresh"
dest="$work/stale"
mkdir -p "$dest"
head -c 700 "$variants/vision-wrong-output.onnx" >"$dest/vision-encoder.onnx.part"
run "$fetch" --base-url "$base" "$dest"
expect_status 0; expect_err "fetching it afresh"
expect_same "$dest/vision-encoder.onnx" "$served/vision-encoder.onnx"

# The server resumes only the version asked for (If-Range), or sends the rest of
# whatever it has now: either way the new version is fetched whole, never joined.
# .ignore-if-range | what the second attempt says
while IFS='|' read -r ignores said; do
begin "a graph cut short, then changed on the server${ignores:+ that ignores If-Range}: not resumed into the new one"
dest="$work/changed-graph$ignores"
echo "/geo-encoder-mask-decoder.onnx 1000" >"$served/.truncate"
run "$fetch" --base-url "$base" "$dest"
expect_status 1
rm -f "$served/.truncate"
[ -z "$ignores" ] || : >"$served/.ignore-if-range"
# The same interface in other bytes, as a new release of the graph would be.
/usr/bin/python3 - "$served/geo-encoder-mask-decoder.onnx" <<'PY'
import sys, onnx
model = onnx.load(sys.argv[1])
model.doc_string = "a later release"
onnx.save(model, sys.argv[1])
PY
cmp -s "$served/geo-encoder-mask-decoder.onnx" "$pristine/geo-encoder-mask-decoder.onnx" && fail "the graph did not change"
: >"$log"
run "$fetch" --base-url "$base" "$dest"
expect_status 0
expect_same "$dest/geo-encoder-mask-decoder.onnx" "$served/geo-encoder-mask-decoder.onnx"
[ "$(grep '^GET /geo-encoder-mask-decoder.onnx ' "$log" | cut -d' ' -f3 | tr '\n' ' ')" = "bytes=1000- - " ] ||
  fail "not one resume attempt, then one whole fetch: $(grep '^GET /geo' "$log")"
expect_err "geo-encoder-mask-decoder.onnx.part: $said"
[ "$(grep -c . <<<"$err")" = 1 ] || fail "more than that one line on stderr"
expect_clean "$dest"
serve_stand_in
done <<EOF
|the server did not resume it
1|the server sent the rest of another version of it; fetching it afresh
EOF

begin "tokenizer.json cut short, then changed on the server: fetched whole, checked, repaired"
dest="$work/changed-tokenizer"
echo "/tokenizer.json 9000" >"$served/.truncate"
run "$fetch" --base-url "$base" "$dest"
expect_status 1; expect_err "the transfer of $base/tokenizer.json was cut short"
expect_no_file "$dest/tokenizer.json.part"
rm -f "$served/.truncate"
# Still a valid file, its bytes moved along.
{ printf '%100s' ''; cat "$pristine/tokenizer.json"; } >"$served/tokenizer.json"
: >"$log"
run "$fetch" --base-url "$base" "$dest"
expect_status 0
expect_same "$dest/tokenizer.json" "$served/tokenizer.json"
grep -q '^GET /tokenizer.json bytes=' "$log" && fail "tokenizer.json was resumed"
# One that the tool cannot load is not taken as in place.
head -c 9000 "$served/tokenizer.json" >"$dest/tokenizer.json"
run "$fetch" --base-url "$base" "$dest"
expect_status 0
expect_same "$dest/tokenizer.json" "$served/tokenizer.json"
expect_out "fetching tokenizer.json"
expect_clean "$dest"
serve_stand_in

# Each failure: exit 1, one line naming the cause, nothing under the final name.
# name | file | how the case is set up | expected message
while IFS='|' read -r name file setup message; do
  begin "$name"
  serve_stand_in
  dest="$work/fail-$RANDOM"
  base_url=$base
  eval "$setup"
  run "$fetch" --base-url "$base_url" "$dest"
  expect_status 1
  expect_err "$message"
  [ "$(grep -c . <<<"$err")" = 1 ] || fail "more than one error line"
  expect_no_file "$dest/$file"
  expect_clean "$dest"
done <<EOF
HTTP 404|text-encoder.onnx|rm "\$served/text-encoder.onnx"|fetch_models: $base/text-encoder.onnx answered HTTP 404 (not found)
not the text encoder|text-encoder.onnx|rm "\$served"/text-encoder.onnx*; cp "\$variants/text-short-features.onnx" "\$served/text-encoder.onnx"|fetch_models: text-encoder.onnx is not the SAM 3 text encoder this tool expects: output text_features has shape [1, 32, 128], expected [1, 32, 256]
a decoder served as the vision encoder|vision-encoder.onnx|cp "\$served/geo-encoder-mask-decoder.onnx" "\$served/vision-encoder.onnx"|fetch_models: vision-encoder.onnx is not the SAM 3 vision encoder this tool expects: input images is missing
not a model at all|geo-encoder-mask-decoder.onnx|cp "\$variants/not-onnx.onnx" "\$served/geo-encoder-mask-decoder.onnx"|geo-encoder-mask-decoder.onnx: could not open as an ONNX model:
external data missing|text-encoder.onnx|rm "\$served/text-encoder.onnx.data"|fetch_models: text-encoder.onnx: could not open as an ONNX model:
host unreachable|tokenizer.json|base_url=http://127.0.0.1:\$(closed_port)|fetch_models: cannot connect to the host of http://127.0.0.1:
folder not writable|tokenizer.json|touch "\$work/a-file"; dest="\$work/a-file/models"|fetch_models: cannot create the models folder $work/a-file/models
disk full|tokenizer.json|mkdir -p "\$dest"; ln -s /dev/full "\$dest/tokenizer.json.part"|could not write $work/fail-
EOF
rm -f "$work/a-file"

# A server that stalls, trickles, sends without end, redirects where it should not
# or answers with more headers than any server sends: each is bounded, exit 1, one
# line saying what happened and whom it blames, nothing under the final name.
# name | precision | file | line of .hostile | expected message
refused=$(closed_port)
while IFS='|' read -r name precision file hostile message; do
  begin "$name"
  serve_stand_in
  dest="$work/hostile-$RANDOM"
  printf '%s\n' "$hostile" >"$served/.hostile"
  TOVARENIX_FETCH_STALL_SECONDS=3 TOVARENIX_FETCH_ANSWER_SECONDS=3 \
    run "$fetch" --precision "$precision" --base-url "$base" "$dest"
  expect_status 1
  expect_err "fetch_models: $message"
  [ "$(grep -c . <<<"$err")" = 1 ] || fail "more than one error line"
  case $err in *secret*) fail "a redirect target's credentials or signature printed" ;; esac
  expect_no_file "$dest/$file"
  # What arrived before a stall stays to be resumed; nothing else does.
  case $message in *"(timed out)"|*"run again to resume") ;; *) expect_clean "$dest" ;; esac
  [ "$(du -sk "$dest" | cut -f1)" -lt 20000 ] || fail "$(du -sh "$dest") written"
done <<EOF
a stalled probe of the optional int8 graph|fp16|vision-encoder-int8.onnx|/vision-encoder-int8.onnx stall 30|$base/vision-encoder-int8.onnx: the server took the connection but sent no answer in 3 s (timed out)
a stalled probe of external data|fp32|text-encoder.onnx|/text-encoder.onnx.data stall 30|$base/text-encoder.onnx.data: the server took the connection but sent no answer in 3 s (timed out)
a download that stalls before its answer|fp32|vision-encoder.onnx|/vision-encoder.onnx stall 30|$base/vision-encoder.onnx: the server took the connection but sent no answer in 3 s (timed out)
a download that stalls midway|fp32|vision-encoder.onnx|/vision-encoder.onnx stall-midway 30|$base/vision-encoder.onnx: the server sent less than 32 KiB/s over 3 s (stalled, or too slow); run again to resume
a download that trickles at 1,100 bytes a second|fp32|vision-encoder.onnx|/vision-encoder.onnx trickle 1100|$base/vision-encoder.onnx: the server sent less than 32 KiB/s over 3 s (stalled, or too slow); run again to resume
a download in bursts that each renew the speed curl sees, under 32 KiB/s on average|fp32|vision-encoder.onnx|/vision-encoder.onnx trickle 28572 7|$base/vision-encoder.onnx: the server sent less than 32 KiB/s over 3 s (stalled, or too slow); run again to resume
a redirect with credentials to a host that refuses the connection|fp32|text-encoder.onnx|/text-encoder.onnx redirect http://user:secret@127.0.0.1:$refused/t.onnx?sig=secret|cannot connect to the host of http://127.0.0.1:$refused/t.onnx (redirected from $base/text-encoder.onnx): no network, or the host is down?
an answer with thousands of header lines|fp32|tokenizer.json|/tokenizer.json headers 10000|$base/tokenizer.json: the server's answer headers are larger than curl takes; the server is at fault, running again will not help
an endless chunked tokenizer.json|fp32|tokenizer.json|/tokenizer.json endless chunked|$base/tokenizer.json: larger than 16777216 bytes, more than such a file can be; refused
an endless tokenizer.json without a length|fp32|tokenizer.json|/tokenizer.json endless close|$base/tokenizer.json: larger than 16777216 bytes, more than such a file can be; refused
a redirect loop|fp32|text-encoder.onnx|/text-encoder.onnx redirect /text-encoder.onnx|$base/text-encoder.onnx: too many redirects (more than 5)
a redirect to a local file|fp32|geo-encoder-mask-decoder.onnx|/geo-encoder-mask-decoder.onnx redirect file://$served/geo-encoder-mask-decoder.onnx|$base/geo-encoder-mask-decoder.onnx: unsupported scheme
EOF
rm -f "$served/.hostile"

# Ctrl-C during a download ends the whole fetch, the transfer included: nothing keeps
# downloading once the script has gone. The fetch is started as a terminal would
# start it, in a group of its own with SIGINT at its default action.
begin "Ctrl-C during a download"
serve_stand_in
dest="$work/interrupted"
printf '%s\n' "/vision-encoder.onnx trickle 40000" >"$served/.hostile"
/usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])' "$fetch" --precision fp32 --base-url "$base" "$dest" >/dev/null 2>&1 </dev/null &
group=$!
for _ in $(seq 200); do
  [ -s "$dest/vision-encoder.onnx.part" ] && break
  sleep 0.1
done
[ -s "$dest/vision-encoder.onnx.part" ] || fail "the download did not begin"
kill -INT -- -"$group"
status=0 out="" err=""
wait "$group" || status=$?
expect_status 130
# The server trickles for a minute: what is left of the group (zombies aside) 20 s on
# is still downloading.
alive() { ps -o pid=,stat=,args= -g "$group" | awk '$2 !~ /^Z/'; }
give_up=$((SECONDS + 20))
while [ -n "$(alive)" ] && [ "$SECONDS" -lt "$give_up" ]; do sleep 0.2; done
left=$(alive)
[ -z "$left" ] || { fail "still running after Ctrl-C: $left"; kill -KILL -- -"$group"; }
rm -f "$served/.hostile"

begin "a base URL of local files"
dest="$work/file-scheme"
run "$fetch" --base-url "file://$served" "$dest"
expect_status 1; expect_err "fetch_models: file://$served/tokenizer.json: unsupported scheme"
expect_no_file "$dest/tokenizer.json"

begin "a file that the manifest pins to another sum"
pinned="$work/pinned-scripts"
mkdir -p "$pinned"
cp "$src/scripts/fetch_models.sh" "$src/scripts/fetch_lib.sh" "$pinned/"
{
  echo "# pinned for the test"
  echo "$(sha256sum "$served/vision-encoder.onnx" | cut -d' ' -f1)  vision-encoder.onnx"
  echo "0000000000000000000000000000000000000000000000000000000000000000  text-encoder.onnx"
} >"$pinned/models.sha256"
dest="$work/pinned"
run "$pinned/fetch_models.sh" --base-url "$base" "$dest"
expect_status 1; expect_err "text-encoder.onnx: checksum mismatch against scripts/models.sha256"
expect_file "$dest/vision-encoder.onnx"
expect_no_file "$dest/text-encoder.onnx"
expect_clean "$dest"

begin "fp16 with the optional int8 vision encoder, and all without it"
dest="$work/fp16"
run "$fetch" --precision fp16 --base-url "$base" "$dest"
expect_status 0
for f in vision-encoder-fp16.onnx text-encoder-fp16.onnx geo-encoder-mask-decoder-fp16.onnx vision-encoder-int8.onnx; do
  expect_same "$dest/$f" "$served/$f"
done
expect_no_file "$dest/vision-encoder.onnx"
rm "$served/vision-encoder-int8.onnx"
dest="$work/all"
run "$fetch" --precision all --base-url "$base" "$dest"
expect_status 0; expect_out "vision-encoder-int8.onnx: not offered at $base"
expect_file "$dest/vision-encoder.onnx"; expect_file "$dest/vision-encoder-fp16.onnx"
expect_no_file "$dest/vision-encoder-int8.onnx"
expect_clean "$dest"

begin "a models folder named with shell syntax: the printed command lines name it whole"
dest="$work/a b; x"
run "$fetch" --base-url "$base" "$dest"
expect_status 0
for mode in --network --selfcheck; do
  line=$(grep -F -e " $mode " <<<"$out" | grep -F -e "--models ")
  # The words a shell makes of the line, as it would run them: the tool, and the
  # word after --models.
  # shellcheck disable=SC2016 # expanded by the eval
  words=$(eval "set -- $line"' 2>/dev/null; tool=$1; while [ $# -gt 0 ] && [ "$1" != --models ]; do shift; done
                printf "%s|%s" "$tool" "${2:-}"')
  [ "$words" = "$build/bin/tovarenix|$dest" ] || fail "the line is read as '$words': $line"
done
expect_clean "$dest"

finish
