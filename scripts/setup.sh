#!/usr/bin/env bash
# Installs what the build and the fetch scripts need on Debian 12 (only what is
# missing), fetches ONNX Runtime, configures and builds, saying so one line a phase
# (the compiler's output goes to BUILD_DIR/build.log, and to stderr on a failure).
# Run by test.sh and demo.sh; idempotent.
#   usage: scripts/setup.sh [BUILD_DIR [TARGET...]]
# With TARGETs it builds only those and what they need (the demo's programs), so
# that a later build of everything in BUILD_DIR builds only the rest.
# TVX_WERROR=ON or OFF sets whether warnings are errors; unset, a build folder keeps
# its setting and a new one treats them as errors (a plain configure does not).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
targets=("${@:2}")
progress_prog=setup
. "$root/scripts/build_lib.sh"

packages=(build-essential cmake pkg-config ninja-build
  libpng-dev libdeflate-dev libjpeg62-turbo-dev libturbojpeg0-dev zlib1g-dev
  libopenexr-dev libimath-dev libicu-dev libonig-dev nlohmann-json3-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3-onnx python3-numpy python3-pil clang libclang-rt-14-dev
  curl clang-format clang-tidy)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches ONNX Runtime; a machine may already have Node.js from elsewhere.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$root/scripts/fetch_onnxruntime.sh"

# Configured every time (quick once configured), so that a TVX_WERROR given reaches
# a build folder made before.
echo "setup: configuring $build"
werror_option "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${build_werror[@]}" >/dev/null
progress_build "$build" "$(nproc)" "${targets[@]}"
