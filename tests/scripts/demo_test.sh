#!/usr/bin/env bash
# scripts/demo.sh given a folder of the user's: it writes only into subfolders of
# its own, replaces only those, and stops before it writes where a subfolder of such
# a name is not its own. The demo runs from a copy whose set-up step does nothing,
# on the build's executables, so that the test builds nothing.
#   usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
. "$src/tests/scripts/harness.sh"

checkout="$work/checkout"
mkdir -p "$checkout/scripts"
cp "$src/scripts/demo.sh" "$checkout/scripts/"
printf '#!/bin/sh\n' >"$checkout/scripts/setup.sh"
chmod +x "$checkout/scripts/demo.sh" "$checkout/scripts/setup.sh"
demo="$checkout/scripts/demo.sh"
export TOVARENIX_BUILD_DIR="$build"

# The user's files in a folder, the demo's subfolders left out: one "sum  path" a line.
listing() { (cd "$1" && find . -path ./frames -prune -o -path ./mattes -prune -o -path ./engines -prune -o -type f \
  -exec sha256sum {} + | sort); }

mine="$work/mystuff"
mkdir -p "$mine/notes"
echo "a list of the user's" >"$mine/todo.txt"
echo "and a note" >"$mine/notes/a.txt"
before=$(listing "$mine")

begin "a folder of the user's: the demo adds its subfolders and leaves the rest"
run "$demo" "$mine"
expect_status 0
[ "$(listing "$mine")" = "$before" ] || fail "the user's files changed"
[ "$(ls -A "$mine" | tr '\n' ' ')" = "engines frames mattes notes todo.txt " ] || fail "in the folder: $(ls -A "$mine")"
for f in png/frame_01001.png png/frame_01024.png exr/frame_01001.png exr/frame_01024.png; do
  expect_file "$mine/mattes/$f"
done

begin "run again: its own subfolders are replaced, the rest stays"
echo "left from before" >"$mine/mattes/png/old.txt"
run "$demo" "$mine"
expect_status 0
expect_no_file "$mine/mattes/png/old.txt"
expect_file "$mine/mattes/png/frame_01024.png"
[ "$(listing "$mine")" = "$before" ] || fail "the user's files changed"

begin "the default folder in the checkout: what an earlier demo left there is replaced"
mkdir -p "$checkout/out/demo/mattes/png"
echo "left from before" >"$checkout/out/demo/mattes/png/old.txt"
run "$demo"
expect_status 0
expect_no_file "$checkout/out/demo/mattes/png/old.txt"
expect_file "$checkout/out/demo/mattes/png/frame_01024.png"

# Each: refused before anything is written, the folder as it was.
# name | how the folder is set up | the subfolder named in the message
while IFS='|' read -r name setup part; do
  begin "$name"
  project="$work/project-$RANDOM"
  mkdir -p "$project"
  eval "$setup"
  before=$(cd "$project" && find . -exec stat -c '%n %s %Y' {} + | sort)
  run "$demo" "$project"
  expect_status 1
  expect_err "demo: $project/$part was not made by the demo, which writes its $part there; give another OUT_DIR"
  [ "$(cd "$project" && find . -exec stat -c '%n %s %Y' {} + | sort)" = "$before" ] || fail "the folder changed"
done <<'EOF'
a folder of frames of the user's|mkdir "$project/frames"; echo shot >"$project/frames/shot_0001.exr"|frames
a file where the mattes would go|echo notes >"$project/mattes"|mattes
a link where the engines would go|mkdir "$work/elsewhere"; ln -s "$work/elsewhere" "$project/engines"|engines
EOF

finish
