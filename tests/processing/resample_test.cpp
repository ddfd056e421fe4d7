#include "processing/resample.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tvx {
namespace {

struct LinearCase {
  std::size_t in, out, i;
  std::size_t index0, index1;
  float weight0, weight1;
};

// Worked positions: exact copies, halving, enlarging from one sample, clamping of the
// first enlarged positions, shrinking without clamping, and the upper edge.
TEST(LinearTaps, WorkedPositions) {
  const LinearCase cases[] = {
      {5, 5, 0, 0, 1, 1.0f, 0.0f},
      {5, 5, 3, 3, 4, 1.0f, 0.0f},
      {5, 5, 4, 4, 4, 1.0f, 0.0f},
      {4, 2, 0, 0, 1, 0.5f, 0.5f},
      {4, 2, 1, 2, 3, 0.5f, 0.5f},
      {1, 4, 0, 0, 0, 1.0f, 0.0f},
      {1, 4, 1, 0, 0, 1.0f, 0.0f},
      {1, 4, 2, 0, 0, 0.875f, 0.125f},
      {1, 4, 3, 0, 0, 0.625f, 0.375f},
      {2, 4, 0, 0, 1, 1.0f, 0.0f},
      {2, 4, 1, 0, 1, 0.75f, 0.25f},
      {2, 4, 2, 0, 1, 0.25f, 0.75f},
      {2, 4, 3, 1, 1, 0.75f, 0.25f},
      {288, 1080, 0, 0, 1, 1.0f, 0.0f},
      {288, 1080, 1, 0, 1, 1.0f, 0.0f},
      {288, 1080, 2, 0, 1, 0.8333333f, 0.1666667f},
      {1920, 1008, 0, 0, 1, 0.547619f, 0.452381f},
      {1080, 1008, 1007, 1078, 1079, 0.0357666f, 0.9642334f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " at " << c.i);
    const LinearTaps t = linear_taps(c.in, c.out);
    ASSERT_EQ(t.index0.size(), c.out);
    ASSERT_EQ(t.index1.size(), c.out);
    ASSERT_EQ(t.weight0.size(), c.out);
    ASSERT_EQ(t.weight1.size(), c.out);
    EXPECT_EQ(t.index0[c.i], c.index0);
    EXPECT_EQ(t.index1[c.i], c.index1);
    EXPECT_NEAR(t.weight0[c.i], c.weight0, 5e-7);
    EXPECT_NEAR(t.weight1[c.i], c.weight1, 5e-7);
    // weight0 is formed as 1 - t from the very t stored in weight1.
    EXPECT_EQ(t.weight0[c.i], 1.0f - t.weight1[c.i]);
  }
}

TEST(Taps, BicubicWorkedPositions) {
  const Taps up = Taps::bicubic(2, 4);
  ASSERT_EQ(up.tap_count(), 4u);
  const std::size_t idx[4] = {0, 0, 1, 1};
  const float w[4] = {-0.0703125f, 0.8671875f, 0.2265625f, -0.0234375f};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(up.indices[k][1], idx[k]) << k;
    EXPECT_EQ(up.weights[k][1], w[k]) << k;  // exact in binary
  }

  // Same size: an exact copy, the +2 tap at d = 2 weighs 0; edges clamp.
  const Taps same = Taps::bicubic(5, 5);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(same.weights[0][i], 0.0f);
    EXPECT_EQ(same.weights[1][i], 1.0f);
    EXPECT_EQ(same.weights[2][i], 0.0f);
    EXPECT_EQ(same.weights[3][i], 0.0f);
    EXPECT_EQ(same.indices[0][i], i == 0 ? 0 : i - 1);
    EXPECT_EQ(same.indices[1][i], i);
    EXPECT_EQ(same.indices[2][i], std::min<std::size_t>(i + 1, 4));
    EXPECT_EQ(same.indices[3][i], std::min<std::size_t>(i + 2, 4));
  }
}

// At t = 0 and 0.25 every order of operations gives the same bits; at these positions
// a reordered kernel (expanded powers, d x d first, nested the other way) does not.
// The bits follow the kernel's own order step by step in single precision: for d <= 1,
// ((d x 1.5 - 2.5) x d) x d + 1; for 1 < d < 2, (((d x -0.5 + 2.5) x d - 4) x d) + 2.
// Taps 0 and 3 (d = t + 1, 2 - t) take the outer branch, taps 1 and 2 the inner one.
TEST(Taps, BicubicWeightsBitForBitAtNonDyadicPositions) {
  const struct {
    std::size_t in, out, i;
    std::uint32_t bits[4];
  } cases[] = {
      {288, 1080, 5, {0xba0cc000, 0x3c9a4860, 0x3f7f4d99, 0xbc7f2a00}},     // t = 0.9666667
      {288, 1080, 1079, {0xbd969aa0, 0x3f3ce27c, 0x3ec1adfe, 0xbd2e62c0}},  // the last position
      {288, 1920, 101, {0xbce09380, 0x3e83de24, 0x3f57960b, 0xbd940420}},
      {3, 7, 2, {0xbd56f380, 0x3eed5754, 0x3f28ad27, 0xbd8f4ce0}},        // t = 4/7
      {1920, 1008, 3, {0xbd6d0980, 0x3f700002, 0x3e071c68, 0xbc3da100}},  // shrinking
      {1008, 1080, 77, {0xbc3d9f00, 0x3e071bc4, 0x3f70001e, 0xbd6d08c0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " at " << c.i);
    const Taps taps = Taps::bicubic(c.in, c.out);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(taps.weights[k][c.i]), c.bits[k])
          << "tap " << k << ": " << taps.weights[k][c.i];
    }
  }
}

