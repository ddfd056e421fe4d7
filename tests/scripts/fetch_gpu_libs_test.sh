#!/usr/bin/env bash
# Part 2 of scripts/fetch_gpu_libs.sh (NVIDIA's libraries from wheels named by a
# JSON package index) against a local server with a fake index and tiny fake
# wheels. Part 1 (ONNX Runtime's GPU build, 180 MB from the npm registry) is stood
# in for by small libraries built here with the same names and the kind of needs
# the real providers have, already in place with the folder's record of them. The
# index and the wheel server also turn hostile: bad file names and schemes, answers
# without end, stalls, redirect loops, a wheel that carries the runtime.
#   usage: fetch_gpu_libs_test.sh SOURCE_DIR
set -uo pipefail
src=$1
. "$src/tests/scripts/harness.sh"

fetch="$src/scripts/fetch_gpu_libs.sh"
export XDG_CACHE_HOME="$work/cache"
unset TOVARENIX_SKIP_NVIDIA TOVARENIX_FETCH_CACHE
cc=${CC:-cc}

# Shared libraries with a soname and needs, as the linker records them.
stubs="$work/stubs"
mkdir -p "$stubs"
echo 'int stub(void) { return 0; }' >"$stubs/stub.c"
# stub FILE SONAME NEEDED...
stub() {
  local file=$1 soname=$2 needs=() n
  shift 2
  for n in "$@"; do needs+=("-l:$n"); done
  "$cc" -shared -fPIC -o "$stubs/$file" -Wl,-soname,"$soname" "$stubs/stub.c" -Wl,--no-as-needed \
    -L"$stubs" "${needs[@]}" || { echo "cannot build $file"; exit 1; }
}
stub libcuda.so.1 libcuda.so.1
stub libfoo.so.1 libfoo.so.1
stub libcudart.so.13 libcudart.so.13
stub libcublasLt.so.13 libcublasLt.so.13
stub libcublas.so.13 libcublas.so.13 libcublasLt.so.13
stub libcudart.so.12 libcudart.so.12

# A folder as part 1 leaves it: ONNX Runtime, its bridge and the two providers.
#   part1 DEST NEEDED_BY_THE_CUDA_PROVIDER...
part1() {
  local dest=$1 lib
  shift
  mkdir -p "$dest"
  stub libonnxruntime.so libonnxruntime.so.1
  stub libonnxruntime_providers_shared.so libonnxruntime_providers_shared.so
  stub libonnxruntime_providers_cuda.so libonnxruntime_providers_cuda.so "$@"
  stub libonnxruntime_providers_tensorrt.so libonnxruntime_providers_tensorrt.so libcudart.so.13
  for lib in libonnxruntime.so libonnxruntime_providers_shared.so libonnxruntime_providers_cuda.so \
             libonnxruntime_providers_tensorrt.so; do
    cp "$stubs/$lib" "$dest/"
  done
  (cd "$dest" && sha256sum libonnxruntime.so libonnxruntime_providers_shared.so libonnxruntime_providers_cuda.so \
     libonnxruntime_providers_tensorrt.so >.onnxruntime-gpu-1.29.0.sha256)
}

served="$work/served"
mkdir -p "$served/packages"
start_server "$served"

# wheel FILE MEMBER=SOURCE...: a zip with those members.
wheel() {
  local file=$1
  shift
  /usr/bin/python3 - "$served/packages/$file" "$@" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for entry in sys.argv[2:]:
        member, source = entry.split("=", 1)
        if source:
            z.write(source, member)
        else:
            z.writestr(member, "not a library\n")
EOF
}
runtime_whl=nvidia_cuda_runtime-13.1.2-py3-none-manylinux2014_x86_64.manylinux_2_17_x86_64.whl
cublas_whl=nvidia_cublas-13.0.0.19-py3-none-manylinux_2_27_x86_64.whl
wheel "$runtime_whl" "nvidia/cu13/lib/libcudart.so.13=$stubs/libcudart.so.13" "nvidia/cu13/include/cuda_runtime.h=" \
  "nvidia_cuda_runtime-13.1.2.dist-info/METADATA="
wheel "$cublas_whl" "nvidia/cu13/lib/libcublas.so.13=$stubs/libcublas.so.13" \
  "nvidia/cu13/lib/libcublasLt.so.13=$stubs/libcublasLt.so.13"
# Never the one to take: an older major, and a newer 13.x for another machine.
wheel nvidia_cuda_runtime-12.9.79-py3-none-manylinux2014_x86_64.whl "nvidia/cuda_runtime/lib/libcudart.so.12=$stubs/libcudart.so.12"
wheel nvidia_cuda_runtime-13.2.0-py3-none-manylinux2014_aarch64.whl "nvidia/cu13/lib/libcudart.so.13=$stubs/libcudart.so.12"

