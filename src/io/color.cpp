/*
 * Turns EXR samples into 8-bit sRGB codes. srgb8_code is the one exact curve, and the 16-bit cell
 * table and the threshold list are both built from it on first use. The table marks the cells
 * where the code changes, and the thresholds are found by bisection, so linear_to_srgb8 reads one
 * entry and searches only in marked cells. encode_rgb chooses the path for each Transfer.
 */
#include "io/color.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <Imath/half.h>

namespace tvx {
namespace {

// Every constant is given by its bit pattern so that no decimal rounding can move it.
constexpr float f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

constexpr float kLinearEnd = f32(0x3B4D2E1C);    // 0.0031308
constexpr float kLinearSlope = f32(0x414EB852);  // 12.92
constexpr float kExponent = f32(0x3ED55555);     // 1/2.4
constexpr float kPowerScale = f32(0x3F870A3D);   // 1.055
constexpr float kPowerOffset = f32(0xBD6147AE);  // -0.055
constexpr float kCodeScale = f32(0x437F0000);    // 255
constexpr float kHalf = f32(0x3F000000);         // 0.5
constexpr float kCellScale = f32(0x477FFF00);    // 65535

// It aborts rather than throwing; because it is noreturn, encode_rgb can end without a return
// statement.
[[noreturn]] void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

// y is finite and the clamp keeps the cast defined.
std::uint8_t code_of_scaled(float y) {
  if (!(y > 0.0f)) return 0;
  // The top input comes out near 255.5 once the 0.5 for rounding is added, so the clamp keeps the
  // cast within a byte.
  if (y > kCodeScale) y = kCodeScale;
  return static_cast<std::uint8_t>(y);
}

float clamp01(float v) {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

float next_below(float q) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(q) - 1u); }

std::unique_ptr<Srgb8Table16> build_table16() {
  auto table = std::make_unique<Srgb8Table16>();
  for (std::uint32_t i = 0; i < 65535; ++i) {
    const float low = std::fmin(1.0f, static_cast<float>(i) / kCellScale);
    // Cell i holds the inputs from i/65535 up to just below (i+1)/65535. Cell 0 runs from 0 to
    // under 1.5e-5, and both ends give code 0, so entry 0 is 0.
    const float high = clamp01(next_below(static_cast<float>(i + 1) / kCellScale));
    const std::uint8_t lo = srgb8_code(low);
    const std::uint8_t hi = srgb8_code(high);
    (*table)[i] = lo == hi ? lo : static_cast<std::uint16_t>(lo + 256);
  }
  (*table)[65535] = 255;
  return table;
}

std::unique_ptr<Srgb8Thresholds> build_thresholds() {
  auto t = std::make_unique<Srgb8Thresholds>();
  for (unsigned k = 0; k < 255; ++k) {
    float lo = 0.0f;
    float hi = 1.0f;
    for (;;) {
      if (srgb8_code(hi) <= k) break;
      const float mid = (lo + hi) * kHalf;
      // When lo and hi are neighbouring floats, mid rounds onto one of them and the loop stops. hi
      // is then the smallest float whose code exceeds k.
      if (lo >= mid || mid >= hi) break;
      if (srgb8_code(mid) <= k) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    (*t)[k] = hi;
  }
  return t;
}

std::unique_ptr<HalfSrgb8Table> build_half_table() {
  auto table = std::make_unique<HalfSrgb8Table>();
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const float value = imath_half_to_float(static_cast<imath_half_bits_t>(i));
    (*table)[i] = srgb8_code(value);
  }
  return table;
}

// Count of thresholds at or below x, for x strictly inside (0, 1); each step is a
// comparison and a conditional add.
std::uint8_t threshold_search(const Srgb8Thresholds& t, float x) {
  // The first step chooses base 0 or 127, and steps of 64 down to 1 reach at most index 254. The
  // last comparison adds one, so for x equal to t[0] every test but the last fails and the result
  // is 1.
  unsigned base = static_cast<unsigned>(x >= t[127]) * 127u;
  for (unsigned step = 64; step != 0; step >>= 1) {
    base += static_cast<unsigned>(x >= t[base + step]) * step;
  }
  return static_cast<std::uint8_t>(base + static_cast<unsigned>(x >= t[base]));
}

}  // namespace

std::uint8_t srgb8_code(float x) {
  if (std::isnan(x)) return 0;
  const float v = clamp01(x);
  float s;
  // On the linear segment, 0.001 gives 0.01292; times 255 plus 0.5 that is 3.79, so the code is 3.
  if (v <= kLinearEnd) {
    s = v * kLinearSlope;
  } else {
    // ::powf is the C library's single-precision function. The multiply and the add sit in
    // separate statements so each is rounded on its own, since a fused multiply-add may only be
    // formed within one expression.
    s = ::powf(v, kExponent) * kPowerScale;
    s = s + kPowerOffset;
  }
  float y = s * kCodeScale;
  y = y + kHalf;
  return code_of_scaled(y);
}

const Srgb8Table16& srgb8_table16() {
  static const std::unique_ptr<Srgb8Table16> table = build_table16();
  return *table;
}

const Srgb8Thresholds& srgb8_thresholds() {
  static const std::unique_ptr<Srgb8Thresholds> t = build_thresholds();
  return *t;
}

const HalfSrgb8Table& half_srgb8_table() {
  static const std::unique_ptr<HalfSrgb8Table> table = build_half_table();
  return *table;
}

// linear_to_srgb8 calls it only for cells 1 to 65534, because cell 0 and cell 65535 each hold one
// code. So x lies strictly inside (0, 1), as threshold_search needs.
std::uint8_t srgb8_boundary_code(float x) { return threshold_search(srgb8_thresholds(), x); }

std::uint8_t linear_to_srgb8(float x) { return linear_to_srgb8(srgb8_table16(), x); }

std::array<std::uint8_t, 3> encode_rgb(Transfer transfer, float r, float g, float b) {
  switch (transfer) {
    case Transfer::Srgb: return {srgb_scaled8(r), srgb_scaled8(g), srgb_scaled8(b)};
    case Transfer::Linear: {
      const Srgb8Table16& table = srgb8_table16();
      return {linear_to_srgb8(table, r), linear_to_srgb8(table, g), linear_to_srgb8(table, b)};
    }
    case Transfer::AcesCg: {
      const Rgb32 v = ap1_to_rec709(r, g, b);
      const Srgb8Table16& table = srgb8_table16();
      return {linear_to_srgb8(table, v.r), linear_to_srgb8(table, v.g), linear_to_srgb8(table, v.b)};
    }
    case Transfer::LegacyMinMax: break;
  }
  internal_error("entered unreachable code: LegacyMinMax needs the whole frame");
}

}  // namespace tvx