TEST(Taps, BilinearIsTheLinearTaps) {
  const LinearTaps lin = linear_taps(288, 1080);
  const Taps bi = Taps::bilinear(288, 1080);
  ASSERT_EQ(bi.tap_count(), 2u);
  EXPECT_EQ(bi.indices[0], lin.index0);
  EXPECT_EQ(bi.indices[1], lin.index1);
  EXPECT_EQ(bi.weights[0], lin.weight0);
  EXPECT_EQ(bi.weights[1], lin.weight1);
}

// Over shrinking and enlarging sizes: every index reads inside the source, every
// vector has `out` entries, and the weights of each position sum to 1 up to rounding.
TEST(Taps, IndicesInRangeAndWeightsSumToOne) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1},      {1, 7},       {2, 4},       {3, 1},
                                                       {288, 1080}, {288, 1920},  {1080, 1008}, {1920, 1008},
                                                       {7, 3},      {3840, 1008}, {1008, 1008}, {5, 2}};
  for (const auto& [in, out] : sizes) {
    SCOPED_TRACE(testing::Message() << in << "->" << out);
    for (const Taps& t : {Taps::bilinear(in, out), Taps::bicubic(in, out)}) {
      for (std::size_t i = 0; i < out; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < t.tap_count(); ++k) {
          ASSERT_EQ(t.indices[k].size(), out);
          ASSERT_EQ(t.weights[k].size(), out);
          ASSERT_LT(t.indices[k][i], in);
          sum += t.weights[k][i];
        }
        ASSERT_NEAR(sum, 1.0f, 1e-5f) << i;
      }
    }
  }
}

TEST(Taps, EmptyOutput) {
  const LinearTaps lin = linear_taps(3, 0);
  EXPECT_TRUE(lin.index0.empty() && lin.index1.empty() && lin.weight0.empty() && lin.weight1.empty());
  const Taps bi = Taps::bilinear(3, 0);
  const Taps cu = Taps::bicubic(3, 0);
  ASSERT_EQ(bi.tap_count(), 2u);
  ASSERT_EQ(cu.tap_count(), 4u);
  for (const Taps* t : {&bi, &cu}) {
    for (std::size_t k = 0; k < t->tap_count(); ++k) {
      EXPECT_TRUE(t->indices[k].empty());
      EXPECT_TRUE(t->weights[k].empty());
    }
  }
}

TEST(TapsDeathTest, ZeroSourceLengthStops) {
  EXPECT_DEATH(linear_taps(0, 4), "source length");
  EXPECT_DEATH(Taps::bicubic(0, 4), "source length");
}

TEST(TapAxis, Shapes) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(tap_axis_shape(TapAxis::HwcX, 1008), (V{1, 1008, 1}));
  EXPECT_EQ(tap_axis_shape(TapAxis::HwcY, 1008), (V{1008, 1, 1}));
  EXPECT_EQ(tap_axis_shape(TapAxis::NchwX, 1008), (V{1, 1, 1, 1008}));
  EXPECT_EQ(tap_axis_shape(TapAxis::NchwY, 1080), (V{1, 1, 1080, 1}));
  EXPECT_EQ(static_cast<int>(TapAxis::HwcX), 0);
  EXPECT_EQ(static_cast<int>(TapAxis::NchwY), 3);
}

TEST(Taps, IndexValuesAreTheSameIntegers) {
  const LinearTaps t = linear_taps(1080, 1008);
  const auto v = index_values(t.index1);
  ASSERT_EQ(v.size(), t.index1.size());
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<std::int64_t>(t.index1[i]));
}

TEST(SaturatingConversion, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::uint64_t u;
    std::int64_t s;
  } cases[] = {
      {nan, 0, 0},
      {-0.0f, 0, 0},
      {-1.5f, 0, -1},
      {3.99f, 3, 3},
      {inf, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {-inf, 0, std::numeric_limits<std::int64_t>::min()},
      {1e19f, 9999999980506447872ull, std::numeric_limits<std::int64_t>::max()},
      {1e20f, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {-1e20f, 0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_u64(c.in), c.u) << c.in;
    EXPECT_EQ(saturating_i64(c.in), c.s) << c.in;
  }
}

}  // namespace
}  // namespace tvx
