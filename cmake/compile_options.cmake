# The compile options of every build of ours, the fuzz build's included.
# Strict single precision everywhere: the pixel arithmetic must give the same bits
# on every build, so no contraction into FMA and never fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
# Off by default: a compiler we have not built with may warn where g++ 12 and clang 14
# do not, and that must not stop a user's build. The scripts (set-up, demo, test, fuzz)
# turn it on for a new build folder; the setting stays in the cache.
option(TVX_WERROR "Treat warnings as errors" OFF)
if(TVX_WERROR)
  add_compile_options(-Werror)
endif()
