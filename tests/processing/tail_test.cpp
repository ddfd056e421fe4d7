/*
 * Tests the two graphs that follow the decoder. The tail scores each instance from its logit and
 * the presence logit, keeps those that reach a threshold, and reduces their masks to one cell-wise
 * maximum logit plane. The matte-to-plate graph resamples that plane to the plate size and turns
 * it into bytes. Decoder outputs are made as host tensors by f32_tensor and passed through best_of
 * or fed in directly. The device bytes are checked against the host functions masks_to_matte and
 * resampled_union, and further tests cover axis order, the size budget, zero sizes, the fits check
 * and graphs built one after another.
 */
#include "processing/tail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/stand_in.h"
#include "processing/postprocess.h"

namespace tvx {
namespace {

// Allocates a float tensor of the given shape with the default allocator and copies the values in.
// The caller must pass exactly as many values as the shape's element product, because the copy
// writes values.size() floats without checking.
Ort::Value f32_tensor(const std::vector<float>& values, std::vector<std::int64_t> shape) {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::Value t = Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size());
  std::copy(values.begin(), values.end(), t.GetTensorMutableData<float>());
  return t;
}

// Copies the tensor's elements out in row-major order, using the element count of its shape, so
// the result can be compared with a plain vector.
std::vector<float> values_of(Ort::Value& t) {
  const float* p = t.GetTensorMutableData<float>();
  return {p, p + t.GetTensorTypeAndShapeInfo().GetElementCount()};
}

// Smooth random logit planes in [-8, 8].
std::vector<float> logit_planes(std::size_t planes, std::size_t h, std::size_t w, std::uint32_t seed) {
  // Index (p * h + y) * w + i lays the planes out like a {planes, h, w} tensor, which is how a
  // mask tensor is read.
  std::vector<float> v(planes * h * w);
  std::uint32_t x = seed;
  for (std::size_t p = 0; p < planes; ++p)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t i = 0; i < w; ++i) {
        // Advances a 32-bit congruential state. Unsigned overflow wraps modulo 2^32, so a given
        // seed always yields the same planes.
        x = x * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value in [0, 1), shifted to [-0.5, 0.5) as a
        // small jitter on the sine.
        const float noise = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        // The sine changes slowly along rows and columns, and its phase moves by three rows per
        // plane, so neighbouring planes differ while each stays smooth.
        v[(p * h + y) * w + i] =
            8.0f * std::sin(0.37f * static_cast<float>(y + 3 * p) + 0.23f * static_cast<float>(i)) + noise;
      }
  return v;
}

class TailTest : public ::testing::Test {
 protected:
  // Every test here makes Ort tensors or sessions, which need the loaded runtime; the fatal
  // assertion stops the test before any of them is built.
  void SetUp() override { ASSERT_NE(test::test_ort_runtime(), nullptr); }

  // Runs the tail on host tensors, as the bound path does on the decoder's outputs.
  std::vector<float> best_of(PostprocessTail& tail, const std::vector<float>& masks, std::int64_t n, std::int64_t h,
                             std::int64_t w, const std::vector<float>& logits, float presence) {
    // The outputs are given in logits, masks, presence order, while the chain test passes another
    // order. The tail therefore finds each output by its matching entry in names.
    std::vector<Ort::Value> outputs;
    outputs.push_back(f32_tensor(logits, {1, n}));
    outputs.push_back(f32_tensor(masks, {1, n, h, w}));
    outputs.push_back(f32_tensor({presence}, {1, 1}));
    const std::vector<std::string> names = {"pred_logits", "pred_masks", "presence_logits"};
    auto best = run_postprocess_tail(tail, outputs, names);
    // On failure the error is reported and an empty vector is returned, so the caller's comparison
    // fails instead of dereferencing an empty result.
    EXPECT_TRUE(best) << best.error().message();
    if (!best) return {};
    // The n instances are reduced to one plane, so the result has a batch and channel of one and
    // keeps the grid's h and w.
    EXPECT_EQ(best->GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1, 1, h, w}));
    return values_of(*best);
  }
};

