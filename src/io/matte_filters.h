// PNG's adaptive filtering of matte rows (8-bit grayscale, one byte a pixel), with
// SSE2 forms where the build has them that give the same bytes as the scalar ones.
// Reads only the `width` bytes of each of the two rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx {

// Filters row `cur` under row `prev` (all zeros above the first row): of Up, Sub,
// Average and Paeth, in that order, the lowest score wins (a filtered byte scores its
// value read as signed, taken absolute), a later filter wins a tie, and a zero score
// ends the search. Writes the filter-type byte and the filtered bytes to `dst`
// (width + 1 bytes).
void filter_matte_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t width, std::uint8_t* dst);

}  // namespace tvx
