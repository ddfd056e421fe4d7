#include "processing/postprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "processing/plate_rows.h"
#include "processing/resample.h"

namespace tvx {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::size_t count_at_or_below(float m) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < LOGIT_THRESHOLDS.size(); ++i) n += LOGIT_THRESHOLDS[i] <= m ? 1 : 0;
  return n;
}

// Pixel by pixel, instance by instance, k x k taps, then a linear count of the table:
// the plain form of the post-process that the fast one must match bit for bit.
std::vector<float> reference_union(const std::vector<float>& masks, std::size_t gh, std::size_t gw,
                                   const std::vector<SelectedInstance>& sel, std::uint32_t width, std::uint32_t height,
                                   EdgeFilter edge) {
  std::vector<float> out(std::size_t{width} * height, -kInf);
  if (sel.empty()) return out;
  const Taps rows = edge == EdgeFilter::Bicubic ? Taps::bicubic(gh, height) : Taps::bilinear(gh, height);
  const Taps cols = edge == EdgeFilter::Bicubic ? Taps::bicubic(gw, width) : Taps::bilinear(gw, width);
  const std::size_t k = rows.tap_count();
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      float m = -kInf;
      for (const auto& inst : sel) {
        const std::size_t base = inst.plane * gh * gw;
        float v = 0.0f;
        for (std::size_t r = 0; r < k; ++r) {
          float t = 0.0f;
          for (std::size_t c = 0; c < k; ++c) {
            t = t + masks.at(base + rows.indices[r][y] * gw + cols.indices[c][x]) * cols.weights[c][x];
          }
          v = v + t * rows.weights[r][y];
        }
        if (v > m) m = v;
      }
      out[y * width + x] = m;
    }
  }
  return out;
}

std::vector<float> noise_logits(std::size_t n, unsigned seed, float spread = 12.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-spread, spread);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

TEST(LogitByte, FixedPoints) {
  const struct {
    float x;
    std::uint8_t byte;
  } cases[] = {{0.0f, 128}, {kInf, 255}, {-kInf, 0},  {kNaN, 0},  {40.0f, 255},
               {-40.0f, 0}, {-6.0f, 1},  {6.0f, 254}, {-7.0f, 0}, {7.0f, 255}};
  for (const auto& c : cases) EXPECT_EQ(logit_byte(c.x), c.byte) << c.x;
}

// The table separates the 256 bytes: each entry is the first f32 whose byte exceeds
// its index, and counting entries at or below a logit gives that logit's byte.
TEST(LogitThresholds, EachEntryIsTheFirstLogitOfTheNextByte) {
  ASSERT_EQ(LOGIT_THRESHOLDS.size(), 255u);
  EXPECT_NEAR(LOGIT_THRESHOLDS[0], -6.2324f, 1e-4f);
  EXPECT_NEAR(LOGIT_THRESHOLDS[254], 6.2324f, 1e-4f);
  EXPECT_LT(LOGIT_THRESHOLDS[127], 0.0f);
  EXPECT_GT(LOGIT_THRESHOLDS[127], -1e-5f);
  for (std::size_t i = 0; i < 255; ++i) {
    SCOPED_TRACE(i);
    const float t = LOGIT_THRESHOLDS[i];
    const float before = std::nextafter(t, -kInf);
    if (i > 0) {
      ASSERT_LT(LOGIT_THRESHOLDS[i - 1], t);
    }
    ASSERT_GT(logit_byte(t), i);
    ASSERT_LE(logit_byte(before), i);
    for (float m : {t, before, std::nextafter(t, kInf)}) {
      ASSERT_EQ(count_at_or_below(m), logit_byte(m));
      ASSERT_EQ(quantise_logit(m), logit_byte(m));
    }
  }
  EXPECT_EQ(build_logit_thresholds(), LOGIT_THRESHOLDS.table());
}

TEST(LogitThresholds, SearchCountsTheEntries) {
  for (float m : {0.0f, -0.0f, kInf, -kInf, kNaN, -40.0f, 40.0f, 1e-30f, -1e-30f})
    EXPECT_EQ(quantise_logit(m), count_at_or_below(m)) << m;
  EXPECT_EQ(quantise_logit(0.0f), 128);
  EXPECT_EQ(quantise_logit(kInf), 255);
  EXPECT_EQ(quantise_logit(-kInf), 0);
  EXPECT_EQ(quantise_logit(kNaN), 0);
  for (float m : noise_logits(20000, 3, 8.0f)) ASSERT_EQ(quantise_logit(m), logit_byte(m)) << m;
}