TEST_F(TailTest, KeepsByScoreAndReducesToTheLargestKeptLogit) {
  auto tail = build_postprocess_tail({}, device_memory(cpu_device_profile()), 0.5f);
  ASSERT_TRUE(tail) << tail.error().message();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three instances on a 1 x 3 grid.
  const std::vector<float> masks = {1, 5, -2, /**/ 3, 2, -7, /**/ 9, 9, 9};
  struct Case {
    const char* what;
    std::vector<float> logits;
    float presence;
    std::vector<float> best;
  };
  // With nothing kept, every cell holds kAbsentLogit. In the NaN case, instance 0 drops out and
  // instance 2's -9 falls short, leaving instance 1 alone. With instances 0 and 1 kept, the cells
  // are max(1,3), max(5,2) and max(-2,-7), which gives 3, 5, -2.
  const Case cases[] = {
      {"nothing kept", {-9, -9, -9}, 0.0f, {kAbsentLogit, kAbsentLogit, kAbsentLogit}},
      // presence +inf scores 1, a logit of 0 scores exactly 0.5: equal to the threshold, kept.
      {"equal to the threshold", {0, -9, -9}, inf, {1, 5, -2}},
      {"NaN score dropped", {nan, 9, -9}, inf, {3, 2, -7}},
      {"two kept: cell maximum", {9, 9, -9}, inf, {3, 5, -2}},
      {"all kept", {9, 9, 9}, inf, {9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(best_of(*tail, masks, 3, 1, 3, c.logits, c.presence), c.best);
  }

  // A threshold of 0 keeps even instances whose logit and presence are -30, but the NaN instance
  // is still dropped, so the result is the maximum of instances 0 and 1.
  auto zero = build_postprocess_tail({}, device_memory(cpu_device_profile()), 0.0f);
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(best_of(*zero, masks, 3, 1, 3, {-30, -30, nan}, -30.0f), (std::vector<float>{3, 5, -2}));
}

TEST_F(TailTest, AMissingDecoderOutputIsAnInferenceError) {
  auto tail = build_postprocess_tail({}, device_memory(cpu_device_profile()), 0.5f);
  ASSERT_TRUE(tail);
  std::vector<Ort::Value> outputs;
  outputs.push_back(f32_tensor({1}, {1, 1}));
  // Only pred_logits is passed. The tail needs the other named outputs too and reports their
  // absence as an Inference error.
  auto best = run_postprocess_tail(*tail, outputs, {"pred_logits"});
  ASSERT_FALSE(best);
  EXPECT_TRUE(best.error().is<EngineError::Inference>());
}

// Where device and host bytes differ, the logit must sit on a quantisation step:
// the two paths round the resampling sums in another order and use other sigmoids.
void expect_same_bytes_but_at_steps(const std::vector<std::uint8_t>& device, const std::vector<std::uint8_t>& host,
                                    const std::vector<float>& logits, float gain) {
  ASSERT_EQ(device.size(), host.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < device.size(); ++i) {
    if (device[i] == host[i]) continue;
    ++differing;
    // Rounding at a single step can move a byte by at most one, so a larger gap fails at once and
    // names the pixel.
    ASSERT_LE(std::abs(int(device[i]) - int(host[i])), 1) << "pixel " << i;
    // The table holds steps for logits after the gain, so the host logit is scaled before the
    // lookup.
    const float m = logits[i] * gain;
    // Bytes that differ by one straddle the step between them, and the larger byte b begins at
    // LOGIT_THRESHOLDS[b - 1]. Here b is at least 1, because two differing bytes cannot both be 0.
    const std::uint8_t b = std::max(device[i], host[i]);
    const float step = LOGIT_THRESHOLDS[b - 1];
    // The tolerance is 1e-4 absolute for steps within magnitude 1 and relative beyond that.
    ASSERT_NEAR(m, step, 1e-4f * std::max(1.0f, std::fabs(step))) << "pixel " << i << " is not at a step";
  }
  // At most one percent of pixels may differ. For a 64x48 plate, 3072 / 100 + 1 is 31, so up to 30
  // differing bytes pass.
  EXPECT_LT(differing, device.size() / 100 + 1);
}

// One device-against-host comparison: the mask grid's rows and columns, the plate's width and
// height, the resampling filter, and the gain applied to logits before they become bytes.
struct ChainCase {
  std::size_t grid_h, grid_w;
  std::uint32_t width, height;
  EdgeFilter edge;
  float gain;
};

// One kept instance per concept: the device chain and the host post-process agree
// but for one step at table boundaries, and concepts unite by the byte maximum.
TEST_F(TailTest, ChainMatchesTheHostPostprocess) {
  auto tail = build_postprocess_tail({}, device_memory(cpu_device_profile()), 0.5f);
  ASSERT_TRUE(tail);
  // The cases scale each axis up and down, and include a 1x1 grid, a 5x5 grid to a plate of the
  // same size, and plates with one very long axis.
  const ChainCase cases[] = {
      {36, 36, 64, 48, EdgeFilter::Bicubic, 4.0f},     {36, 36, 64, 48, EdgeFilter::Bilinear, 4.0f},
      {9, 7, 200, 113, EdgeFilter::Bicubic, 1.0f},     {5, 5, 5, 5, EdgeFilter::Bilinear, 2.5f},
      {12, 20, 7, 3, EdgeFilter::Bicubic, 4.0f},       {1, 1, 9, 4, EdgeFilter::Bicubic, 4.0f},
      {36, 36, 1920, 1080, EdgeFilter::Bicubic, 4.0f}, {36, 36, 1, 3000, EdgeFilter::Bicubic, 4.0f},
      {20, 12, 3, 700, EdgeFilter::Bilinear, 2.5f}};
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.grid_w) + "x" + std::to_string(c.grid_h) + " to " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const PostProcessSettings settings{.alpha_gain = c.gain, .edge = c.edge};
    auto plate = build_matte_to_plate({}, c.grid_h, c.grid_w, c.width, c.height, settings);
    ASSERT_TRUE(plate) << plate.error().message();
    // Four planes are drawn per case, two for each concept. The seed mixes the plate width and the
    // grid height, so the cases see different masks.
    const auto masks = logit_planes(4, c.grid_h, c.grid_w, static_cast<std::uint32_t>(c.width * 7 + c.grid_h));
    const auto h = static_cast<std::int64_t>(c.grid_h), w = static_cast<std::int64_t>(c.grid_w);
    const std::size_t plane = c.grid_h * c.grid_w;

    // Concept 0 keeps its instance 1; concept 1 keeps its instance 0.
    const std::vector<std::vector<float>> concept_logits = {{-9, 9}, {9, -9}};
    std::vector<std::uint8_t> united;
    for (std::size_t k = 0; k < 2; ++k) {
      // Concept k gets planes 2k and 2k+1 as its two instances, so concept 0 keeps plane 1 and
      // concept 1 keeps plane 2 of the full set.
      const std::vector<float> concept_masks(masks.begin() + 2 * k * plane, masks.begin() + (2 * k + 2) * plane);
      std::vector<Ort::Value> outputs;
      outputs.push_back(f32_tensor(concept_masks, {1, 2, h, w}));
      outputs.push_back(f32_tensor(concept_logits[k], {1, 2}));
      // With presence +inf, each score rests on the instance's own logit alone, so 9 is kept and
      // -9 dropped at the 0.5 threshold.
      outputs.push_back(f32_tensor({inf}, {1, 1}));
      auto best = run_postprocess_tail(*tail, outputs, {"pred_masks", "pred_logits", "presence_logits"});
      ASSERT_TRUE(best) << best.error().message();
      // The device chain feeds the tail's best plane straight into the plate graph, which must
      // return one byte per plate pixel.
      auto bytes = run_matte_to_plate(*plate, *best);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_EQ(bytes->size(), std::size_t{c.width} * c.height);
      // The host is told which plane was kept by its index in the full four-plane set.
      const SelectedInstance kept[] = {{k == 0 ? 1u : 2u, 1.0f}};
      auto host = masks_to_matte(masks, c.grid_h, c.grid_w, kept, c.width, c.height, settings);
      // The host's logits at plate size are what the step check scales by the gain to locate any
      // differing byte.
      auto logits = resampled_union(masks, c.grid_h, c.grid_w, kept, c.width, c.height, c.edge);
      ASSERT_TRUE(host && logits);
      expect_same_bytes_but_at_steps(*bytes, *host, *logits, c.gain);
      if (k == 0) {
        united = *bytes;
      } else {
        // Concepts unite by the per-pixel byte maximum of their plates. The host, given both
        // planes at once, must match that union within the same step tolerance.
        for (std::size_t i = 0; i < united.size(); ++i) united[i] = std::max(united[i], (*bytes)[i]);
      }
    }
    const SelectedInstance both[] = {{1, 1.0f}, {2, 1.0f}};
    auto host = masks_to_matte(masks, c.grid_h, c.grid_w, both, c.width, c.height, settings);
    auto logits = resampled_union(masks, c.grid_h, c.grid_w, both, c.width, c.height, c.edge);
    expect_same_bytes_but_at_steps(united, *host, *logits, c.gain);
  }
}

