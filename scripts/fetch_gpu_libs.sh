#!/usr/bin/env bash
# Fetches what the GPU path needs on Linux x86-64 into one folder:
#  1. ONNX Runtime 1.29.0 (the version of the headers we build with) with its Linux
#     GPU providers, from the npm registry: the core library, the shared provider
#     bridge, and the CUDA and TensorRT providers. Tarballs are cached and checked
#     by registry sha1.
#  2. The NVIDIA libraries those providers need, from NVIDIA's redistributable wheels
#     on the Python package index, read through its JSON API (no pip): for every
#     library the providers need and the folder lacks, the newest manylinux x86_64
#     wheel of the matching major version, checked by the index's size and sha256,
#     of which only that package's own NVIDIA libraries are unpacked (never a file
#     of part 1).
# Downloads go to a temporary name and are renamed once checked; files already in
# place are not fetched again. Every request is bounded in time and size, and
# follows few redirects, to http or https only; a download that averages less than
# 32 KiB/s over TOVARENIX_FETCH_STALL_SECONDS (default 60) is given up, to be
# resumed by the next run (scripts/fetch_lib.sh; its top names the environment
# variables that shorten the times for the tests). The NVIDIA driver itself
# (libcuda.so.1) is not here.
#   usage: scripts/fetch_gpu_libs.sh [DEST]   (default: third_party/gpu)
#   TOVARENIX_WHEEL_INDEX   index base URL (default https://pypi.org)
#   TOVARENIX_SKIP_NVIDIA=1 part 1 only
#   TOVARENIX_BUILD_DIR     the build whose tovarenix the closing hint names (default build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVARENIX_BUILD_DIR:-"$root/build"}
fetch_prog=fetch_gpu_libs
. "$root/scripts/fetch_lib.sh"

case ${1:-} in
  -h|--help) sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 0 ;;
  -*) printf '%s: unknown option %s\nusage: scripts/fetch_gpu_libs.sh [DEST]\n' "$fetch_prog" "$1" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { printf 'usage: scripts/fetch_gpu_libs.sh [DEST]\n' >&2; exit 2; }
