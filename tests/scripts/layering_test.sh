#!/usr/bin/env bash
# scripts/check_layering.py on small source trees made here, each a tree that keeps
# the layering with one change, and on the checkout's own tree: an include or a
# CMake link that points up, across or to a folder it does not know is named with its
# file and line; a tree that keeps the layering passes.
#   usage: layering_test.sh SOURCE_DIR
set -uo pipefail
src=$1
. "$src/tests/scripts/harness.sh"
check="$src/scripts/check_layering.py"

# A tree that keeps the layering: each folder links the ones just below it and
# includes one of them, its own folder and a system header.
base="$work/base"
while read -r folder links include; do
  mkdir -p "$base/src/$folder"
  deps=""
  for link in ${links//,/ }; do deps+=" tvx_$link"; done
  [ "$links" = - ] && deps=" Threads::Threads"
  printf 'tvx_library(tvx_%s%s)\n' "$folder" "$deps" >"$base/src/$folder/CMakeLists.txt"
  printf '#pragma once\n#include <vector>\n' >"$base/src/$folder/$folder.h"
  printf '#include "%s/%s.h"\n#include "%s"\n' "$folder" "$folder" "$include" >"$base/src/$folder/$folder.cpp"
done <<'EOF'
cli pipeline,selfcheck pipeline/pipeline.h
pipeline io,engine engine/engine.h
selfcheck engine engine/engine.h
engine processing,tokenizer tokenizer/tokenizer.h
processing runtime core/core.h
runtime core platform/platform.h
io platform platform/platform.h
core platform platform/platform.h
tokenizer platform platform/platform.h
platform - platform/platform.h
EOF
# A comment does not link.
printf '# tvx_library(tvx_io tvx_pipeline)\n' >>"$base/src/io/CMakeLists.txt"

# name | change made in $tree | exit status | a line of the output ("" for none)
while IFS='|' read -r name change expected line; do
  begin "$name"
  tree="$work/tree-$RANDOM"
  cp -r "$base" "$tree"
  eval "$change"
  run /usr/bin/python3 "$check" "$tree"
  expect_status "$expected"
  [ -z "$line" ] || expect_out "$line"
done <<'EOF'
the tree as made||0|layering: 20 files in 10 folders include only their own folder and the ones below it
an include from io up to pipeline|printf '\n#include "pipeline/run.h"\n' >>"$tree/src/io/io.cpp"|1|src/io/io.cpp:4: include "pipeline/run.h" points up from folder io to pipeline
an include in a header, indented, of a folder two levels up|printf '  # include "cli/entry.h"\n' >>"$tree/src/processing/processing.h"|1|src/processing/processing.h:3: include "cli/entry.h" points up from folder processing to cli
an include across from io to tokenizer|printf '#include "tokenizer/tokenizer.h"\n' >>"$tree/src/io/io.cpp"|1|src/io/io.cpp:3: include "tokenizer/tokenizer.h" points across from folder io to tokenizer, which io does not depend on
an include in a subfolder|mkdir "$tree/src/core/detail"; printf '#include "runtime/ort.h"\n' >"$tree/src/core/detail/x.inc"|1|src/core/detail/x.inc:1: include "runtime/ort.h" points up from folder core to runtime
a library that links up|sed -i 's/)$/ tvx_io)/' "$tree/src/engine/CMakeLists.txt"|1|src/engine/CMakeLists.txt: tvx_engine links its way to tvx_io, which the layering does not let engine use
a library that does not link what the layering lets it use|echo 'tvx_library(tvx_processing)' >"$tree/src/processing/CMakeLists.txt"|1|src/processing/CMakeLists.txt: tvx_processing does not link its way to tvx_runtime, which the layering lets processing use
a folder without its library|rm "$tree/src/core/CMakeLists.txt"|1|src/core/CMakeLists.txt: no tvx_library(tvx_core ...), which the layering expects
a folder the layering does not know|mkdir "$tree/src/extra"|1|src/extra: a folder the layering does not know
EOF

begin "the checkout's own tree"
run /usr/bin/python3 "$check" "$src"
expect_status 0

finish
