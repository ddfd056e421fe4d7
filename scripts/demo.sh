#!/usr/bin/env bash
# The main job on a small sample: sets up like scripts/test.sh and builds the tool, the
# frame maker and the stand-in model set, makes a short moving-subject sequence (PNG
# and EXR), and mattes both with the default backend, exactly as the host calls the tool.
#   usage: scripts/demo.sh [OUT_DIR]   (default: out/demo)
# The demo writes only into its own subfolders of OUT_DIR (frames, mattes, engines),
# each marked as made by it, and replaces only those: anything else in OUT_DIR stays
# as it is, and a subfolder of that name it did not make stops it before it writes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
out=${1:-"$root/out/demo"}
# The default folder lies in the checkout's ignored out/, which belongs to the
# scripts: there a subfolder from before the marks counts as the demo's own.
own_unmarked=0
[ $# -ge 1 ] || own_unmarked=1
mark=.made-by-tovarenix-demo
parts=(frames mattes engines)

for part in "${parts[@]}"; do
  dir="$out/$part"
  if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; } ||
     { [ -d "$dir" ] && [ ! -f "$dir/$mark" ] && [ "$own_unmarked" = 0 ]; }; then
    printf 'demo: %s was not made by the demo, which writes its %s there; give another OUT_DIR\n' \
      "$dir" "$part" >&2
    exit 1
  fi
done

# Its phase lines show; the compiler's output stays in the build's log. Only what the
# demo runs is built: the tool, the frame maker and the stand-in model set; the test
# command builds the rest into the same folder later.
"$root/scripts/setup.sh" "$build" tovarenix tvx_make_frames tvx_stand_in_models

bin="$build/bin"
models="$build/stand_in_models/models"
for part in "${parts[@]}"; do
  rm -rf "${out:?}/$part"
  mkdir -p "$out/$part"
  : >"$out/$part/$mark"
done
echo "demo: making a sample sequence of 24 frames (960x540, PNG and EXR) in $out/frames"
"$bin/tvx_make_frames" "$out/frames/png" png 24 960 540
"$bin/tvx_make_frames" "$out/frames/exr" exr 24 960 540

for format in png exr; do
  echo "== matting the $format sequence"
  "$bin/tovarenix" --network demo -q 0 -g 1 \
    --video "$out/frames/$format" -p "frame_%05d.$format" \
    --outputdir "$out/mattes/$format" --startFrame 1001 --endFrame 1024 \
    --models "$models" --enginecache "$out/engines"
done

echo
echo "Frames: $out/frames/{png,exr}"
echo "Mattes: $out/mattes/{png,exr}/frame_01001.png ... frame_01024.png"
echo "These mattes come from the stand-in model set (tiny graphs that key on bright,"
echo "saturated colour), not from SAM 3: no model weights ship with this checkout."