TEST(SelectInstances, ThresholdEqualityKeepsAndNaNKeepsNothing) {
  const std::vector<float> logits = {2.0f, -1.0f, kNaN, 0.5f};
  const auto all = select_instances(logits, 1.5f, 0.0f);
  ASSERT_EQ(all.size(), 3u);  // the NaN logit has a NaN score
  EXPECT_EQ(all[0].first, 0u);
  EXPECT_EQ(all[1].first, 1u);
  EXPECT_EQ(all[2].first, 3u);
  const float score = all[2].second;
  const auto at = select_instances(logits, 1.5f, score);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.back().first, 3u);
  EXPECT_EQ(at.back().second, score);
  const auto above = select_instances(logits, 1.5f, std::nextafter(score, kInf));
  for (const auto& [i, s] : above) EXPECT_NE(i, 3u);
  EXPECT_TRUE(select_instances(logits, 1.5f, kNaN).empty());
  EXPECT_TRUE(select_instances(logits, kNaN, 0.0f).empty());
}

TEST(KeptInstances, InstancesSplitEvenlyOverConcepts) {
  FrameOutput out;
  // n = 7 / 2 = 3; the last logit belongs to no concept and is never kept.
  out.instance_logits = {5, -5, 5, -5, 5, 5, 9};
  out.presence_logits = {9, 9};
  const auto kept = kept_instances(out, 0.5f);
  std::vector<std::size_t> planes;
  for (const auto& k : kept) planes.push_back(k.plane);
  EXPECT_EQ(planes, (std::vector<std::size_t>{0, 2, 4, 5}));

  out.presence_logits = {9, -9};  // concept 1 absent
  planes.clear();
  for (const auto& k : kept_instances(out, 0.5f)) planes.push_back(k.plane);
  EXPECT_EQ(planes, (std::vector<std::size_t>{0, 2}));

  out.presence_logits.clear();
  EXPECT_TRUE(kept_instances(out, 0.0f).empty());
}

// Every way of running the resample: one thread or the plate's rows split over 2 to 8
// threads, with four lanes or the widest the processor has.
struct RunCase {
  std::unique_ptr<WorkerPool> pool;
  ResampleRun run;
  std::string name;
};

std::vector<RunCase> all_runs() {
  std::vector<RunCase> runs;
  for (LaneWidth lanes : {LaneWidth::Widest, LaneWidth::Four}) {
    const std::string lane_name = lanes == LaneWidth::Four ? "four lanes" : "widest lanes";
    runs.push_back({nullptr, ResampleRun{nullptr, lanes}, "no pool, " + lane_name});
    for (std::size_t threads = 1; threads <= 8; ++threads) {
      auto pool = std::make_unique<WorkerPool>(threads, "test-post");
      const ResampleRun run{pool.get(), lanes};
      runs.push_back({std::move(pool), run, std::to_string(threads) + " threads, " + lane_name});
    }
  }
  return runs;
}