# The JSON API answer for a package: releases, each with its files.
#   index NAME 'VERSION FILE [sha=SHA256] [url=URL] [size=BYTES] [name=FILENAME]'...
# By default the file's own sum, size and name, and its URL here.
index() {
  local name=$1
  shift
  mkdir -p "$served/pypi/$name"
  /usr/bin/python3 - "$served" "$base" "$@" >"$served/pypi/$name/json" <<'EOF'
import hashlib, json, os, sys
served, base = sys.argv[1], sys.argv[2]
releases = {}
for entry in sys.argv[3:]:
    version, filename, *fields = entry.split()
    given = dict(f.split("=", 1) for f in fields)
    path = os.path.join(served, "packages", filename)
    present = os.path.exists(path)
    sha = given.get("sha") or (hashlib.sha256(open(path, "rb").read()).hexdigest() if present else "0" * 64)
    size = int(given["size"]) if "size" in given else os.path.getsize(path) if present else 1000
    kind = "sdist" if filename.endswith(".tar.gz") else "bdist_wheel"
    releases.setdefault(version, []).append({"filename": given.get("name", filename), "packagetype": kind, "yanked": False, "size": size,
                                             "url": given.get("url", f"{base}/packages/{filename}"),
                                             "digests": {"sha256": sha}})
json.dump({"releases": releases}, sys.stdout)
EOF
}
runtime_index() {
  index nvidia-cuda-runtime \
    "12.9.79 nvidia_cuda_runtime-12.9.79-py3-none-manylinux2014_x86_64.whl" \
    "13.0.48 nvidia_cuda_runtime-13.0.48-py3-none-manylinux2014_x86_64.whl" \
    "13.1.2 nvidia_cuda_runtime-13.1.2.tar.gz" \
    "13.1.2 nvidia_cuda_runtime-13.1.2-py3-none-win_amd64.whl" \
    "13.1.2 $runtime_whl $*" \
    "13.2.0 nvidia_cuda_runtime-13.2.0-py3-none-manylinux2014_aarch64.whl" \
    "13.3.0rc1 nvidia_cuda_runtime-13.3.0rc1-py3-none-manylinux2014_x86_64.whl" \
    "14.0.0 nvidia_cuda_runtime-14.0.0-py3-none-manylinux2014_x86_64.whl"
}
runtime_index
index nvidia-cublas "13.0.0.19 $cublas_whl"
export TOVARENIX_WHEEL_INDEX="$base"
export TOVARENIX_BUILD_DIR="$work/a-build"
wheel_gets() { grep -c '^GET /packages/' "$log"; }

begin "the wheels the providers need, newest of their major, only their libraries"
dest="$work/gpu"
part1 "$dest" libcudart.so.13 libcublas.so.13 libcuda.so.1
run "$fetch" "$dest"
expect_status 0
for lib in libcudart.so.13 libcublas.so.13 libcublasLt.so.13; do expect_same "$dest/$lib" "$stubs/$lib"; done
expect_no_file "$dest/cuda_runtime.h"; expect_no_file "$dest/METADATA"; expect_no_file "$dest/libcudart.so.12"
[ "$(grep '^GET /packages/' "$log" | cut -d' ' -f2 | sort | tr '\n' ' ')" = \
  "/packages/$cublas_whl /packages/$runtime_whl " ] || fail "fetched other wheels: $(grep '^GET /packages/' "$log")"
expect_out "ONNX Runtime GPU build: in place"
expect_out "export ORT_DYLIB_PATH=$dest/libonnxruntime.so"
expect_out "export LD_LIBRARY_PATH=$dest\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
expect_out "then check with: $TOVARENIX_BUILD_DIR/bin/tovarenix --selfcheck"
[ -z "$(LD_LIBRARY_PATH="$dest" ldd "$dest/libonnxruntime_providers_cuda.so" | grep 'not found' | grep -v libcuda.so.1)" ] ||
  fail "the cuda provider still lacks a library"
expect_file "$XDG_CACHE_HOME/tovarenix/wheels/$runtime_whl"
expect_clean "$dest"; expect_clean "$XDG_CACHE_HOME"

begin "in place: nothing fetched again; a lost library comes back from the cached wheel"
before=$(grep -c '^GET ' "$log")
run "$fetch" "$dest"
expect_status 0
[ "$(grep -c '^GET ' "$log")" = "$before" ] || fail "something was fetched again"
rm "$dest/libcudart.so.13"
before=$(wheel_gets)
run "$fetch" "$dest"
expect_status 0
expect_same "$dest/libcudart.so.13" "$stubs/libcudart.so.13"
[ "$(wheel_gets)" = "$before" ] || fail "the cached wheel was fetched again"

