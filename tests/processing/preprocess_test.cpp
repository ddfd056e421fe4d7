/*
 * Tests the preprocessing that resizes an interleaved RGB byte frame to a square of side `size`
 * and maps each byte to [-1, 1], storing the result plane by plane. A plain reference resize is
 * compared bit for bit with preprocess_frame over many shapes. Other tests check worked values,
 * size zero, reuse of one output buffer through preprocess_frame_into, and refusal of frames with
 * a wrong byte count or a zero side.
 */
#include "processing/preprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "core/frame_types.h"

namespace tvx {
namespace {

// Straightforward pixel-by-pixel form of the resize: positions recomputed for every
// output value, each byte read through a bounds-checked accessor.
std::vector<float> reference_preprocess(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgb,
                                        std::size_t size) {
  // Output is channel-major: value (c, i, j) sits at c*size*size + i*size + j. Size 0 gives 3*0*0,
  // an empty vector.
  std::vector<float> out(3 * size * size, 0.0f);
  if (size == 0) return out;
  const float scale_x = static_cast<float>(width) / static_cast<float>(size);
  const float scale_y = static_cast<float>(height) / static_cast<float>(size);
  auto at = [&](std::size_t y, std::size_t x, std::size_t c) {
    return static_cast<float>(rgb.at((y * width + x) * 3 + c));
  };
  for (std::size_t i = 0; i < size; ++i) {
    // Half-pixel centres: output row i samples source row (i + 0.5) * scale_y - 0.5, clamped at 0.
    // Each float step is kept separate because the memcmp below needs the same rounding. Example:
    // height 1, size 4 gives scale 0.25; i = 0 gives -0.375, clamped to 0.
    float sy = static_cast<float>(i) + 0.5f;
    sy = sy * scale_y;
    sy = sy + (-0.5f);
    sy = std::max(sy, 0.0f);
    const std::size_t y0 = static_cast<std::size_t>(std::floor(sy));
    // Clamping y1 keeps the last rows inside the frame. With height 1, y1 equals y0 and fy's
    // weight falls on the same row.
    const std::size_t y1 = std::min<std::size_t>(y0 + 1, height - 1);
    const float fy = sy - static_cast<float>(y0);
    const float gy = 1.0f - fy;
    for (std::size_t j = 0; j < size; ++j) {
      float sx = static_cast<float>(j) + 0.5f;
      sx = sx * scale_x;
      sx = sx + (-0.5f);
      sx = std::max(sx, 0.0f);
      const std::size_t x0 = static_cast<std::size_t>(std::floor(sx));
      const std::size_t x1 = std::min<std::size_t>(x0 + 1, width - 1);
      const float fx = sx - static_cast<float>(x0);
      const float gx = 1.0f - fx;
      for (std::size_t c = 0; c < 3; ++c) {
        // Mixes horizontally first, then vertically. The x1 term is multiplied first, matching the
        // order the bitwise check expects.
        const float top = at(y0, x1, c) * fx + at(y0, x0, c) * gx;
        const float bottom = at(y1, x1, c) * fx + at(y1, x0, c) * gx;
        float v = top * gy + bottom * fy;
        // Maps 0 to -1, 127.5 to 0 and 255 to 1.
        v = v / 127.5f;
        v = v + (-1.0f);
        out[c * size * size + i * size + j] = v;
      }
    }
  }
  return out;
}

// Deterministic bytes for a seed: the low 8 bits of each mt19937 draw.
std::vector<std::uint8_t> noise_frame(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(rng() & 0xff);
  return rgb;
}

// The row-reusing resize gives the same bits as the pixel-by-pixel form, shrinking,
// enlarging, mixed, at the size of 1, and at the model side.
TEST(PreprocessFrame, SameBitsAsPixelByPixel) {
  const struct {
    std::uint32_t w, h;
    std::size_t size;
  } cases[] = {{1, 1, 2},        {2, 1, 4},          {3, 5, 7},    {5, 3, 1},     {17, 1500, 33},
               {640, 480, 1008}, {1920, 1080, 1008}, {1, 1, 1008}, {4000, 3, 61}, {1009, 1007, 1008}};
  // The seed rises per case, so each shape gets different bytes.
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.size);
    const auto rgb = noise_frame(c.w, c.h, seed++);
    const auto got = preprocess_frame(c.w, c.h, rgb, c.size);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto want = reference_preprocess(c.w, c.h, rgb, c.size);
    ASSERT_EQ(got->size(), want.size());
    // memcmp compares raw bits, so any last-place rounding difference fails, where a float ==
    // would not.
    ASSERT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

TEST(PreprocessFrame, WorkedTwoByOneFrame) {
  // Two pixels, (0,10,20) and (255,100,200), enlarged to 4x4 with scale_x 0.5. For red at j = 1,
  // sx is 0.25, giving 63.75, i.e. -0.5. At j = 2, sx is 0.75, giving 191.25, i.e. 0.5. At j = 3,
  // sx is 1.25 and x1 clamps to 1, giving 255, i.e. 1.
  const std::vector<std::uint8_t> rgb = {0, 10, 20, 255, 100, 200};
  const auto out = preprocess_frame(2, 1, rgb, 4);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 48u);
  const float want[3][4] = {{-1.0f, -0.5f, 0.5f, 1.0f},
                            {-0.9215686f, -0.7450980f, -0.3921568f, -0.2156863f},
                            {-0.8431373f, -0.4901960f, 0.2156863f, 0.5686275f}};
  // Height 1 makes every output row the same, so want is indexed by column only.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        EXPECT_NEAR((*out)[c * 16 + i * 4 + j], want[c][j], 1e-6f) << c << " " << i << " " << j;
}

TEST(PreprocessFrame, SinglePixelFillsEveryValue) {
  // A 1x1 frame fills every output with its one pixel; 128 maps to 128/127.5 - 1, about 0.0039216.
  const auto out = preprocess_frame(1, 1, std::vector<std::uint8_t>{128, 0, 255}, 2);
  ASSERT_TRUE(out.has_value());
  // clang-format off
  const std::vector<float> want = {128.0f / 127.5f - 1.0f, 128.0f / 127.5f - 1.0f,
                                   128.0f / 127.5f - 1.0f, 128.0f / 127.5f - 1.0f,
                                   -1.0f, -1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // clang-format on
  EXPECT_EQ(*out, want);
  EXPECT_NEAR((*out)[0], 0.0039216f, 1e-7f);
}

TEST(PreprocessFrame, ModelSizedFrameOnlyNormalises) {
  // At scale 1, sx = (j + 0.5) - 0.5 is exactly j, so fx is 0 and only the normalisation changes
  // the bytes.
  const auto rgb = noise_frame(kModelSide, kModelSide, 7);
  const auto out = preprocess_frame(kModelSide, kModelSide, rgb, kModelSide);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), kModelInputLen);
  const std::size_t plane = std::size_t{kModelSide} * kModelSide;
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < 3; ++c)
      ASSERT_EQ((*out)[c * plane + p], static_cast<float>(rgb[p * 3 + c]) / 127.5f - 1.0f) << p;
}