// The row-reusing resample gives the same floats as the plain form, for both filters,
// shrinking and enlarging, with no, one or several instances in any plane order and
// NaN logits, on every split of the plate's rows (heights that do not divide evenly,
// fewer rows than threads, a single row) and both lane widths (rows narrower than a
// vector, and widths just past one).
TEST(ResampledUnion, SameBitsAsPlainForm) {
  const struct {
    std::size_t gh, gw;
    std::uint32_t width, height;
  } cases[] = {{1, 1, 3, 2},   {2, 2, 4, 4},       {4, 3, 2, 5},      {5, 5, 5, 5},  {8, 6, 37, 29},
               {30, 20, 7, 9}, {72, 72, 480, 270}, {5, 5, 11, 1},     {4, 3, 13, 3}, {3, 7, 9, 7},
               {6, 4, 8, 17},  {40, 36, 17, 11},   {72, 72, 481, 271}};
  const std::vector<std::vector<std::size_t>> plane_sets = {{}, {0}, {2, 0}, {0, 1, 2}};
  const std::vector<RunCase> runs = all_runs();
  const std::vector<float> gains = {4.0f, -2.0f};
  unsigned seed = 11;
  for (const auto& c : cases) {
    auto masks = noise_logits(3 * c.gh * c.gw, seed++);
    masks[c.gh * c.gw / 2] = kNaN;
    masks[2 * c.gh * c.gw + c.gw / 2] = kNaN;  // also in the last plane's first row
    for (EdgeFilter edge : {EdgeFilter::Bilinear, EdgeFilter::Bicubic}) {
      for (const auto& planes : plane_sets) {
        SCOPED_TRACE(testing::Message() << c.gw << "x" << c.gh << " -> " << c.width << "x" << c.height << " "
                                        << name_of(edge) << " planes " << planes.size());
        std::vector<SelectedInstance> sel;
        for (std::size_t p : planes) sel.push_back({p, 0.9f});
        const auto want = reference_union(masks, c.gh, c.gw, sel, c.width, c.height, edge);
        // Nothing selected is transparent whatever the gain.
        std::vector<std::vector<std::uint8_t>> want_bytes;
        for (float gain : gains) {
          std::vector<std::uint8_t> bytes(want.size(), 0);
          if (!sel.empty()) {
            for (std::size_t p = 0; p < want.size(); ++p)
              bytes[p] = static_cast<std::uint8_t>(count_at_or_below(want[p] * gain));
          }
          want_bytes.push_back(std::move(bytes));
        }
        for (const RunCase& r : runs) {
          SCOPED_TRACE(r.name);
          const auto got = resampled_union(masks, c.gh, c.gw, sel, c.width, c.height, edge, r.run);
          ASSERT_TRUE(got.has_value()) << got.error().message();
          ASSERT_EQ(got->size(), want.size());
          ASSERT_EQ(std::memcmp(got->data(), want.data(), want.size() * sizeof(float)), 0);
          for (std::size_t g = 0; g < gains.size(); ++g) {
            const auto bytes = masks_to_matte(masks, c.gh, c.gw, sel, c.width, c.height,
                                              {.alpha_gain = gains[g], .edge = edge}, r.run);
            ASSERT_TRUE(bytes.has_value());
            ASSERT_EQ(*bytes, want_bytes[g]) << "gain " << gains[g];
          }
        }
      }
    }
  }
}