// The axis resampled first is the one whose intermediate holds fewer values: a plate
// one pixel wide and millions of rows tall never holds a grid row per plate row.
TEST(MatteRowsFirst, TakesTheAxisWithTheSmallerIntermediate) {
  const struct {
    std::size_t grid_h, grid_w;
    std::uint32_t width, height;
    bool rows_first;
  } cases[] = {
      {288, 288, 3840, 2160, true},
      {288, 288, 7680, 4320, true},
      {288, 288, 1080, 1920, false},
      {288, 288, 1, 20'000'000, false},
      {288, 288, 20'000'000, 1, true},
      {36, 36, 5, 5, true},
      {std::size_t{1} << 40, std::size_t{1} << 40, 1u << 31, 1u << 31, true},
  };
  // For 3840x2160, rows first holds 2160 x 288 values against 288 x 3840 for columns first, so
  // rows go first; for 1080x1920 the choice flips. A tie, such as 36x36 to 5x5 with 180 values
  // either way, goes rows first. That includes the last case, whose products of 2^71 are equal but
  // beyond 64 bits.
  for (const auto& c : cases)
    EXPECT_EQ(matte_rows_first(c.grid_h, c.grid_w, c.width, c.height), c.rows_first)
        << c.grid_w << "x" << c.grid_h << " to " << c.width << "x" << c.height;
}

