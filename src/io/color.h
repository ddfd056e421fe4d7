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

// linear_to_srgb8 with the table already in hand, for per-sample loops.
std::uint8_t linear_to_srgb8(const Srgb8Table16& table, float x);

}  // namespace tvx