// Wide plates whose blocks lie wholly below or above the table get their bytes without
// being resampled; that must never change a byte. Planes far from the table on either
// side, within a few parts in a million of its ends, with NaN, infinite or huge
// logits inside otherwise settled regions, alone and as a second instance.
TEST(MasksToMatte, SettledBlocksMatchThePlainForm) {
  constexpr std::size_t gh = 16, gw = 20;
  constexpr std::uint32_t width = 300, height = 170;  // blocks of 64 columns and a partial one
  constexpr float gain = 4.0f;
  auto plane = [](auto value) {
    std::vector<float> p(gh * gw);
    for (std::size_t y = 0; y < gh; ++y)
      for (std::size_t x = 0; x < gw; ++x) p[y * gw + x] = value(y, x);
    return p;
  };
  const float low = LOGIT_THRESHOLDS[0] / gain;
  const float high = LOGIT_THRESHOLDS[254] / gain;
  const float offsets[] = {-1e-4f, -1e-5f, -2e-6f, -1e-6f, -1e-7f, 0.0f, 1e-7f, 1e-6f, 2e-6f, 1e-5f, 1e-4f};
  auto near = [&](float edge) {
    return plane(
        [&, edge](std::size_t y, std::size_t x) { return edge + edge * offsets[(y + x / 5) % std::size(offsets)]; });
  };
  const auto halves = plane([](std::size_t, std::size_t x) { return x < gw / 2 ? -12.0f : 12.0f; });
  auto halves_nan = halves;
  halves_nan[5 * gw + 15] = kNaN;
  auto outside_odd = plane([](std::size_t, std::size_t) { return -12.0f; });
  outside_odd[3 * gw + 4] = kInf;
  outside_odd[9 * gw + 12] = -kInf;
  for (std::size_t y = 10; y < 13; ++y)
    for (std::size_t x = 2; x < 5; ++x) outside_odd[y * gw + x] = 1e31f;
  auto inside_nan = plane([](std::size_t, std::size_t) { return 12.0f; });
  inside_nan[8 * gw + 3] = kNaN;

  const struct {
    const char* name;
    std::vector<std::vector<float>> planes;
  } cases[] = {
      {"halves, NaN inside", {halves_nan}},
      {"halves, then inside with NaN", {halves, inside_nan}},
      {"inside with NaN, then halves with NaN", {inside_nan, halves_nan}},
      {"near T[0]", {near(low)}},
      {"near T[254]", {near(high)}},
      {"near both", {near(low), near(high)}},
      {"outside with infinities and huge logits", {outside_odd}},
  };
  const std::vector<RunCase> runs = all_runs();
  for (const auto& c : cases) {
    std::vector<float> masks;
    std::vector<SelectedInstance> sel;
    for (const auto& p : c.planes) {
      sel.push_back({sel.size(), 1.0f});
      masks.insert(masks.end(), p.begin(), p.end());
    }
    for (EdgeFilter edge : {EdgeFilter::Bilinear, EdgeFilter::Bicubic}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << name_of(edge));
      const auto want = reference_union(masks, gh, gw, sel, width, height, edge);
      std::vector<std::uint8_t> want_bytes(want.size());
      for (std::size_t p = 0; p < want.size(); ++p)
        want_bytes[p] = static_cast<std::uint8_t>(count_at_or_below(want[p] * gain));
      for (const RunCase& r : runs) {
        SCOPED_TRACE(r.name);
        const auto bytes = masks_to_matte(masks, gh, gw, sel, width, height, {.alpha_gain = gain, .edge = edge}, r.run);
        ASSERT_TRUE(bytes.has_value());
        ASSERT_EQ(*bytes, want_bytes);
      }
    }
  }
}

TEST(MasksToMatte, GridAtPlateSizeIsTheByteRule) {
  const auto masks = noise_logits(6 * 5, 5, 3.0f);
  const std::vector<SelectedInstance> sel = {{0, 1.0f}};
  const auto bytes = masks_to_matte(masks, 5, 6, sel, 6, 5, {.alpha_gain = 4.0f, .edge = EdgeFilter::Bilinear});
  ASSERT_TRUE(bytes.has_value());
  for (std::size_t p = 0; p < masks.size(); ++p) EXPECT_EQ((*bytes)[p], logit_byte(4.0f * masks[p])) << p;
}

// One grid row at plate size and gain 1 hands every logit to the quantiser unchanged
// (the second tap weighs 0): each threshold, its neighbours and a dense sweep of the
// table's range all get the exact count.
TEST(MasksToMatte, QuantisesEveryLogitToItsCount) {
  std::vector<float> logits;
  for (std::size_t i = 0; i < 255; ++i) {
    const float t = LOGIT_THRESHOLDS[i];
    logits.insert(logits.end(), {std::nextafter(std::nextafter(t, -kInf), -kInf), std::nextafter(t, -kInf), t,
                                 std::nextafter(t, kInf)});
  }
  for (float x = -6.5f; x < 6.5f; x += 0.0003f) logits.push_back(x);
  logits.insert(logits.end(), {0.0f, -0.0f, 1e-30f, -1e-30f, 40.0f, -40.0f});
  const std::vector<SelectedInstance> sel = {{0, 1.0f}};
  const auto n = static_cast<std::uint32_t>(logits.size());
  const auto bytes = masks_to_matte(logits, 1, n, sel, n, 1, {.alpha_gain = 1.0f, .edge = EdgeFilter::Bilinear});
  ASSERT_TRUE(bytes.has_value());
  for (std::size_t p = 0; p + 1 < logits.size(); ++p) ASSERT_EQ((*bytes)[p], count_at_or_below(logits[p])) << logits[p];
}

