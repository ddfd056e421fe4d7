// Byte counts that stop at the top instead of wrapping: a header or a frame may claim
// any size, and any count past a budget is as good as infinite.
#pragma once

#include <cstdint>
#include <limits>

namespace tvx {

inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > kMax / a ? kMax : a * b;
}

inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

}  // namespace tvx