begin "TOVARENIX_SKIP_NVIDIA=1 stops after part 1"
dest="$work/skip"
part1 "$dest" libcudart.so.13
before=$(grep -c . "$log")
TOVARENIX_SKIP_NVIDIA=1 run "$fetch" "$dest"
expect_status 0
[ "$(grep -c . "$log")" = "$before" ] || fail "the index was asked"
expect_no_file "$dest/libcudart.so.13"

begin "a folder and a build named with shell syntax: the printed lines name them whole"
dest="$work/a b; x"
part1 "$dest" libcudart.so.13
odd_build="$work/b'uild \$HOME"
TOVARENIX_SKIP_NVIDIA=1 TOVARENIX_BUILD_DIR="$odd_build" run "$fetch" "$dest"
expect_status 0
# What a shell makes of the lines, as it would run them.
got=$(unset LD_LIBRARY_PATH; eval "$(grep '^  export ' <<<"$out")" 2>/dev/null
      printf '%s|%s' "${ORT_DYLIB_PATH:-}" "${LD_LIBRARY_PATH:-}")
[ "$got" = "$dest/libonnxruntime.so|$dest" ] || fail "the export lines are read as '$got'"
check=$(sed -n 's/^then check with: //p' <<<"$out")
# shellcheck disable=SC2016 # expanded by the eval
got=$(eval "set -- $check"' 2>/dev/null; printf "%s|%s" "$1" "${2:-}"')
[ "$got" = "$odd_build/bin/tovarenix|--selfcheck" ] || fail "the check line is read as '$got'"

begin "a wheel whose sum is not the index's"
rm -rf "$XDG_CACHE_HOME"
runtime_index sha=1111111111111111111111111111111111111111111111111111111111111111
dest="$work/badsum"
part1 "$dest" libcudart.so.13
run "$fetch" "$dest"
expect_status 1; expect_err "fetch_gpu_libs: $runtime_whl: checksum mismatch against the index's sha256"
expect_no_file "$dest/libcudart.so.13"
expect_no_file "$XDG_CACHE_HOME/tovarenix/wheels/$runtime_whl"
expect_clean "$dest"; expect_clean "$XDG_CACHE_HOME"
runtime_index

begin "a package the index does not have"
dest="$work/noindex"
part1 "$dest" libcudart.so.13
mv "$served/pypi/nvidia-cuda-runtime" "$served/pypi/away"
run "$fetch" "$dest"
expect_status 1; expect_err "fetch_gpu_libs: $base/pypi/nvidia-cuda-runtime/json answered HTTP 404 (not found)"
expect_no_file "$dest/libcudart.so.13"
mv "$served/pypi/away" "$served/pypi/nvidia-cuda-runtime"

begin "a wheel that carries the runtime: only the package's own libraries are taken"
rm -rf "$XDG_CACHE_HOME"
echo 'int other(void) { return 1; }' >"$stubs/other.c"
"$cc" -shared -fPIC -o "$stubs/other.so" -Wl,-soname,libonnxruntime.so.1 "$stubs/other.c" || exit 1
cp "$served/packages/$runtime_whl" "$work/runtime.whl"
wheel "$runtime_whl" "nvidia/cu13/lib/libcudart.so.13=$stubs/libcudart.so.13" \
  "nvidia/cu13/lib/libonnxruntime.so=$stubs/other.so" "nvidia/cu13/lib/libonnxruntime_providers_cuda.so=$stubs/other.so" \
  "nvidia/cu13/lib/libcuda.so.1=$stubs/other.so" "nvidia/cu13/lib/libfoo.so.1=$stubs/other.so"
runtime_index
dest="$work/carrier"
part1 "$dest" libcudart.so.13
cp "$dest/libonnxruntime.so" "$work/runtime-before.so"
cp "$dest/libonnxruntime_providers_cuda.so" "$work/cuda-before.so"
run "$fetch" "$dest"
expect_status 0
expect_same "$dest/libonnxruntime.so" "$work/runtime-before.so"
expect_same "$dest/libonnxruntime_providers_cuda.so" "$work/cuda-before.so"
expect_same "$dest/libcudart.so.13" "$stubs/libcudart.so.13"
expect_no_file "$dest/libcuda.so.1"; expect_no_file "$dest/libfoo.so.1"
grep -qxF -- "$runtime_whl: libcudart.so.13" <<<"$out" || fail "other libraries were unpacked"
cp "$work/runtime.whl" "$served/packages/$runtime_whl"
runtime_index

begin "a small wheel whose libraries claim gigabytes together: refused before anything is unpacked"
rm -rf "$XDG_CACHE_HOME"
wheel "$runtime_whl" "nvidia/cu13/lib/libcudart.so.13=$stubs/libcudart.so.13" \
  "nvidia/cu13/lib/libcudart.so.13.1=$stubs/libcudart.so.13" "nvidia/cu13/lib/libcudart.so.13.1.2=$stubs/libcudart.so.13"