TEST(MasksToMatte, GainCases) {
  // One grid row at plate size: pixel x reads x and x + 1 (weight 0), so the NaN at
  // x = 4 also reaches x = 3 (NaN * 0 is NaN).
  const std::vector<float> plane = {-3.0f, 0.0f, 2.0f, 5.0f, kNaN};
  const std::vector<SelectedInstance> sel = {{0, 1.0f}};
  auto run = [&](float gain) {
    return *masks_to_matte(plane, 1, 5, sel, 5, 1, {.alpha_gain = gain, .edge = EdgeFilter::Bilinear});
  };
  // A NaN logit never replaces -infinity: 0 under a positive or zero gain, 255 under a
  // negative one.
  EXPECT_EQ(run(1.0f), (std::vector<std::uint8_t>{logit_byte(-3.0f), 128, logit_byte(2.0f), 0, 0}));
  EXPECT_EQ(run(0.0f), (std::vector<std::uint8_t>{128, 128, 128, 0, 0}));
  EXPECT_EQ(run(-1.0f), (std::vector<std::uint8_t>{logit_byte(3.0f), 128, logit_byte(-2.0f), 255, 255}));
  EXPECT_EQ(run(kInf), (std::vector<std::uint8_t>{0, 0, 255, 0, 0}));  // 0 * inf is NaN
}

// Overlapping instances take the larger logit, whether they belong to one concept or two.
TEST(PostprocessToMatte, OverlapTakesTheLargerLogit) {
  const std::size_t g = 4;
  std::vector<float> a(g * g, -10.0f), b(g * g, -10.0f);
  for (std::size_t x = 0; x < g; ++x) {
    a[1 * g + x] = 3.0f;
    b[1 * g + x] = 1.0f + static_cast<float>(x);  // crosses a at x = 2
    b[2 * g + x] = 2.0f;
  }
  FrameOutput one;
  one.grid_h = one.grid_w = g;
  one.mask_logits = a;
  one.mask_logits.insert(one.mask_logits.end(), b.begin(), b.end());
  one.instance_logits = {5.0f, 5.0f};
  one.presence_logits = {5.0f};
  FrameOutput two = one;
  two.presence_logits = {5.0f, 5.0f};

  for (EdgeFilter edge : {EdgeFilter::Bilinear, EdgeFilter::Bicubic}) {
    const auto m1 = postprocess_to_matte(one, {.edge = edge}, 9, 7);
    const auto m2 = postprocess_to_matte(two, {.edge = edge}, 9, 7);
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->pixels, m2->pixels);
    const std::vector<SelectedInstance> only_a = {{0, 1.0f}}, only_b = {{1, 1.0f}};
    const auto ma = *masks_to_matte(one.mask_logits, g, g, only_a, 9, 7, {.edge = edge});
    const auto mb = *masks_to_matte(one.mask_logits, g, g, only_b, 9, 7, {.edge = edge});
    for (std::size_t p = 0; p < ma.size(); ++p) EXPECT_EQ(m1->pixels[p], std::max(ma[p], mb[p])) << p;
  }
}

TEST(PostprocessToMatte, DeviceMattePassesThrough) {
  FrameOutput out;
  out.device_matte = Matte{{1, 2, 3, 4, 5, 6}, 3, 2};
  const auto m = postprocess_to_matte(out, {.threshold = kNaN, .alpha_gain = 0.0f}, 1920, 1080);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->pixels, out.device_matte->pixels);
  EXPECT_EQ(m->width, 3u);
  EXPECT_EQ(m->height, 2u);
}

TEST(PostprocessToMatte, NothingKeptIsTransparent) {
  FrameOutput out;
  out.grid_h = out.grid_w = 2;
  out.mask_logits = {9, 9, 9, 9};
  out.instance_logits = {-9.0f};
  out.presence_logits = {9.0f};
  const auto m = postprocess_to_matte(out, {}, 5, 3);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->pixels, std::vector<std::uint8_t>(15, 0));
  EXPECT_EQ(m->width, 5u);
  EXPECT_EQ(m->height, 3u);

  out.presence_logits.clear();
  EXPECT_EQ(postprocess_to_matte(out, {.threshold = 0.0f, .edge = EdgeFilter::Bilinear}, 5, 3)->pixels,
            std::vector<std::uint8_t>(15, 0));

  out.instance_logits = {9.0f};
  out.presence_logits = {9.0f};
  const auto empty = postprocess_to_matte(out, {}, 0, 1080);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->pixels.empty());
}

