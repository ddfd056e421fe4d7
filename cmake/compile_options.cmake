# The compile options of every build of ours, the fuzz build's included.
# Strict single precision everywhere: the pixel arithmetic must give the same bits
# on every build, so no contraction into FMA and never fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# On by default: the compilers we build with (g++ 12, clang 14) build this without a
# warning, and one setting for every build means the demo and the test command share
# a build folder without recompiling it. OFF, once given, stays in the cache.
option(TVX_WERROR "Treat warnings as errors" ON)
if(TVX_WERROR)
  add_compile_options(-Werror)
endif()
