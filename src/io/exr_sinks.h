// Pixel sinks of the EXR reader: where decoded samples land in the frame's storage.
//
// A sample of channel c of the pixel at (x, y), counted from the data window's
// top-left corner, goes to index (y * width + x) * 3 + c, whatever order the file
// holds its blocks in; a pixel no block covers keeps its zero. Alpha reaches the
// per-pixel sinks and is dropped. Every store is bounds-checked: a position outside
// the storage is a broken invariant and stops the process.
//
// The row forms take a band of whole rows of interleaved R, G, B samples, as the
// reader decodes them, and check the band once instead of every pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/color.h"

namespace tvx {

// Final RGB8 pixels of a frame, zero-filled when created.
struct Rgb8Storage {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0;

  static Rgb8Storage create(std::size_t width, std::size_t height);
};

// Raw samples of a frame for the whole-frame stretch, zero-filled when created.
struct RgbF32Storage {
  std::vector<float> samples;
  std::size_t width = 0;

  static RgbF32Storage create(std::size_t width, std::size_t height);
};

// One pixel through Srgb, Linear or AcesCg.
void exr_lines_to_rgb8(Rgb8Storage& storage, Transfer transfer, std::size_t x, std::size_t y, float r, float g, float b,
                       float a);

// One pixel of 16-bit samples (bit patterns) through half_srgb8_table.
void exr_half_lines_to_rgb8(Rgb8Storage& storage, const HalfSrgb8Table& table, std::size_t x, std::size_t y,
                            std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a);

// One pixel stored unchanged, NaN and infinities included.
void exr_lines_to_f32(RgbF32Storage& storage, std::size_t x, std::size_t y, float r, float g, float b, float a);

// `rows` whole rows starting at row y0; `rgb` holds width * rows * 3 samples.
void exr_rows_to_rgb8(Rgb8Storage& storage, Transfer transfer, std::size_t y0, std::size_t rows, const float* rgb);
void exr_half_rows_to_rgb8(Rgb8Storage& storage, const HalfSrgb8Table& table, std::size_t y0, std::size_t rows,
                           const std::uint16_t* rgb);

}  // namespace tvx