// Candidates that do not hold what they claim fail with Shape instead of reading
// past the mask logits, whatever the threshold.
TEST(PostprocessToMatte, InconsistentCandidatesFail) {
  FrameOutput out;
  out.grid_h = 2;
  out.grid_w = 3;
  out.mask_logits = std::vector<float>(11, 1.0f);  // one value short of two planes
  out.instance_logits = {-9.0f, -9.0f};
  out.presence_logits = {9.0f};
  auto r = postprocess_to_matte(out, {}, 4, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected tensor shape: 11 mask logits cannot hold 2 planes of 3x2");

  FrameOutput bad_matte;
  bad_matte.device_matte = Matte{{1, 2, 3}, 2, 2};
  r = postprocess_to_matte(bad_matte, {}, 2, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected tensor shape: a 2x2 device matte holds 3 bytes");

  const std::vector<float> masks(6, 0.0f);
  const PostProcessSettings settings{.alpha_gain = 1.0f, .edge = EdgeFilter::Bilinear};
  const std::vector<SelectedInstance> second = {{1, 1.0f}};
  auto b = masks_to_matte(masks, 2, 3, second, 4, 4, settings);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "unexpected tensor shape: mask plane 1 of 3x2 lies outside 6 mask logits");
  const std::vector<SelectedInstance> huge = {{std::numeric_limits<std::size_t>::max(), 1.0f}};
  EXPECT_FALSE(masks_to_matte(masks, 2, 3, huge, 4, 4, settings).has_value());
  const std::vector<SelectedInstance> first = {{0, 1.0f}};
  b = masks_to_matte(masks, 0, 3, first, 4, 4, settings);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "unexpected tensor shape: a 3x0 mask grid cannot be resampled");
}

// The writer's form: the same matte or the same error as the one-thread form on any
// pool, into a matte whose buffer holds leftovers of another size or of the same size.
TEST(PostprocessInto, SameMatteAsOneThread) {
  std::vector<std::pair<std::string, FrameOutput>> outputs;
  {
    // SAM 3's shape in small: 200 candidates over two concepts, a few kept, NaN logits.
    FrameOutput out;
    out.grid_h = 10;
    out.grid_w = 12;
    out.mask_logits = noise_logits(200 * 10 * 12, 21, 9.0f);
    out.mask_logits[7 * 120 + 5] = kNaN;
    out.instance_logits.assign(200, -4.0f);
    out.instance_logits[7] = out.instance_logits[40] = out.instance_logits[160] = 4.0f;
    out.instance_logits[41] = kNaN;
    out.presence_logits = {3.0f, 3.0f};
    outputs.emplace_back("200 candidates", out);
    out.instance_logits.assign(200, -4.0f);
    outputs.emplace_back("nothing kept", out);
    out.instance_logits.pop_back();  // one plane more than logits is fine
    out.instance_logits.push_back(4.0f);
    out.mask_logits.resize(out.mask_logits.size() - 1);
    outputs.emplace_back("short mask logits", out);
  }
  {
    FrameOutput out;
    out.device_matte = Matte{{1, 2, 3, 4, 5, 6}, 3, 2};
    outputs.emplace_back("device matte", out);
  }
  const std::vector<std::uint8_t> leftovers(41 * 23, 0xAB);
  const struct { std::uint32_t width, height; } plates[] = {{41, 23}, {23, 41}, {40, 1}, {0, 5}};
  for (std::size_t threads : {1u, 3u, 8u}) {
    WorkerPool pool(threads, "test-post");
    for (const auto& [name, out] : outputs) {
      for (const auto& plate : plates) {
        for (EdgeFilter edge : {EdgeFilter::Bilinear, EdgeFilter::Bicubic}) {
          SCOPED_TRACE(testing::Message() << name << ", " << plate.width << "x" << plate.height << ", " << name_of(edge)
                                          << ", " << threads << " threads");
          const auto want = postprocess_to_matte(out, {.edge = edge}, plate.width, plate.height);
          for (std::size_t before : {std::size_t{0}, std::size_t{plate.width} * plate.height, leftovers.size()}) {
            Matte matte{std::vector<std::uint8_t>(leftovers.begin(), leftovers.begin() + before), 7, 7};
            const auto got = postprocess_into(out, {.edge = edge}, plate.width, plate.height, pool, matte);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (!want) {
              EXPECT_EQ(got.error().message(), want.error().message());
              continue;
            }
            EXPECT_EQ(matte.pixels, want->pixels);
            EXPECT_EQ(matte.width, want->width);
            EXPECT_EQ(matte.height, want->height);
          }
        }
      }
    }
  }
}

