#!/usr/bin/env bash
# Fetches the ONNX Runtime CPU library and its C/C++ API headers from the npm registry.
# Tarballs are cached outside the checkout and checked by their registry sha1, so a
# fresh clone does not download them again. Idempotent.
#   usage: scripts/fetch_onnxruntime.sh [DEST]   (default: third_party/onnxruntime)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
fetch_prog=fetch_onnxruntime
. "$root/scripts/fetch_lib.sh"
dest=${1:-"$root/third_party/onnxruntime"}
cache=${TOVARENIX_FETCH_CACHE:-"$(fetch_cache_root)/npm"}

lib_pkg=$ort_node_pkg
lib_sha1=$ort_node_sha1
lib_member=$ort_node_lib
hdr_pkg=$ort_unity_pkg
hdr_sha1=$ort_unity_sha1
hdr_dir=package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers

stamp="$dest/.fetched-$lib_sha1-$hdr_sha1"
if [ -f "$stamp" ] && [ -f "$dest/lib/libonnxruntime.so" ]; then
  exit 0
fi

fetch_say "ONNX Runtime: installing 1.29.0 into $dest (its 260 MB of npm tarballs are fetched once, into $cache)"
lib_tgz=$(fetch_npm_tarball "$lib_pkg" "$lib_sha1" "$cache")
hdr_tgz=$(fetch_npm_tarball "$hdr_pkg" "$hdr_sha1" "$cache")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$lib_tgz" -C "$work" "$lib_member"
tar -xzf "$hdr_tgz" -C "$work" "$hdr_dir"

rm -rf "$dest"
mkdir -p "$dest/lib" "$dest/include"
cp "$work/$lib_member" "$dest/lib/libonnxruntime.so"
cp "$work/$hdr_dir"/*.h "$dest/include/"
# The experimental headers include a file the package lacks.
rm -f "$dest/include/"*experimental*
touch "$stamp"
echo "ONNX Runtime installed in $dest"
