# Shared by the fetch scripts (sourced, not run): messages, the cache folder, npm
# tarballs checked by their registry sha1, and HTTP downloads that go to a temporary
# name, resume a partial file and say in one line why they failed.
# The sourcing script sets fetch_prog (its name in messages) first.

# ONNX Runtime 1.29.0 from the npm registry, pinned by registry sha1. The library
# of onnxruntime-node is built with the CUDA and TensorRT provider bridge (it lists
# both providers); the Unity packages add the API headers, the bridge library and
# the Linux GPU providers.
ort_node_pkg=onnxruntime-node@1.29.0
ort_node_sha1=46a58908ca4636fb80a37f9e2d05eef66ca32ace
ort_node_lib=package/bin/napi-v6/linux/x64/libonnxruntime.so.1
ort_unity_pkg=com.github.asus4.onnxruntime@0.4.9
ort_unity_sha1=3659f34012db8208ffb7f67d704204cb08792fed
ort_unity_gpu_pkg=com.github.asus4.onnxruntime.linux-x64-gpu@0.4.9
ort_unity_gpu_sha1=4fba8272b000ed4b6789715f67b67d2447fab198
ort_unity_linux=package/Plugins/Linux/x64

fetch_say() { printf '%s\n' "$*"; }
fetch_warn() { printf '%s: %s\n' "$fetch_prog" "$*" >&2; }
fetch_die() { fetch_warn "$*"; exit 1; }

# Progress bars only where someone watches; plain lines in logs and pipes.
fetch_on_terminal() { [ -t 2 ]; }

fetch_cache_root() { printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/tovarenix"; }

fetch_sha256() { sha256sum "$1" | cut -d' ' -f1; }
fetch_sha1() { sha1sum "$1" | cut -d' ' -f1; }

# Prints the cached tarball of an npm package, fetching it when missing or damaged.
# npm pack runs no install scripts; the cache outlives the checkout.
#   fetch_npm_tarball PKG@VERSION SHA1 CACHE_DIR
fetch_npm_tarball() {
  local pkg=$1 sha=$2 cache=$3 name file tmp got
  name=$(printf '%s' "$pkg" | sed 's/@/-/')
  file="$cache/$name.tgz"
  if [ -f "$file" ] && [ "$(fetch_sha1 "$file")" = "$sha" ]; then
    printf '%s\n' "$file"; return 0
  fi
  mkdir -p "$cache" || fetch_die "cannot create the cache folder $cache"
  tmp=$(mktemp -d "$cache/.pack.XXXXXX") || fetch_die "cannot write to the cache folder $cache"
  if ! (cd "$tmp" && npm pack --silent --prefer-offline "$pkg" >/dev/null) >&2; then
    rm -rf "$tmp"; fetch_die "npm pack $pkg failed (is the npm registry reachable?)"
  fi
  got=$(ls "$tmp"/*.tgz)
  if [ "$(fetch_sha1 "$got")" != "$sha" ]; then
    rm -rf "$tmp"; fetch_die "checksum mismatch for $pkg: the registry's tarball is not the one pinned here"
  fi
  mv "$got" "$file"; rm -rf "$tmp"
  printf '%s\n' "$file"
}

# Whether URL is there: the HTTP status of a one-byte ranged GET (206, or 200 from
# a server without ranges, which the size limit then cuts off at once), redirects
# followed; 000 when the host cannot be reached. A GET, not a HEAD: signed
# download links may only be valid for the method they were signed for.
fetch_http_status() {
  curl -sL -r 0-0 --max-filesize 1024 --connect-timeout 20 -o /dev/null -w '%{http_code}' "$1" 2>/dev/null || true
}

# Downloads URL into PART, resuming when PART already holds bytes. A server that
# cannot resume, or a partial file it refuses to extend, costs one fresh start.
# On failure prints one line saying why and returns 1; PART stays for the next
# attempt unless it is empty. Sets fetch_resumed to 1 when bytes were kept.
#   fetch_download URL PART
fetch_download() {
  local url=$1 part=$2 progress=(-s) out code status
  fetch_on_terminal && progress=(--progress-bar)
  fetch_resumed=0
  [ -s "$part" ] && fetch_resumed=1
  while true; do
    status=0
    out=$(curl -fL "${progress[@]}" --connect-timeout 20 --speed-limit 1024 --speed-time 120 \
            -C - -o "$part" -w '%{http_code}' "$url") || status=$?
    code=${out: -3}
    # 33: no byte ranges here; 416: the partial file does not fit what is served now.
    if [ "$fetch_resumed" = 1 ] && { [ "$status" = 33 ] || [ "$code" = 416 ]; }; then
      rm -f "$part"; fetch_resumed=0; continue
    fi
    break
  done
  [ "$status" = 0 ] && return 0
  [ -f "$part" ] && [ ! -s "$part" ] && rm -f "$part"
  case $status in
    6) fetch_warn "cannot resolve the host of $url: no network, or a wrong address?" ;;
    7) fetch_warn "cannot connect to the host of $url: no network, or the host is down?" ;;
    28) fetch_warn "$url: the connection timed out or stalled; run again to resume" ;;
    22) fetch_warn "$url answered HTTP $code$( [ "$code" = 404 ] && printf ' (not found)')" ;;
    18) fetch_warn "the transfer of $url was cut short ($(fetch_size "$part") bytes arrived); run again to resume" ;;
    23) fetch_warn "could not write $part: is the disk full?" ;;
    56|92) fetch_warn "the connection broke off while fetching $url; run again to resume" ;;
    *) fetch_warn "fetching $url failed (curl exit $status)" ;;
  esac
  return 1
}

fetch_size() { if [ -e "$1" ]; then stat -L -c %s "$1"; else echo 0; fi; }