// The strip of columns the post-process resamples at once, at the edges of what it
// may take: the strip's tables and every band's blended rows within the budget.
TEST(ColumnStrip, KeepsThePostprocessWithinItsBudget) {
  using plate_rows::kBlock;
  const auto bytes = [](std::size_t columns, std::size_t instances, std::size_t taps, bool bounds, std::size_t bands) {
    return bands * blended_rows_bytes(columns, instances, taps, bounds) + strip_tables_bytes(columns, taps);
  };
  const struct {
    const char* what;
    std::size_t width, instances, taps;
    bool bounds;
    std::size_t bands, want;  // 0: the largest multiple of kBlock that fits
  } cases[] = {
      {"an 8K plate with a few kept is one strip", 7680, 3, 4, true, 16, 7680},
      {"a plate one column wide", 1, 3, 4, true, 16, 1},
      {"never wider than the most columns", 20'000'000, 1, 2, false, 1, kMaxStripColumns},
      {"no instance and no band count as one", 100'000, 0, 4, true, 0, kMaxStripColumns},
      {"many kept instances", 20'000'000, 200, 4, true, 16, 0},
      {"many bands", 20'000'000, 3, 4, true, 4096, 0},
      {"too many instances for a block still take one", 20'000'000, 1'000'000, 4, true, 16, kBlock},
      {"a plate narrower than a block", 10, 1'000'000, 4, true, 16, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t strip = column_strip(c.width, c.instances, c.taps, c.bounds, c.bands);
    if (c.want != 0) {
      EXPECT_EQ(strip, c.want);
      continue;
    }
    EXPECT_EQ(strip % kBlock, 0u);
    EXPECT_LT(strip, c.width);
    EXPECT_LE(bytes(strip, c.instances, c.taps, c.bounds, c.bands), kPostprocessBudget);
    EXPECT_GT(bytes(strip + kBlock, c.instances, c.taps, c.bounds, c.bands), kPostprocessBudget);
  }
  EXPECT_EQ(blended_rows_bytes(kMaxStripColumns, std::numeric_limits<std::size_t>::max(), 4, true),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(strip_tables_bytes(std::numeric_limits<std::size_t>::max(), 4), std::numeric_limits<std::uint64_t>::max());
}

// A plate cut into many strips (here by 70,000 copies of one kept instance) gives
// the bytes and logits of the same plate made in one piece.
TEST(ColumnStrip, StripsGiveTheBytesOfOnePiece) {
  constexpr std::size_t gh = 5, gw = 6, copies = 70'000;
  constexpr std::uint32_t width = 1000, height = 3;
  ASSERT_LT(column_strip(width, copies, 4, true, 1), std::size_t{width});
  const auto masks = noise_logits(gh * gw, 11);
  const std::vector<SelectedInstance> one = {{0, 1.0f}};
  const std::vector<SelectedInstance> many(copies, SelectedInstance{0, 1.0f});
  for (EdgeFilter edge : {EdgeFilter::Bilinear, EdgeFilter::Bicubic}) {
    SCOPED_TRACE(name_of(edge));
    const auto whole = masks_to_matte(masks, gh, gw, one, width, height, {.edge = edge});
    const auto strips = masks_to_matte(masks, gh, gw, many, width, height, {.edge = edge});
    ASSERT_TRUE(whole && strips);
    EXPECT_EQ(*strips, *whole);
    const auto logits = resampled_union(masks, gh, gw, one, width, height, edge);
    const auto strip_logits = resampled_union(masks, gh, gw, many, width, height, edge);
    ASSERT_TRUE(logits && strip_logits);
    EXPECT_EQ(*strip_logits, *logits);
  }
}

}  // namespace
}  // namespace tvx
