#!/usr/bin/env bash
# The main job on a small sample: sets up and builds like scripts/test.sh, makes a
# short moving-subject sequence (PNG and EXR) and the stand-in model set, and mattes
# both with the default backend, exactly as the host calls the tool.
#   usage: scripts/demo.sh [OUT_DIR]   (default: out/demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
out=${1:-"$root/out/demo"}

"$root/scripts/setup.sh" "$build" >/dev/null

bin="$build/bin"
models="$build/stand_in_models/models"
rm -rf "$out"
mkdir -p "$out"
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
