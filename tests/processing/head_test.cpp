/*
 * Checks the pre-process head, a graph that turns a packed RGB frame into the model's input
 * tensor. Each test first asserts that a test runtime exists. The head must match the host
 * pre-process bit for bit across odd and extreme frame sizes and write into the tensor it was
 * built with. It must refuse a zero size, another frame size or a wrong byte count without
 * touching the tensor, and stay usable after a refused frame. A frame whose tensors would exceed
 * the frame budget must get no head.
 */
#include "processing/preprocess_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "common/stand_in.h"
#include "core/frame_types.h"
#include "processing/postprocess.h"
#include "processing/preprocess.h"
#include "runtime/device.h"

namespace tvx {
namespace {

// Each byte is the top eight bits of a linear congruential state, so each seed gives a fixed,
// repeatable frame; the seed is multiplied and offset by one before the first step.
std::vector<std::uint8_t> noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // std::size_t{w} widens the value before multiplying, so the byte count cannot wrap in 32 bits.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : rgb) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return rgb;
}

std::shared_ptr<Ort::Value> model_input_tensor() {
  Ort::AllocatorWithDefaultOptions allocator;
  // One image, three channels and a kModelSide square, in NCHW order; the R, G and B planes follow
  // one another, as the one-pixel test reads them.
  const std::int64_t shape[] = {1, 3, kModelSide, kModelSide};
  return std::make_shared<Ort::Value>(Ort::Value::CreateTensor<float>(allocator, shape, 4));
}

class HeadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(test::test_ort_runtime(), nullptr); }
};

struct HeadCase {
  std::uint32_t width, height;
};

// The head and the host pre-process are one computation: every value equal, bit for bit.
TEST_F(HeadTest, WritesTheHostPreprocessBitForBit) {
  const HeadCase cases[] = {{1, 1},       {2, 1},    {1, 2},    {1920, 1080}, {1080, 1920}, {1008, 1008},
                            {1009, 1007}, {997, 13}, {3, 4001}, {4000, 3000}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The seed width * 31 + height gives each size its own noise.
    const auto rgb = noise_frame(c.width, c.height, c.width * 31 + c.height);
    auto target = model_input_tensor();
    auto head = build_preprocess_head({}, c.width, c.height, target);
    ASSERT_TRUE(head) << head.error().message();
    ASSERT_TRUE(run_preprocess_head(*head, c.width, c.height, rgb));
    auto host = preprocess_frame(c.width, c.height, rgb, kModelSide);
    ASSERT_TRUE(host);
    const float* device = target->GetTensorMutableData<float>();
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the same bits are the point
    ASSERT_EQ(std::memcmp(device, host->data(), kModelInputLen * sizeof(float)), 0);
  }
}

TEST_F(HeadTest, OnePixelFillsTheWholeInputAndARerunOverwritesIt) {
  auto target = model_input_tensor();
  float* const address = target->GetTensorMutableData<float>();
  auto head = build_preprocess_head({}, 1, 1, target);
  ASSERT_TRUE(head) << head.error().message();
  const std::uint8_t pixel[] = {128, 0, 255};
  ASSERT_TRUE(run_preprocess_head(*head, 1, 1, pixel));
  // The expected red value is computed the same way as the head computes it: 128 / 127.5 - 1,
  // about 0.0039, while byte 0 gives -1 and byte 255 gives 1. One pixel therefore fills each whole
  // plane with one value.
  const float r = 128.0f / 127.5f + (-1.0f);
  for (std::size_t i = 0; i < kModelSide * kModelSide; ++i) {
    ASSERT_EQ(address[i], r);
    // The green plane starts kModelSide squared floats in, and the blue plane at twice that.
    ASSERT_EQ(address[kModelSide * kModelSide + i], -1.0f);
    ASSERT_EQ(address[2 * kModelSide * kModelSide + i], 1.0f);
  }
  const std::uint8_t other[] = {255, 255, 0};
  ASSERT_TRUE(run_preprocess_head(*head, 1, 1, other));
  EXPECT_EQ(target->GetTensorMutableData<float>(), address);  // written in place
  // The second pixel, 255, 255, 0, turns red to 1 and blue to -1, which shows the first run's
  // values were overwritten.
  EXPECT_EQ(address[0], 1.0f);
  EXPECT_EQ(address[2 * kModelSide * kModelSide], -1.0f);
}