// The graph's tap tables grow with the plate's rows and columns: a plate one pixel
// wide and 20 million rows tall would take gigabytes of them and is refused before
// anything is built, with the size it needs; an 8K plate is not.
TEST(MatteToPlateBytes, APlateBeyondTheFrameBudgetIsRefused) {
  // An 8K bicubic plate from a 288x288 grid fits the budget. A size that cannot be held saturates
  // at UINT64_MAX instead of wrapping to a small value.
  EXPECT_LE(matte_to_plate_bytes(288, 288, 7680, 4320, EdgeFilter::Bicubic), kFrameBudget);
  EXPECT_EQ(matte_to_plate_bytes(SIZE_MAX, SIZE_MAX, UINT32_MAX, UINT32_MAX, EdgeFilter::Bicubic), UINT64_MAX);
  const struct {
    std::uint32_t width, height;
    EdgeFilter edge;
    const char* error;
  } cases[] = {
      {1, 20'000'000, EdgeFilter::Bicubic, "a 1x20000000 plate needs 2079 MiB, over the frame budget of 2048 MiB"},
      {20'000, 20'000, EdgeFilter::Bilinear, "a 20000x20000 plate needs 5026 MiB, over the frame budget of 2048 MiB"},
  };
  // Each refusal comes before any graph is built, with the message graph_error gives for the
  // matte-to-plate name and the needed size in MiB.
  for (const auto& c : cases) {
    auto plate = build_matte_to_plate({}, 288, 288, c.width, c.height, {.alpha_gain = 4.0f, .edge = c.edge});
    ASSERT_FALSE(plate);
    EXPECT_EQ(plate.error().message(), graph_error(kMatteToPlateName, c.error).message());
  }
}

