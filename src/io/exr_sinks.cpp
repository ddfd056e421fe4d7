/*
 * Writes decoded EXR row bands into a frame's RGB8 storage, from float samples through a transfer
 * or from 16-bit half patterns through a table. Both entry points check the whole band once with
 * band_index, then convert sample by sample into the slice that starts at the band's first index.
 */
#include "io/exr_sinks.h"

#include <cstdio>
#include <cstdlib>

namespace tvx {
namespace {

[[noreturn]] void out_of_range(std::size_t index, std::size_t len) {
  std::fprintf(stderr, "internal error: index out of range: the len is %zu but the index is %zu\n", len, index);
  std::abort();
}

// First sample index of a band of whole rows, checked against the buffer.
std::size_t band_index(std::size_t y0, std::size_t rows, std::size_t width, std::size_t len) {
  const std::size_t begin = y0 * width * 3;
  const std::size_t end = (y0 + rows) * width * 3;
  // The reported index is the band's last sample. For example, y0 = 2, rows = 3 and width = 4 give
  // begin 24 and end 60, so against len 48 it reports 59. A band of zero rows has end == begin and
  // passes whenever its start is within the buffer.
  if (end > len || end < begin) out_of_range(end == 0 ? 0 : end - 1, len);
  return begin;
}

template <Transfer T>
void rows_to_rgb8(std::uint8_t* out, const float* in, std::size_t samples) {
  // The transfer is a template argument, so the branch is chosen once per band and the per-sample
  // loops carry no test of it.
  if constexpr (T == Transfer::Linear) {
    const Srgb8Table16& table = srgb8_table16();
    for (std::size_t i = 0; i < samples; ++i) out[i] = linear_to_srgb8(table, in[i]);
  } else if constexpr (T == Transfer::AcesCg) {
    const Srgb8Table16& table = srgb8_table16();
    // Steps one pixel at a time because the AP1 to Rec.709 conversion needs all three channels
    // before any is encoded. The callers' samples count, rows * width * 3, is always a multiple of
    // 3.
    for (std::size_t i = 0; i < samples; i += 3) {
      const Rgb32 v = ap1_to_rec709(in[i], in[i + 1], in[i + 2]);
      out[i] = linear_to_srgb8(table, v.r);
      out[i + 1] = linear_to_srgb8(table, v.g);
      out[i + 2] = linear_to_srgb8(table, v.b);
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i) out[i] = srgb_scaled8(in[i]);
  }
}

}  // namespace

void exr_rows_to_rgb8(Rgb8Storage& storage, Transfer transfer, std::size_t y0, std::size_t rows, const float* rgb) {
  const std::size_t begin = band_index(y0, rows, storage.width, storage.pixels.size());
  const std::size_t samples = rows * storage.width * 3;
  std::uint8_t* out = storage.pixels.data() + begin;
  switch (transfer) {
    case Transfer::Srgb: return rows_to_rgb8<Transfer::Srgb>(out, rgb, samples);
    case Transfer::Linear: return rows_to_rgb8<Transfer::Linear>(out, rgb, samples);
    case Transfer::AcesCg: return rows_to_rgb8<Transfer::AcesCg>(out, rgb, samples);
    // LegacyMinMax has no conversion here, so it leaves the switch and reaches the call below.
    case Transfer::LegacyMinMax: break;
  }
  encode_rgb(transfer, 0, 0, 0);  // stops the process with the internal error
}

void exr_half_rows_to_rgb8(Rgb8Storage& storage, const HalfSrgb8Table& table, std::size_t y0, std::size_t rows,
                           const std::uint16_t* rgb) {
  const std::size_t begin = band_index(y0, rows, storage.width, storage.pixels.size());
  const std::size_t samples = rows * storage.width * 3;
  std::uint8_t* out = storage.pixels.data() + begin;
  // Each sample's raw 16-bit pattern is the table index, so no float conversion happens in this
  // loop.
  for (std::size_t i = 0; i < samples; ++i) out[i] = table[rgb[i]];
}

}  // namespace tvx
