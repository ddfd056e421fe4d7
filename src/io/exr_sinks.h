// Pixel sinks of the EXR reader: where decoded samples land in the frame's storage.
//
// A sink takes a band of whole rows of interleaved R, G, B samples, as the reader
// decodes them, starting at row y0 of the data window counted from its top, and stores
// sample c of the pixel at (x, y) at index (y * width + x) * 3 + c. The band is checked
// against the storage once: a band reaching outside it is a broken invariant and stops
// the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/color.h"

namespace tvx {

// Final RGB8 pixels of a frame.
struct Rgb8Storage {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;
};

// Through Srgb, Linear or AcesCg; `rgb` holds width * rows * 3 samples.
void exr_rows_to_rgb8(Rgb8Storage& storage, Transfer transfer, std::size_t y0, std::size_t rows, const float* rgb);
// 16-bit samples (bit patterns) through half_srgb8_table.
void exr_half_rows_to_rgb8(Rgb8Storage& storage, const HalfSrgb8Table& table, std::size_t y0, std::size_t rows,
                           const std::uint16_t* rgb);

}  // namespace tvx