TEST_F(TailTest, NothingKeptGivesTheDeviceBytesOfEachGain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> absent(6, kAbsentLogit);
  // The host gives 0 for all of these; the device multiplies -1e30 by the gain first.
  const std::pair<float, std::uint8_t> cases[] = {{4.0f, 0}, {1.0f, 0}, {0.0f, 128}, {-0.5f, 255}};
  for (const auto& [gain, byte] : cases) {
    SCOPED_TRACE(gain);
    auto plate = build_matte_to_plate({}, 2, 3, 4, 5, {.alpha_gain = gain, .edge = EdgeFilter::Bicubic});
    ASSERT_TRUE(plate) << plate.error().message();
    auto bytes = run_matte_to_plate(*plate, f32_tensor(absent, {1, 1, 2, 3}));
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, std::vector<std::uint8_t>(20, byte));
  }
  // A NaN gain must only build and return one byte for each of the 4x5 = 20 pixels; the byte
  // values are not checked.
  auto plate = build_matte_to_plate({}, 2, 3, 4, 5, {.alpha_gain = nan, .edge = EdgeFilter::Bilinear});
  ASSERT_TRUE(plate) << plate.error().message();
  auto bytes = run_matte_to_plate(*plate, f32_tensor(absent, {1, 1, 2, 3}));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), 20u);
}

// The bytes go out as a plate of the size the graph was built for; a graph that
// returns another count is refused, never handed on.
TEST_F(TailTest, PlateChecksTheMatteSizeAgainstItsPlate) {
  // A 2x3 grid of logits feeds a 4x5 plate, so the graph returns 20 bytes.
  const std::vector<float> logits(6, 1.0f);
  auto plate = build_matte_to_plate({}, 2, 3, 4, 5, {.alpha_gain = 4.0f, .edge = EdgeFilter::Bilinear});
  ASSERT_TRUE(plate) << plate.error().message();
  auto bytes = run_matte_to_plate(*plate, f32_tensor(logits, {1, 1, 2, 3}));
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->size(), 20u);

  plate->plate_width = 5;  // the record now disagrees with the graph's 4x5 output
  // With the record now saying 5x5, the expected count is 25. The graph's 20 bytes disagree, and
  // the run fails with a message naming both.
  auto refused = run_matte_to_plate(*plate, f32_tensor(logits, {1, 1, 2, 3}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "inference failed: the matte-to-plate graph returned 20 bytes for a 5x5 plate");
}

TEST_F(TailTest, PlateRefusesZeroSizesBeforeBuilding) {
  // Messages give the grid as width x height, so grid_h 0 with grid_w 288 reads as 288x0. Each
  // zero is refused as a Session error with the path <matte to plate>.
  const std::tuple<std::size_t, std::size_t, std::uint32_t, std::uint32_t, const char*> cases[] = {
      {288, 288, 0, 1080, "288x288 mask to a 0x1080 plate"},
      {0, 288, 1920, 1080, "288x0 mask to a 1920x1080 plate"},
      {288, 0, 1920, 1080, "0x288 mask to a 1920x1080 plate"},
      {36, 36, 1920, 0, "36x36 mask to a 1920x0 plate"},
  };
  for (const auto& [gh, gw, pw, ph, message] : cases) {
    auto plate = build_matte_to_plate({}, gh, gw, pw, ph, {.alpha_gain = 4.0f, .edge = EdgeFilter::Bicubic});
    ASSERT_FALSE(plate);
    ASSERT_TRUE(plate.error().is<EngineError::Session>());
    EXPECT_EQ(plate.error().as<EngineError::Session>().path, "<matte to plate>");
    EXPECT_EQ(plate.error().as<EngineError::Session>().message, message);
  }
}