TEST_F(HeadTest, ParameterAndFrameErrors) {
  auto target = model_input_tensor();
  auto zero = build_preprocess_head({}, 0, 1080, target);
  ASSERT_FALSE(zero);
  ASSERT_TRUE(zero.error().is<EngineError::Session>());
  EXPECT_EQ(zero.error().as<EngineError::Session>().path, "<pre-process head>");
  // A zero width fails at build time, and the error names the head as its path.
  EXPECT_EQ(zero.error().as<EngineError::Session>().message, "source frame is 0x1080");

  auto head = build_preprocess_head({}, 4, 2, target);
  ASSERT_TRUE(head) << head.error().message();
  const auto rgb = noise_frame(4, 2, 1);
  // The byte count is the same (24), but the dimensions are swapped, so the refusal comes from the
  // shape and not from the length.
  auto other_size = run_preprocess_head(*head, 2, 4, rgb);
  ASSERT_FALSE(other_size);
  EXPECT_EQ(other_size.error().message(), "unexpected tensor shape: the head was built for 4x2 and this frame is 2x4");

  // Seeding the first four floats with 7 lets the test see afterwards that neither refused frame
  // wrote to the tensor.
  std::fill_n(target->GetTensorMutableData<float>(), 4, 7.0f);
  // A 4x2 RGB frame is 4 * 2 * 3 = 24 bytes; one byte short and one byte long are both refused.
  auto short_frame = run_preprocess_head(*head, 4, 2, std::span(rgb).first(23));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().message(), "unexpected tensor shape: a 4x2 RGB frame is 24 bytes, not 23");
  std::vector<std::uint8_t> long_frame(rgb);
  long_frame.push_back(0);
  EXPECT_FALSE(run_preprocess_head(*head, 4, 2, long_frame));
  EXPECT_EQ(target->GetTensorMutableData<float>()[0], 7.0f);  // nothing ran

  // A failed frame leaves the head usable.
  ASSERT_TRUE(run_preprocess_head(*head, 4, 2, rgb));
  auto host = preprocess_frame(4, 2, rgb, kModelSide);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the same bits are the point
  EXPECT_EQ(std::memcmp(target->GetTensorMutableData<float>(), host->data(), kModelInputLen * 4), 0);
}

// The head's tensors grow with the frame's rows times the model side: a frame they
// would swell beyond the frame budget gets no head (the host resize takes it), an
// 8K frame still does.
TEST_F(HeadTest, AFrameWhoseTensorsExceedTheFrameBudgetGetsNoHead) {
  // An 8K frame of 7680x4320 fits the budget. For the largest dimensions the size reaches
  // UINT64_MAX rather than wrapping.
  EXPECT_LE(preprocess_head_bytes(7680, 4320), kFrameBudget);
  EXPECT_EQ(preprocess_head_bytes(UINT32_MAX, UINT32_MAX), UINT64_MAX);
  const struct {
    std::uint32_t width, height;
    const char* error;
  } cases[] = {
      {1, 20'000'000, "a 1x20000000 frame needs 1153897 MiB of tensors, over the frame budget of 2048 MiB"},
      {16384, 16384, "a 16384x16384 frame needs 4121 MiB of tensors, over the frame budget of 2048 MiB"},
  };
  for (const auto& c : cases) {
    auto head = build_preprocess_head({}, c.width, c.height, model_input_tensor());
    ASSERT_FALSE(head);
    // The expected text is passed through graph_error under the head's name, so it must match the
    // form of a graph failure.
    EXPECT_EQ(head.error().message(), graph_error(kPreprocessHeadName, c.error).message());
  }
}

TEST_F(HeadTest, AWrongTargetFailsTheBuildNamingTheHead) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::int64_t shape[] = {2, 2};
  // A 2x2 uint8 tensor matches neither the shape nor the element type of the model input.
  auto wrong = std::make_shared<Ort::Value>(Ort::Value::CreateTensor<std::uint8_t>(allocator, shape, 2));
  auto head = build_preprocess_head({}, 4, 2, wrong);
  // Either outcome is accepted, but each must be an error: a Session error naming the head at
  // build time, or an Inference error at the first run.
  if (head) {
    // The runtime may accept the binding and refuse at run time instead.
    const auto rgb = noise_frame(4, 2, 2);
    auto ran = run_preprocess_head(*head, 4, 2, rgb);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().is<EngineError::Inference>());
  } else {
    ASSERT_TRUE(head.error().is<EngineError::Session>());
    EXPECT_EQ(head.error().as<EngineError::Session>().path, "<pre-process head>");
  }
}

}  // namespace
}  // namespace tvx
