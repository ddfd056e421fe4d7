// Colour transfers of EXR samples into 8-bit sRGB codes.
//
// `srgb8_code` is the reference encoding: it fixes the byte of every linear-to-sRGB
// conversion in the tool. `linear_to_srgb8` is its exact fast form (one 16-bit table
// load, a branch-free threshold search in the rare cells that hold a code boundary);
// the two agree on all 2^32 float inputs. `half_srgb8_table` encodes every 16-bit float
// at once. All arithmetic is strict single precision with the platform's powf.
//
// The tables are built once per process, on first use, from any thread, and are
// read-only afterwards.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace tvx {

enum class Transfer : std::uint8_t {
  Srgb,          // samples already sRGB-encoded: clamp and scale, no curve
  Linear,        // linear Rec.709
  AcesCg,        // linear ACEScg (AP1), carried to Rec.709 first
  LegacyMinMax,  // whole-frame stretch; never applied to single pixels
};

using Srgb8Table16 = std::array<std::uint16_t, 65536>;
using Srgb8Thresholds = std::array<float, 255>;
using HalfSrgb8Table = std::array<std::uint8_t, 65536>;

// Reference linear-to-sRGB encoding of one sample (NaN gives 0).
std::uint8_t srgb8_code(float x);

// Entry i: for the inputs whose value x 65535 truncates to i, their code when the cell
// holds one code only; otherwise 256 + the code of the cell's lowest input.
const Srgb8Table16& srgb8_table16();

// t[k]: the smallest float whose code exceeds k; strictly increasing.
const Srgb8Thresholds& srgb8_thresholds();

// Entry i: srgb8_code of the half-precision float with bit pattern i.
const HalfSrgb8Table& half_srgb8_table();

// Equal to srgb8_code(x) for every float x.
std::uint8_t linear_to_srgb8(float x);

// One pixel through Srgb, Linear or AcesCg; R, G, B order. LegacyMinMax stops the
// process: it needs the whole frame and is never routed here.
std::array<std::uint8_t, 3> encode_rgb(Transfer transfer, float r, float g, float b);

// Per-sample building blocks of encode_rgb, inline for the sinks' loops.

// The code of an x whose table cell holds a code boundary: a branch-free search of
// srgb8_thresholds.
std::uint8_t srgb8_boundary_code(float x);

// linear_to_srgb8 with the table already in hand.
inline std::uint8_t linear_to_srgb8(const Srgb8Table16& table, float x) {
  std::uint32_t cell = 0;
  if (!(x != x)) {
    const float c = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    cell = static_cast<std::uint32_t>(c * 65535.0f);  // within 0..65535: c is in [0, 1]
  }
  const std::uint16_t e = table[cell & 0xFFFFu];
  if (e < 256) return static_cast<std::uint8_t>(e);
  return srgb8_boundary_code(x);
}

// The Srgb transfer of one sample: clamp to [0, 1], scale to 255, round half up.
inline std::uint8_t srgb_scaled8(float v) {
  if (!(v > 0.0f)) return 0;  // NaN and non-positive
  if (v > 1.0f) v = 1.0f;
  const float y = v * 255.0f + 0.5f;
  return static_cast<std::uint8_t>(y > 255.0f ? 255.0f : y);
}

// AP1 (ACEScg) to linear Rec.709 on raw samples: products rounded one by one, the R
// and G terms added first.
struct Rgb32 {
  float r, g, b;
};
inline constexpr std::uint32_t kAp1ToRec709Bits[3][3] = {
    {0x3FDA3F23, 0xBF1F2DC4, 0xBDAA838A},  //  1.7050518 -0.6217921 -0.0832587
    {0xBE0561EF, 0x3F9205E3, 0xBC2CD2C7},  // -0.1302564  1.1408046 -0.0105483
    {0xBCC4A292, 0xBE04106C, 0x3F939499},  // -0.0240033 -0.1289689  1.1529723
};
inline Rgb32 ap1_to_rec709(float r, float g, float b) {
  constexpr auto m = [](int row, int col) { return std::bit_cast<float>(kAp1ToRec709Bits[row][col]); };
  const float rr = r * m(0, 0) + g * m(0, 1);
  const float gg = r * m(1, 0) + g * m(1, 1);
  const float bb = r * m(2, 0) + g * m(2, 1);
  return {rr + b * m(0, 2), gg + b * m(1, 2), bb + b * m(2, 2)};
}

}  // namespace tvx