// The threshold is applied by the tail, not baked into the plate graph: it never
// makes the plate rebuild.
TEST_F(TailTest, PlateFitsComparesEveryParameterAndTheGainBitwise) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PostProcessSettings built{.threshold = 0.5f, .alpha_gain = 4.0f, .edge = EdgeFilter::Bicubic};
  MatteToPlate plate;
  plate.post_process = built;
  plate.grid_h = 36, plate.grid_w = 40, plate.plate_width = 1920, plate.plate_height = 1080;
  // The grid and plate sizes are compared in order, so swapping the grid's rows and columns, or
  // the plate's width and height, no longer fits.
  EXPECT_TRUE(plate.fits(36, 40, 1920, 1080, built));
  EXPECT_FALSE(plate.fits(40, 36, 1920, 1080, built));
  EXPECT_FALSE(plate.fits(36, 40, 1080, 1920, built));
  // 4.0000005f rounds to the float just above 4.0f, so the bitwise comparison of the gain rejects
  // it.
  EXPECT_FALSE(plate.fits(36, 40, 1920, 1080, {.threshold = 0.5f, .alpha_gain = 4.0000005f, .edge = built.edge}));
  EXPECT_FALSE(plate.fits(36, 40, 1920, 1080, {.threshold = 0.5f, .alpha_gain = 4.0f, .edge = EdgeFilter::Bilinear}));
  // A different threshold still fits, because the tail applies the threshold and the plate graph
  // does not depend on it.
  EXPECT_TRUE(plate.fits(36, 40, 1920, 1080, {.threshold = 0.9f, .alpha_gain = 4.0f, .edge = built.edge}));
  plate.post_process.alpha_gain = nan;
  // Compared bitwise, a NaN gain matches the same NaN, which a float == comparison would reject.
  EXPECT_TRUE(plate.fits(36, 40, 1920, 1080, {.threshold = 0.5f, .alpha_gain = nan, .edge = built.edge}));
}

// Appending CUDA fails on a machine without its libraries; the graph then runs on
// the CPU provider, and two graphs built one after the other stay independent.
TEST_F(TailTest, GraphsBuildWithTheCudaProviderListAndStayIndependent) {
  // Both graphs are built from the CUDA profile's provider list, while the tail's memory comes
  // from the CPU profile.
  const auto providers = cuda_device_profile().graph_providers;
  auto tail = build_postprocess_tail(providers, device_memory(cpu_device_profile()), 0.5f);
  ASSERT_TRUE(tail) << tail.error().message();
  std::optional<MatteToPlate> plate;
  {
    // The plate is built in an inner scope and moved into an optional, so it can be destroyed
    // before the tail runs again.
    auto built = build_matte_to_plate(providers, 1, 2, 2, 1, {.alpha_gain = 1.0f, .edge = EdgeFilter::Bilinear});
    ASSERT_TRUE(built) << built.error().message();
    plate.emplace(std::move(*built));
  }
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Ort::Value> outputs;
  // A 1x2 mask of logits 0 and 100 is kept by logit 9 and presence +inf. The plate keeps the 2x1
  // size at gain 1, so 0 becomes byte 128 and 100 becomes 255.
  outputs.push_back(f32_tensor({0.0f, 100.0f}, {1, 1, 1, 2}));
  outputs.push_back(f32_tensor({9}, {1, 1}));
  outputs.push_back(f32_tensor({inf}, {1, 1}));
  const std::vector<std::string> names = {"pred_masks", "pred_logits", "presence_logits"};
  auto best = run_postprocess_tail(*tail, outputs, names);
  ASSERT_TRUE(best);
  auto bytes = run_matte_to_plate(*plate, *best);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{128, 255}));
  // The tail must still run after the plate graph has been destroyed.
  plate.reset();
  EXPECT_TRUE(run_postprocess_tail(*tail, outputs, names));
}

}  // namespace
}  // namespace tvx
