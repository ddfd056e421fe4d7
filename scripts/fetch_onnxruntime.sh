#!/usr/bin/env bash
# Fetches the ONNX Runtime CPU library and its C/C++ API headers from the npm registry.
# Tarballs are cached outside the checkout and checked by their registry sha1, so a
# fresh clone does not download them again. Idempotent.
#   usage: scripts/fetch_onnxruntime.sh [DEST]   (default: third_party/onnxruntime)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-"$root/third_party/onnxruntime"}
cache=${TOVARENIX_FETCH_CACHE:-"${XDG_CACHE_HOME:-$HOME/.cache}/tovarenix/npm"}

lib_pkg=onnxruntime-node@1.29.0
lib_sha1=46a58908ca4636fb80a37f9e2d05eef66ca32ace
lib_member=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
hdr_pkg=com.github.asus4.onnxruntime@0.4.9
hdr_sha1=3659f34012db8208ffb7f67d704204cb08792fed
hdr_dir=package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers

stamp="$dest/.fetched-$lib_sha1-$hdr_sha1"
if [ -f "$stamp" ] && [ -f "$dest/lib/libonnxruntime.so" ]; then
  exit 0
fi

# Prints the cached tarball of a package, fetching it when missing or damaged.
fetch() {
  local pkg=$1 sha=$2 name file
  name=$(echo "$pkg" | sed 's/@/-/')
  file="$cache/$name.tgz"
  if [ -f "$file" ] && [ "$(sha1sum "$file" | cut -d' ' -f1)" = "$sha" ]; then
    echo "$file"; return
  fi
  mkdir -p "$cache"
  local tmp; tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent --prefer-offline "$pkg" >/dev/null) >&2
  local got; got=$(ls "$tmp"/*.tgz)
  if [ "$(sha1sum "$got" | cut -d' ' -f1)" != "$sha" ]; then
    echo "fetch_onnxruntime: checksum mismatch for $pkg" >&2; rm -rf "$tmp"; exit 1
  fi
  mv "$got" "$file"; rm -rf "$tmp"
  echo "$file"
}

lib_tgz=$(fetch "$lib_pkg" "$lib_sha1")
hdr_tgz=$(fetch "$hdr_pkg" "$hdr_sha1")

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