TEST(PreprocessFrame, SizeZeroIsEmpty) {
  // A valid frame with size 0 succeeds with an empty result, not an error.
  const auto out = preprocess_frame(2, 1, std::vector<std::uint8_t>(6, 9), 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

// One output buffer through frames in turn, as a reader lane keeps it: a buffer that
// holds another frame's values, or has another size, comes out as a fresh call's
// result; a refused frame leaves it empty.
TEST(PreprocessFrame, IntoAReusedBufferSameBitsAsFresh) {
  const struct {
    std::uint32_t w, h;
    std::size_t size;
  } cases[] = {{640, 480, 1008}, {5, 3, 1008}, {0, 3, 1008}, {1920, 1080, 1008}, {17, 9, 33}, {2, 2, 0}};
  // Starting with five leftover 42s shows that old contents and size are both replaced.
  std::vector<float> out(5, 42.0f);
  unsigned seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.size);
    const auto rgb = noise_frame(c.w, c.h, seed++);
    const auto fresh = preprocess_frame(c.w, c.h, rgb, c.size);
    const auto into = preprocess_frame_into(c.w, c.h, rgb, c.size, out);
    ASSERT_EQ(into.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(into.error().message(), fresh.error().message());
      // A refused frame (the 0x3 case) leaves the reused buffer empty.
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), fresh->size());
    // An empty vector's data() may be null, and memcmp on a null pointer is undefined even for
    // length 0.
    if (!out.empty()) {
      ASSERT_EQ(std::memcmp(out.data(), fresh->data(), out.size() * sizeof(float)), 0);
    }
  }
}

TEST(PreprocessFrame, RejectsFramesItCannotRead) {
  // A buffer one byte short or long is a FrameSize error; nothing is read.
  for (std::size_t len : {23u, 25u, 0u}) {
    const auto r = preprocess_frame(4, 2, std::vector<std::uint8_t>(len, 1), 1008);
    ASSERT_FALSE(r.has_value()) << len;
    ASSERT_TRUE(r.error().is<EngineError::FrameSize>());
    const auto& e = r.error().as<EngineError::FrameSize>();
    EXPECT_EQ(e.width, 4u);
    EXPECT_EQ(e.height, 2u);
    EXPECT_EQ(e.got, len);
    EXPECT_EQ(e.want, 24u);
  }
  // An empty buffer matches the 0 bytes a zero-sided frame needs. The refusal is therefore the
  // Shape error for no pixels, not FrameSize.
  for (auto [w, h] : {std::pair{0u, 1080u}, std::pair{1920u, 0u}}) {
    const auto r = preprocess_frame(w, h, {}, 1008);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<EngineError::Shape>());
    EXPECT_EQ(r.error().message(), "unexpected tensor shape: a " + std::to_string(w) + "x" + std::to_string(h) +
                                       " frame has no pixels to resize");
  }
}

}  // namespace
}  // namespace tvx
