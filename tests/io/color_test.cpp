/*
 * Tests the conversion from linear floats to 8-bit sRGB codes. srgb8_code serves as the reference,
 * and linear_to_srgb8, srgb8_table16, srgb8_thresholds and the half-float table half_srgb8_table
 * must agree with it exactly. The fast path is checked against the reference for all 2^32 float
 * bit patterns, and the half table for all 65536 half patterns. Any disagreement is reported at a
 * concrete bit pattern. NaN, negative values and negative infinity encode to 0; values above 1 and
 * positive infinity encode to 255; encode_rgb applies these rules per channel for each Transfer.
 */
#include "io/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace tvx {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reinterprets a raw 32-bit pattern as a float, so bounds can be written exactly rather than as
// rounded decimals.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(Srgb8Code, KnownValues) {
  const struct {
    float x;
    int code;
  } cases[] = {
      {0.0f, 0},   {-0.0f, 0},  {0.0031308f, 10}, {0.18f, 118}, {0.5f, 188}, {1.0f, 255},
      {1.5f, 255}, {kInf, 255}, {-1.0f, 0},       {-kInf, 0},   {kNaN, 0},
  };
  // Each case runs through both the reference and the fast path, so they must agree on the special
  // values too.
  for (const auto& c : cases) {
    EXPECT_EQ(srgb8_code(c.x), c.code) << c.x;
    EXPECT_EQ(linear_to_srgb8(c.x), c.code) << c.x;
  }
}

TEST(Srgb8Tables, Invariants) {
  const auto& table = srgb8_table16();
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[9], 256);
  EXPECT_EQ(table[10], 1);
  EXPECT_EQ(table[65535], 255);
  // The table holds exactly 255 entries of 256 or more; index 9 is one of them, while index 10
  // already holds 1.
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](std::uint16_t e) { return e >= 256; }), 255);

  const auto& t = srgb8_thresholds();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(t[0]), 0x391F22B3u);
  for (std::size_t k = 1; k < t.size(); ++k) EXPECT_LT(t[k - 1], t[k]) << k;
  // Each threshold is the first float of its code: t[k] itself encodes to k + 1, and the next
  // float toward zero still encodes to k.
  for (std::size_t k = 0; k < t.size(); ++k) {
    const float below = std::nextafter(t[k], 0.0f);
    EXPECT_EQ(srgb8_code(t[k]), k + 1) << k;
    EXPECT_EQ(srgb8_code(below), k) << k;
    EXPECT_EQ(linear_to_srgb8(t[k]), k + 1) << k;
    EXPECT_EQ(linear_to_srgb8(below), k) << k;
  }
  // The first ten thresholds come from the linear segment alone.
  for (std::size_t k = 0; k < 10; ++k) EXPECT_LE(t[k], from_bits(0x3B4D2E1C)) << k;
  EXPECT_GT(t[10], from_bits(0x3B4D2E1C));
}

TEST(HalfSrgb8Table, KnownEntriesAndAgreementWithFloatPath) {
  const auto& table = half_srgb8_table();
  const struct {
    std::uint16_t bits;
    int code;
  } cases[] = {{0x0000, 0},   {0x8000, 0},   {0x0001, 0}, {0x3800, 188},
               {0x3C00, 255}, {0x7C00, 255}, {0xFC00, 0}, {0x7E00, 0}};
  for (const auto& c : cases) EXPECT_EQ(table[c.bits], c.code) << std::hex << c.bits;
  // Every NaN pattern (exponent all ones, fraction non-zero), either sign.
  for (std::uint32_t f = 1; f < 1024; ++f) {
    EXPECT_EQ(table[0x7C00 | f], 0);
    EXPECT_EQ(table[0xFC00 | f], 0);
  }
  // Independent widening: sign, exponent and fraction rebuilt by hand.
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const std::uint32_t exp = (i >> 10) & 0x1F;
    const std::uint32_t frac = i & 0x3FF;
    float v;
    // Subnormal: frac times 2^-24. Normal: the implicit bit 0x400 is added and the exponent is
    // unbiased by 25; for example, 0x3800 has exp 14 and frac 0, giving 1024 * 2^-11 = 0.5, which
    // must match the 188 above.
    if (exp == 0) {
      v = std::ldexp(static_cast<float>(frac), -24);
    } else if (exp == 31) {
      v = frac ? kNaN : kInf;
    } else {
      v = std::ldexp(static_cast<float>(frac | 0x400), static_cast<int>(exp) - 25);
    }
    if (i & 0x8000) v = -v;
    ASSERT_EQ(table[i], linear_to_srgb8(v)) << std::hex << i;
  }
}