dest=${1:-"$root/third_party/gpu"}
index=${TOVARENIX_WHEEL_INDEX:-https://pypi.org}
index=${index%/}
npm_cache=${TOVARENIX_FETCH_CACHE:-"$(fetch_cache_root)/npm"}
wheel_cache="$(fetch_cache_root)/wheels"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

ort_libs=(libonnxruntime.so libonnxruntime_providers_shared.so libonnxruntime_providers_cuda.so
          libonnxruntime_providers_tensorrt.so)
# Sums of the unpacked files, written once they are in place: the folder's own
# record that part 1 is complete and undamaged.
ort_record=".onnxruntime-gpu-1.29.0.sha256"
# Comes with the NVIDIA driver, never from a wheel.
driver_libs=(libcuda.so.1)
# More than any real answer or wheel, so that no server can fill the disk.
index_limit=$((8 << 20))
wheel_limit=$((6 << 30))

mkdir -p "$dest" 2>/dev/null || fetch_die "cannot create $dest"
probe=$(mktemp "$dest/.write-test.XXXXXX" 2>/dev/null) || fetch_die "cannot write to $dest"
rm -f "$probe"
dest=$(cd "$dest" && pwd)
scratch=()
cleanup() { [ ${#scratch[@]} -eq 0 ] || rm -rf "${scratch[@]}"; }
trap cleanup EXIT

# ---- part 1: ONNX Runtime's GPU build ----------------------------------------------

ort_in_place() {
  [ -f "$dest/$ort_record" ] && (cd "$dest" && sha256sum --quiet --strict -c "$ort_record" >/dev/null 2>&1)
}

# The core library is onnxruntime-node's, as in the CPU set-up: the Unity package's
# Linux core is built without the CUDA provider bridge (it lists no GPU provider,
# and registering its own CUDA provider on it crashes), while this one lists both
# and takes the Unity GPU providers of the same version.
fetch_onnxruntime_gpu() {
  local node_tgz unity_tgz gpu_tgz unpack lib
  fetch_say "ONNX Runtime GPU build: fetching $ort_unity_gpu_pkg (180 MB) and the 1.29.0 core from the npm registry"
  node_tgz=$(fetch_npm_tarball "$ort_node_pkg" "$ort_node_sha1" "$npm_cache")
  unity_tgz=$(fetch_npm_tarball "$ort_unity_pkg" "$ort_unity_sha1" "$npm_cache")
  gpu_tgz=$(fetch_npm_tarball "$ort_unity_gpu_pkg" "$ort_unity_gpu_sha1" "$npm_cache")
  unpack=$(mktemp -d "$dest/.unpack.XXXXXX")
  scratch+=("$unpack")
  # Owned by whoever runs this, not by the packer's account.
  tar -xzf "$node_tgz" -C "$unpack" --no-same-owner "$ort_node_lib" &&
    mv "$unpack/$ort_node_lib" "$unpack/libonnxruntime.so" || fetch_die "cannot unpack $node_tgz"
  tar -xzf "$unity_tgz" -C "$unpack" --no-same-owner --strip-components=4 "$ort_unity_linux/libonnxruntime_providers_shared.so" ||
    fetch_die "cannot unpack $unity_tgz"
  tar -xzf "$gpu_tgz" -C "$unpack" --no-same-owner --strip-components=4 "$ort_unity_linux/libonnxruntime_providers_cuda.so" \
    "$ort_unity_linux/libonnxruntime_providers_tensorrt.so" || fetch_die "cannot unpack $gpu_tgz"
  rm -f "$dest/$ort_record"
  for lib in "${ort_libs[@]}"; do
    mv -f "$unpack/$lib" "$dest/$lib" || fetch_die "cannot write $dest/$lib: is the disk full?"
  done
  (cd "$dest" && sha256sum "${ort_libs[@]}") >"$unpack/record" &&
    mv -f "$unpack/record" "$dest/$ort_record" || fetch_die "cannot write to $dest"
}

if ort_in_place; then
  fetch_say "ONNX Runtime GPU build: in place"
else
  fetch_onnxruntime_gpu
fi

# ---- part 2: NVIDIA's libraries -------------------------------------------------

# The wheel and major version that ship a library; nothing for one we do not know.
wheel_for() {
  case $1 in
    libcudart.so.13) echo "nvidia-cuda-runtime 13" ;;
    libcublas.so.13|libcublasLt.so.13) echo "nvidia-cublas 13" ;;
    libcurand.so.10) echo "nvidia-curand 10" ;;
    libcudnn.so.9|libcudnn_*.so.9) echo "nvidia-cudnn-cu13 9" ;;
    libnvinfer.so.10|libnvinfer_plugin.so.10|libnvonnxparser.so.10|libnvinfer_vc_plugin.so.10)
      echo "tensorrt-cu13-libs 10" ;;
  esac
}

# The file names of the libraries a wheel may give (a regular expression): its own
# family, including those its libraries load at run time, which no NEEDED entry
# names (cuDNN's sub-libraries, TensorRT's builder resource).
wheel_libraries() {
  case $1 in
    nvidia-cuda-runtime) echo 'libcudart\.so(\.[0-9]+)*' ;;
    nvidia-cublas) echo 'libcublas(Lt)?\.so(\.[0-9]+)*' ;;
    nvidia-curand) echo 'libcurand\.so(\.[0-9]+)*' ;;
    nvidia-cudnn-cu13) echo 'libcudnn(_[a-z0-9_]+)?\.so(\.[0-9]+)*' ;;
    tensorrt-cu13-libs) echo 'lib(nvinfer[a-z0-9_]*|nvonnxparser)\.so(\.[0-9]+)*' ;;
  esac
}

# The libraries ONNX Runtime and its providers need, directly or through a library
# already in DEST, one soname a line (readelf, so nothing is loaded).
needed_closure() {
  local queue=("${ort_libs[@]}") seen=" " lib so out
  while [ ${#queue[@]} -gt 0 ]; do
    lib=${queue[0]}; queue=("${queue[@]:1}")
    out=$(readelf -d "$dest/$lib" 2>&1) || fetch_die "cannot read the libraries $dest/$lib needs: $out"
    for so in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$out"); do
      case $seen in *" $so "*) continue ;; esac
      seen+="$so "
      printf '%s\n' "$so"
      [ ! -f "$dest/$so" ] || queue+=("$so")
    done
  done
}

system_libs() { { /sbin/ldconfig -p 2>/dev/null || ldconfig -p; } | awk 'NR > 1 { print $1 }' | sort -u; }

# The wheels ("name major", one a line) that still have to come for the closure;
# dies on a needed library that neither DEST, the driver, a known wheel nor the
# system provides.
wanted_wheels() {
  local so entry system closure
  system=$(system_libs)
  closure=$(needed_closure) || exit 1
  for so in $closure; do
    [ ! -f "$dest/$so" ] || continue
    case " ${driver_libs[*]} " in *" $so "*) continue ;; esac
    entry=$(wheel_for "$so")
    if [ -n "$entry" ]; then
      printf '%s\n' "$entry"
    elif ! grep -qxF -- "$so" <<<"$system"; then
      fetch_die "the providers need $so, which is not on this system and no known wheel ships"
    fi
  done | sort -u
}

