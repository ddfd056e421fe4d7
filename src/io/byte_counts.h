// Byte counts for the decode budget that stop at the top instead of wrapping: a
// header may claim any size, and any count past the budget is as good as infinite.
#pragma once

#include <cstdint>
#include <limits>

#include "io/read.h"

namespace tvx {

inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// What the budget leaves for a decoder's own allocations, at least one byte (the
// libraries read 0 as "no limit").
inline std::uint64_t budget_left(std::uint64_t held) { return held < kDecodeBudget ? kDecodeBudget - held : 1; }

}  // namespace tvx