// The fast path is exact: every one of the 2^32 float bit patterns, NaNs and
// infinities included, gives the reference byte.
TEST(LinearToSrgb8, EqualsReferenceForEveryFloat) {
  // Both tables are built before the workers start, so that work is not inside any worker's loop.
  srgb8_table16();
  srgb8_thresholds();
  // hardware_concurrency may report 0, so at least one worker is used.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  constexpr std::uint64_t kTotal = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> mismatches{0};
  std::atomic<std::uint64_t> first_bad{kTotal};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      // Worker ranges are contiguous and together cover [0, 2^32); the products stay within 64
      // bits.
      const std::uint64_t begin = kTotal * w / threads;
      const std::uint64_t end = kTotal * (w + 1) / threads;
      std::uint64_t bad = 0;
      for (std::uint64_t i = begin; i < end; ++i) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(i));
        if (linear_to_srgb8(x) != srgb8_code(x)) {
          // Only a worker's first mismatch touches the shared minimum; a failed
          // compare_exchange_weak reloads seen, and the loop stops once a lower index is already
          // stored.
          if (bad++ == 0) {
            std::uint64_t seen = first_bad.load();
            while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
            }
          }
        }
      }
      mismatches += bad;
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(mismatches.load(), 0u) << "first mismatch at bit pattern 0x" << std::hex << first_bad.load();
}

TEST(EncodeRgb, SrgbClampsAndRounds) {
  const struct {
    float v;
    int code;
  } cases[] = {{0.5f, 128}, {1.0f / 255.0f, 1}, {0.998f, 254}, {2.0f, 255},
               {-1.0f, 0},  {kNaN, 0},          {kInf, 255},   {-kInf, 0}};
  for (const auto& c : cases) {
    // Srgb takes the value as already encoded: it only clamps and rounds, so 0.5 * 255 = 127.5
    // gives 128 and 0.998 * 255 = 254.49 gives 254.
    const auto rgb = encode_rgb(Transfer::Srgb, c.v, c.v, c.v);
    EXPECT_EQ(rgb[0], c.code) << c.v;
    EXPECT_EQ(rgb[1], c.code) << c.v;
    EXPECT_EQ(rgb[2], c.code) << c.v;
  }
}

TEST(EncodeRgb, LinearIsPerChannelLinearToSrgb8) {
  using Rgb = std::array<std::uint8_t, 3>;
  EXPECT_EQ(encode_rgb(Transfer::Linear, 0.18f, 0.5f, 1.0f), (Rgb{118, 188, 255}));
  EXPECT_EQ(encode_rgb(Transfer::Linear, kNaN, kInf, -kInf), (Rgb{0, 255, 0}));
}

TEST(EncodeRgb, AcesCgMatrixThenLinear) {
  using Rgb = std::array<std::uint8_t, 3>;
  // Equal AP1 channels stay equal after the matrix, so 0.18 grey encodes to 118, the same as the
  // plain linear path.
  EXPECT_EQ(encode_rgb(Transfer::AcesCg, 1, 1, 1), (Rgb{255, 255, 255}));
  EXPECT_EQ(encode_rgb(Transfer::AcesCg, 1, 0, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(encode_rgb(Transfer::AcesCg, 0.18f, 0.18f, 0.18f), (Rgb{118, 118, 118}));
  // R' and G' are inf - inf = NaN, B' is -inf.
  EXPECT_EQ(encode_rgb(Transfer::AcesCg, kInf, kInf, 0), (Rgb{0, 0, 0}));
  // A saturated AP1 green leaves Rec.709 red negative: clipped, not wrapped.
  const auto green = encode_rgb(Transfer::AcesCg, 0, 1, 0);
  EXPECT_EQ(green[0], 0);
  EXPECT_EQ(green[1], 255);
  EXPECT_EQ(green[2], 0);
}

TEST(EncodeRgbDeathTest, LegacyMinMaxIsAnInternalError) {
  EXPECT_DEATH(encode_rgb(Transfer::LegacyMinMax, 0, 0, 0),
               "internal error: entered unreachable code: LegacyMinMax needs the whole frame");
}

}  // namespace
}  // namespace tvx
