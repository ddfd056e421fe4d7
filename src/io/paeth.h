// PNG's Paeth predictor, shared by the matte writer's filters and the frame decoder's
// unfiltering. Inline: both call it once a byte in their scalar loops.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace tvx {

// Of a (left), b (above) and c (upper left), the one nearest to a + b - c; a tie goes
// to a, then to b.
inline std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace tvx
