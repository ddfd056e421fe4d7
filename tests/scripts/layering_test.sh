#!/usr/bin/env bash
# scripts/check_layering.py on small source trees made here, each a tree that keeps
# the layering with one change, and on the checkout's own tree: an include or a
# CMake link that points up, across or to a folder it does not know is named once,
# with its file and line; a tree that keeps the layering passes.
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
# Comments do not link.
printf '# tvx_library(tvx_io tvx_pipeline)\n#[[\ntarget_link_libraries(tvx_io tvx_pipeline)\n]]\n' \
  >>"$base/src/io/CMakeLists.txt"

# name | change made in $tree | exit status | findings | a line of the output ("" for none)
while IFS='|' read -r name change expected findings line; do
  begin "$name"
  tree="$work/tree-$RANDOM"
  cp -r "$base" "$tree"
  eval "$change"
  run /usr/bin/python3 "$check" "$tree"
  expect_status "$expected"
  [ "$findings" = 0 ] || expect_err "layering: $findings finding(s) above"
  [ -z "$line" ] || expect_out "$line"
done <<'EOF'
the tree as made||0|0|layering: 20 files in 10 folders include only their own folder and the ones below it
an include from io up to pipeline|printf '\n#include "pipeline/run.h"\n' >>"$tree/src/io/io.cpp"|1|1|src/io/io.cpp:4: include "pipeline/run.h" points up from folder io to pipeline
an include in a header, indented, of a folder two levels up|printf '  # include "cli/entry.h"\n' >>"$tree/src/processing/processing.h"|1|1|src/processing/processing.h:3: include "cli/entry.h" points up from folder processing to cli
an include across from io to tokenizer|printf '#include "tokenizer/tokenizer.h"\n' >>"$tree/src/io/io.cpp"|1|1|src/io/io.cpp:3: include "tokenizer/tokenizer.h" points across from folder io to tokenizer, which io does not depend on
an include in a subfolder|mkdir "$tree/src/core/detail"; printf '#include "runtime/ort.h"\n' >"$tree/src/core/detail/x.inc"|1|1|src/core/detail/x.inc:1: include "runtime/ort.h" points up from folder core to runtime
an include beside the file that climbs into a folder above|printf '#include "../pipeline/pipeline.h"\n' >>"$tree/src/io/io.cpp"|1|1|src/io/io.cpp:3: include "../pipeline/pipeline.h" points up from folder io to pipeline
an include from a subfolder that leaves src/ and comes back into a folder above|mkdir "$tree/src/core/detail"; printf '#include <vector>\n#include "../../../src/runtime/runtime.h"\n' >"$tree/src/core/detail/x.h"|1|1|src/core/detail/x.h:2: include "../../../src/runtime/runtime.h" points up from folder core to runtime
an include under src/ that leaves it and comes back into a folder above|printf '#include <../src/engine/engine.h>\n' >>"$tree/src/tokenizer/tokenizer.h"|1|1|src/tokenizer/tokenizer.h:3: include "../src/engine/engine.h" points up from folder tokenizer to engine
an include through .. of a file that is not there|printf '#include "../cli/gone.h"\n' >>"$tree/src/platform/platform.cpp"|1|1|src/platform/platform.cpp:3: include "../cli/gone.h" points up from folder platform to cli
a quoted include found beside the file before under src/|mkdir "$tree/src/platform/core"; printf '#pragma once\n' >"$tree/src/platform/core/core.h"; printf '#include "core/core.h"\n' >>"$tree/src/platform/platform.cpp"|0|0|layering: 21 files in 10 folders
includes through .. within a folder and down|mkdir "$tree/src/io/detail"; printf '#include "../io.h"\n#include "../../platform/platform.h"\n' >"$tree/src/io/detail/x.h"|0|0|layering: 21 files in 10 folders
a file of any name is read|printf '#include "cli/cli.h"\n' >"$tree/src/io/table.def"|1|1|src/io/table.def:1: include "cli/cli.h" points up from folder io to cli
a library that links up|sed -i '1s/)$/ tvx_pipeline)/' "$tree/src/io/CMakeLists.txt"|1|1|src/io/CMakeLists.txt:1: tvx_io links tvx_pipeline, which is above it
a library that links across|sed -i 's/)$/ tvx_io)/' "$tree/src/engine/CMakeLists.txt"|1|1|src/engine/CMakeLists.txt:1: tvx_engine links tvx_io, across to a folder engine does not depend on
a link up with target_link_libraries beside the library|printf '\ntarget_link_libraries(tvx_io PUBLIC tvx_pipeline)\n' >>"$tree/src/io/CMakeLists.txt"|1|1|src/io/CMakeLists.txt:7: tvx_io links tvx_pipeline, which is above it
a link over several lines in a .cmake file, among keywords and comments|mkdir "$tree/cmake"; printf 'Target_Link_Libraries(\n  tvx_core # the core\n  PRIVATE Threads::Threads\n  INTERFACE\n    # tvx_cli is above it too\n    "tvx_tokenizer")\n' >"$tree/cmake/links.cmake"|1|1|cmake/links.cmake:6: tvx_core links tvx_tokenizer, across to a folder core does not depend on
a link up inside a generator expression|printf 'target_link_libraries(tvx_runtime PRIVATE $<LINK_ONLY:tvx_engine>)\n' >>"$tree/src/runtime/CMakeLists.txt"|1|1|src/runtime/CMakeLists.txt:2: tvx_runtime links tvx_engine, which is above it
a link up through a target of no folder|printf 'add_library(tvx_helpers INTERFACE)\ntarget_link_libraries(tvx_helpers INTERFACE tvx_selfcheck)\ntarget_link_libraries(tvx_runtime PRIVATE tvx_helpers)\n' >>"$tree/src/runtime/CMakeLists.txt"|1|1|src/runtime/CMakeLists.txt:4: tvx_runtime links tvx_selfcheck (through tvx_helpers), which is above it
a link up through a target of another name, in generator expressions|printf 'add_library(helpers INTERFACE)\ntarget_link_libraries(helpers INTERFACE $<BUILD_INTERFACE:tvx_cli>)\ntarget_link_libraries(tvx_io PRIVATE $<LINK_ONLY:helpers>)\n' >>"$tree/src/io/CMakeLists.txt"|1|1|src/io/CMakeLists.txt:8: tvx_io links tvx_cli (through helpers), which is above it
a link across through an alias|printf 'add_library(tvx::io ALIAS tvx_io)\n' >>"$tree/src/io/CMakeLists.txt"; printf 'target_link_libraries(tvx_tokenizer PRIVATE tvx::io)\n' >>"$tree/src/tokenizer/CMakeLists.txt"|1|1|src/tokenizer/CMakeLists.txt:2: tvx_tokenizer links tvx_io (through tvx::io), across to a folder tokenizer does not depend on
a link down through an alias and a target of another name|printf 'add_library(tvx::platform ALIAS tvx_platform)\ntarget_link_libraries(io_deps INTERFACE tvx::platform Threads::Threads)\ntarget_link_libraries(tvx_io PRIVATE io_deps)\n' >>"$tree/src/io/CMakeLists.txt"|0|0|layering: 20 files in 10 folders
a link in a build folder|mkdir "$tree/build"; : >"$tree/build/CMakeCache.txt"; echo 'target_link_libraries(tvx_io tvx_cli)' >"$tree/build/x.cmake"|0|0|layering: 20 files in 10 folders
a library that does not link what the layering lets it use|echo 'tvx_library(tvx_processing)' >"$tree/src/processing/CMakeLists.txt"|1|1|src/processing/CMakeLists.txt:1: tvx_processing does not link tvx_runtime, which the graph draws below it
a folder without its library|rm "$tree/src/core/CMakeLists.txt"|1|1|src/core/CMakeLists.txt: no tvx_library(tvx_core ...), which the layering expects
a folder the layering does not know|mkdir "$tree/src/extra"|1|1|src/extra: a folder the layering does not know
EOF

begin "the checkout's own tree"
run /usr/bin/python3 "$check" "$src"
expect_status 0

finish