# Each member's size in the zip's headers says 3 GiB: under the ceiling one by one, not together.
/usr/bin/python3 - "$served/packages/$runtime_whl" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
for signature, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    at = data.find(signature)
    while at >= 0:
        struct.pack_into("<I", data, at + offset, 3 << 30)
        at = data.find(signature, at + 4)
open(sys.argv[1], "wb").write(data)
EOF
runtime_index
dest="$work/bomb"
part1 "$dest" libcudart.so.13
run "$fetch" "$dest"
expect_status 1
expect_err "fetch_gpu_libs: the libraries in $runtime_whl unpack to $((9 << 30)) bytes, more than a wheel here may hold"
expect_no_file "$dest/libcudart.so.13"
expect_clean "$dest"
cp "$work/runtime.whl" "$served/packages/$runtime_whl"
runtime_index

# An index or a wheel server gone wrong: each is bounded, exit 1, one line saying
# what happened, no library unpacked, nothing written outside the cache's own names.
# name | what runtime_index is given | line of .hostile | expected message
cp "$served/packages/$runtime_whl" "$work/local.whl"
escaped=../../../escaped-manylinux_x86_64.whl
part1 "$work/part1" libcudart.so.13
while IFS='|' read -r name fields hostile message; do
  begin "$name"
  rm -rf "$XDG_CACHE_HOME"
  # shellcheck disable=SC2086 # the fields of each case are meant to split
  runtime_index $fields
  printf '%s\n' "$hostile" >"$served/.hostile"
  dest="$work/hostile-$RANDOM"
  cp -a "$work/part1" "$dest"
  TOVARENIX_FETCH_STALL_SECONDS=3 TOVARENIX_FETCH_ANSWER_SECONDS=3 run "$fetch" "$dest"
  expect_status 1
  expect_err "fetch_gpu_libs: $message"
  [ "$(grep -c "^fetch_gpu_libs: " <<<"$err")" = 1 ] || fail "more than one error line"
  expect_no_file "$dest/libcudart.so.13"
  expect_no_file "$work/escaped-manylinux_x86_64.whl"; expect_no_file "$work/escaped-manylinux_x86_64.whl.part"
  expect_clean "$dest"
  # A stalled download stays to be resumed; nothing else does.
  case $message in *"run again to resume") ;; *) expect_clean "$XDG_CACHE_HOME" ;; esac
  [ "$(du -sk "$work" | cut -f1)" -lt 20000 ] || fail "$(du -sh "$work") written"
done <<EOF
a wheel file name that climbs out of the cache|name=$escaped||the index names the wheel file '$escaped', which is not a plain file name; refused
a wheel file name that is a path|name=sub/x-manylinux_x86_64.whl||the index names the wheel file 'sub/x-manylinux_x86_64.whl', which is not a plain file name; refused
an endless index answer||/pypi/nvidia-cuda-runtime/json endless chunked|$base/pypi/nvidia-cuda-runtime/json: larger than 8388608 bytes, more than such a file can be; refused
an index that stalls||/pypi/nvidia-cuda-runtime/json stall 30|$base/pypi/nvidia-cuda-runtime/json: the server took the connection but sent no answer in 3 s (timed out)
an index answer that does not end in time||/pypi/nvidia-cuda-runtime/json stall-midway 30|$base/pypi/nvidia-cuda-runtime/json: the server's answer did not end within 3 s (timed out)
a wheel longer than the index says||/packages/$runtime_whl endless close|$base/packages/$runtime_whl: larger than $(stat -c %s "$served/packages/$runtime_whl") bytes, more than such a file can be; refused
a wheel larger than any may be|size=$((7 << 30))||$runtime_whl: the index gives it as $((7 << 30)) bytes, more than the $((6 << 30)) a wheel here may be; refused
a wheel download that stalls|size=2000000|/packages/$runtime_whl stall-midway 30|$base/packages/$runtime_whl: the server sent less than 32 KiB/s over 3 s (stalled, or too slow); run again to resume
a file URL from the index|url=file://$work/local.whl||file://$work/local.whl: unsupported scheme
a redirect to a local file||/packages/$runtime_whl redirect file://$work/local.whl|$base/packages/$runtime_whl: unsupported scheme
a redirect loop||/packages/$runtime_whl redirect /packages/$runtime_whl|$base/packages/$runtime_whl: too many redirects (more than 5)
EOF
rm -f "$served/.hostile"
runtime_index

begin "a library no wheel ships"
dest="$work/unknown"
part1 "$dest" libfoo.so.1
run "$fetch" "$dest"
expect_status 1; expect_err "the providers need libfoo.so.1, which is not on this system and no known wheel ships"

finish