# After the fetch, as the loader sees it: every library a wheel ships resolves to
# DEST, and nothing is missing but the driver's.
verify_with_ldd() {
  local lib out so where bad=""
  for lib in "${ort_libs[@]}"; do
    out=$(LD_LIBRARY_PATH="$dest" ldd "$dest/$lib" 2>&1) || fetch_die "ldd cannot read $dest/$lib: $out"
    while read -r so _ where _; do
      case " ${driver_libs[*]} " in *" $so "*) continue ;; esac
      if [ "$where" = not ]; then bad+=" $so (not found)"
      elif [ -n "$(wheel_for "$so")" ] && [ "$(dirname "$where")" != "$dest" ]; then bad+=" $so (taken from $where)"
      fi
    done < <(awk '$2 == "=>"' <<<"$out")
  done
  [ -z "$bad" ] || fetch_die "after the fetch, the providers still lack:$bad"
}

# Prints "URL SHA256 SIZE FILENAME" of the newest manylinux x86_64 wheel of NAME
# whose version has the major MAJOR, read from the index's JSON on stdin; SIZE is 0
# when the index gives none.
choose_wheel() {
  "$python" -c '
import json, re, sys
major, name, prog = sys.argv[1], sys.argv[2], sys.argv[3]
def die(message):
    print(f"{prog}: {message}", file=sys.stderr)
    sys.exit(1)
try:
    releases = json.load(sys.stdin)["releases"]
except (ValueError, KeyError, TypeError) as e:
    die(f"the index entry of {name} is not the JSON API answer expected ({e})")
def key(version):
    # Final releases only: pre-releases and dev builds carry letters.
    if not re.fullmatch(r"\d+(\.\d+)*", version):
        return None
    return tuple(int(p) for p in version.split("."))
best = None
for version, files in releases.items():
    k = key(version)
    if k is None or str(k[0]) != major:
        continue
    for f in files or []:
        fn = f.get("filename", "")
        if (f.get("packagetype") == "bdist_wheel" and not f.get("yanked") and "manylinux" in fn
                and fn.endswith("_x86_64.whl") and f.get("digests", {}).get("sha256")):
            if best is None or k > best[0]:
                size = f.get("size")
                # Kept within what the shell can compare; the ceiling refuses it there.
                size = min(size, 1 << 62) if type(size) is int and size > 0 else 0
                best = (k, f["url"], f["digests"]["sha256"], size, fn)
if best is None:
    die(f"the index offers no manylinux x86_64 wheel of {name} {major}.*")
# One line of words for the shell: none may hold a blank.
if any(not str(w) or any(c.isspace() for c in str(w)) for w in best[1:]):
    die(f"the index entry of {name} names its wheel with blanks in it")
print(*best[1:])
' "$2" "$1" "$fetch_prog"
}

# Downloads one wheel into the cache (kept for later runs), checked by its size and
# sha256. The file name comes from the index: only a plain one is taken as a name
# in the cache.
#   cached_wheel URL SHA256 SIZE FILENAME -> prints the path
cached_wheel() {
  local url=$1 sha=$2 size=$3 name=$4 file got limit=$wheel_limit
  case $name in
    ''|.*|*[!A-Za-z0-9._+-]*) fetch_die "the index names the wheel file '$name', which is not a plain file name; refused" ;;
  esac
  file="$wheel_cache/$name"
  if [ "$size" -gt "$wheel_limit" ]; then
    fetch_die "$name: the index gives it as $size bytes, more than the $wheel_limit a wheel here may be; refused"
  fi
  [ "$size" = 0 ] || limit=$size
  if [ -f "$file" ] && [ "$(fetch_sha256 "$file")" = "$sha" ]; then
    printf '%s\n' "$file"; return 0
  fi
  mkdir -p "$wheel_cache" || fetch_die "cannot create the cache folder $wheel_cache"
  fetch_say "fetching $name" >&2
  fetch_download "$url" "$file.part" "$limit" resume || exit 1
  got=$(fetch_sha256 "$file.part")
  if [ "$got" != "$sha" ]; then
    rm -f "$file.part" "$file.part.validator"
    fetch_die "$name: checksum mismatch against the index's sha256 (got $got)"
  fi
  mv -f "$file.part" "$file"
  rm -f "$file.part.validator"
  printf '%s\n' "$file"
}

# Unpacks the libraries of a wheel (a zip) whose names fit PATTERN into DEST, each
# under a temporary name first, flattened: the providers look for them side by
# side. Part 1's files are never replaced, whatever the wheel holds.
#   unpack_libraries WHEEL PATTERN
unpack_libraries() {
  "$python" -c '
import os, re, sys, tempfile, zipfile
prog, wheel, dest, pattern, limit = sys.argv[1:5] + [int(sys.argv[5])]
kept = set(sys.argv[6:])
lib = re.compile(pattern)
def die(message):
    print(f"{prog}: {message}", file=sys.stderr)
    sys.exit(1)
try:
    with zipfile.ZipFile(wheel) as z:
        taken = [i for i in z.infolist()
                 if not i.is_dir() and lib.fullmatch(os.path.basename(i.filename))
                 and os.path.basename(i.filename) not in kept]
        # A small wheel may claim to unpack to anything: the libraries taken from it
        # together stay under the ceiling, checked before anything is written.
        total = sum(i.file_size for i in taken)
        if total > limit:
            die(f"the libraries in {os.path.basename(wheel)} unpack to {total} bytes, more than a wheel here may hold")
        for info in taken:
            name = os.path.basename(info.filename)
            # A name of our own, created exclusively: nothing planted in DEST is written through.
            fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".part", dir=dest)
            try:
                with z.open(info) as src, os.fdopen(fd, "wb") as out:
                    while chunk := src.read(1 << 20):
                        out.write(chunk)
                os.chmod(tmp, 0o755)
                os.replace(tmp, os.path.join(dest, name))
            except BaseException:
                os.unlink(tmp)
                raise
            print(name)
except (OSError, zipfile.BadZipFile) as e:
    die(f"cannot unpack {os.path.basename(wheel)} into {dest}: {e}")
' "$fetch_prog" "$1" "$dest" "$2" "$wheel_limit" "${ort_libs[@]}" "$ort_record" "${driver_libs[@]}"
}

fetch_wheel() {
  local name=$1 major=$2 answer choice url sha size file wheel libs
  answer=$(mktemp "$dest/.index.XXXXXX")
  scratch+=("$answer")
  fetch_download "$index/pypi/$name/json" "$answer" "$index_limit" answer || exit 1
  choice=$(choose_wheel "$name" "$major" <"$answer") || exit 1
  read -r url sha size file <<<"$choice"
  wheel=$(cached_wheel "$url" "$sha" "$size" "$file")
  libs=$(unpack_libraries "$wheel" "$(wheel_libraries "$name")") || exit 1
  fetch_say "$file: $(printf '%s' "$libs" | tr '\n' ' ')"
}

if [ "${TOVARENIX_SKIP_NVIDIA:-}" = 1 ]; then
  fetch_say "NVIDIA libraries: skipped (TOVARENIX_SKIP_NVIDIA=1)"
else
  done_wheels=" "
  while true; do
    wanted=$(wanted_wheels) || exit 1
    [ -n "$wanted" ] || break
    while read -r name major; do
      case $done_wheels in *" $name "*) fetch_die "$name was unpacked but lacks a library the providers need" ;; esac
      fetch_wheel "$name" "$major"
      done_wheels+="$name "
    done <<<"$wanted"
  done
  verify_with_ldd
  fetch_say "NVIDIA libraries: every one the providers need is in $dest (libcuda.so.1 comes with the driver)"
fi

# The command lines are pasted into a shell: every path in them is quoted for it.
fetch_say ""
fetch_say "Use them with:"
fetch_say "  export ORT_DYLIB_PATH=$(printf %q "$dest/libonnxruntime.so")"
fetch_say "  export LD_LIBRARY_PATH=$(printf %q "$dest")\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
fetch_say "then check with: $(printf %q "$build/bin/tovarenix") --selfcheck"
