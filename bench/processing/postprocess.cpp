// The host post-process against a plain peer measured in the same iterations: the
// peer scores the candidates, resizes each kept plane with the same taps in two
// separable float passes (columns, then rows) into a plate of floats, takes the
// maximum, and rounds sigmoid(gain * m) * 255 per pixel with exp. It gives the same
// bytes (checked before timing). Each iteration times ours and then the peer, so
// both see the same machine load; a repetition reports ours / peer over its
// iterations, and the repetitions give median, min and max.
//
// Logits look like a decoder's: soft-edged subjects (a head over a body, a few cells
// of ramp) with per-cell noise and a slow wobble, on a 288 x 288 grid; the other
// candidates of the 200-candidate case are weak noisy blobs that stay below the
// threshold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/paired.h"
#include "core/frame_types.h"
#include "platform/worker_pool.h"
#include "processing/postprocess.h"
#include "processing/resample.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kGrid = 288;
// The tool's threshold and gain; the edge filter is an argument of the benchmark.
constexpr tvx::PostProcessSettings kDefaults;
constexpr float kThreshold = kDefaults.threshold;
constexpr float kGain = kDefaults.alpha_gain;

// Signed distance in grid cells to a person-like silhouette centred at cx (positive
// inside): a round head over an elliptic body.
float silhouette_distance(float x, float y, float cx, float scale) {
  const float head = scale * 22.0f - std::hypot(x - cx, y - (150.0f - scale * 70.0f));
  const float ex = (x - cx) / (scale * 45.0f);
  const float ey = (y - (150.0f + scale * 40.0f)) / (scale * 90.0f);
  const float body = (1.0f - std::hypot(ex, ey)) * scale * 45.0f;
  return std::max(head, body);
}

// One candidate plane: a subject at cx (or none when scale is 0) over the background.
void fill_plane(float* plane, float cx, float scale, float level, std::mt19937& rng) {
  std::normal_distribution<float> grain(0.0f, 1.5f);
  for (std::size_t y = 0; y < kGrid; ++y) {
    for (std::size_t x = 0; x < kGrid; ++x) {
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      const float wobble = 1.5f * std::sin(fx * 0.05f) * std::cos(fy * 0.037f);
      float v = -12.0f + wobble;
      if (scale > 0.0f) v = level * std::tanh(silhouette_distance(fx, fy, cx, scale) / 3.0f) + wobble;
      plane[y * kGrid + x] = v + grain(rng);
    }
  }
}

// `candidates` planes of which the first `kept` hold subjects that pass the threshold.
tvx::FrameOutput decoder_output(std::size_t candidates, std::size_t kept) {
  tvx::FrameOutput out;
  out.grid_h = out.grid_w = kGrid;
  out.mask_logits.resize(candidates * kGrid * kGrid);
  std::mt19937 rng(7);
  std::normal_distribution<float> low(-6.0f, 1.5f);
  for (std::size_t k = 0; k < candidates; ++k) {
    float* plane = out.mask_logits.data() + k * kGrid * kGrid;
    if (k < kept) {
      fill_plane(plane, 60.0f + 80.0f * static_cast<float>(k), 0.8f + 0.1f * static_cast<float>(k), 11.0f, rng);
      out.instance_logits.push_back(3.0f);
    } else {
      // Weak candidates: faint shapes anywhere, scored well below the threshold.
      fill_plane(plane, static_cast<float>(rng() % kGrid), (k % 3 == 0) ? 0.3f : 0.0f, 2.0f, rng);
      out.instance_logits.push_back(std::min(low(rng), -2.0f));
    }
  }
  out.presence_logits = {3.0f};
  return out;
}

float plain_sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// The peer, written the plain way; its planes and bytes are kept between calls, as
// ours keeps its matte.
class PlainPostprocess {
 public:
  const std::vector<std::uint8_t>& run(const tvx::FrameOutput& out, tvx::EdgeFilter edge, std::size_t width,
                                       std::size_t height) {
    const std::size_t gh = out.grid_h, gw = out.grid_w;
    const bool cubic = edge == tvx::EdgeFilter::Bicubic;
    const tvx::Taps rows = cubic ? tvx::Taps::bicubic(gh, height) : tvx::Taps::bilinear(gh, height);
    const tvx::Taps cols = cubic ? tvx::Taps::bicubic(gw, width) : tvx::Taps::bilinear(gw, width);
    const std::size_t k = rows.tap_count();
    across_.resize(gh * width);
    best_.assign(width * height, -std::numeric_limits<float>::infinity());
    const float presence = plain_sigmoid(out.presence_logits[0]);
    for (std::size_t i = 0; i < out.instance_logits.size(); ++i) {
      if (!(plain_sigmoid(out.instance_logits[i]) * presence >= kThreshold)) continue;
      const float* src = out.mask_logits.data() + i * gh * gw;
      for (std::size_t g = 0; g < gh; ++g) {
        for (std::size_t x = 0; x < width; ++x) {
          float t = 0.0f;
          for (std::size_t c = 0; c < k; ++c) t = t + src[g * gw + cols.indices[c][x]] * cols.weights[c][x];
          across_[g * width + x] = t;
        }
      }
      for (std::size_t y = 0; y < height; ++y) {
        const float* line[4];
        float weight[4];
        for (std::size_t r = 0; r < k; ++r) {
          line[r] = across_.data() + rows.indices[r][y] * width;
          weight[r] = rows.weights[r][y];
        }
        float* m = best_.data() + y * width;
        for (std::size_t x = 0; x < width; ++x) {
          float v = 0.0f;
          for (std::size_t r = 0; r < k; ++r) v = v + line[r][x] * weight[r];
          if (v > m[x]) m[x] = v;
        }
      }
    }
    bytes_.resize(width * height);
    for (std::size_t p = 0; p < bytes_.size(); ++p) {
      float v = plain_sigmoid(best_[p] * kGain) * 255.0f + 0.5f;
      v = v > 0.0f ? v : 0.0f;  // NaN too
      bytes_[p] = static_cast<std::uint8_t>(v < 255.0f ? v : 255.0f);
    }
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<float> across_;
  std::vector<float> best_;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Args: width, height, kept instances, bicubic (0/1), threads, candidates.
void BM_PostprocessVsPlain(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto kept = static_cast<std::size_t>(state.range(2));
  const auto edge = state.range(3) ? tvx::EdgeFilter::Bicubic : tvx::EdgeFilter::Bilinear;
  const auto threads = static_cast<std::size_t>(state.range(4));
  const auto candidates = static_cast<std::size_t>(state.range(5));
  const tvx::FrameOutput out = decoder_output(candidates, kept);
  tvx::WorkerPool pool(threads, "bench-post");
  tvx::Matte matte;
  const tvx::PostProcessSettings settings{.threshold = kThreshold, .alpha_gain = kGain, .edge = edge};
  auto ours = [&] { return tvx::postprocess_into(out, settings, width, height, pool, matte).has_value(); };
  PlainPostprocess peer;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " " + std::string(tvx::name_of(edge)) + ", " +
                 std::to_string(kept) + " of " + std::to_string(candidates) + ", " + std::to_string(pool.threads()) +
                 " thread(s)");

  if (!ours() || matte.pixels != peer.run(out, edge, width, height)) {
    state.SkipWithError("ours and the plain peer disagree");
    return;
  }
  double select_s = 0;
  {
    tvx::bench::PairedTimes times(state);
    for (auto _ : state) {
      const auto t = Clock::now();
      const auto selected = tvx::kept_instances(out, kThreshold);
      select_s += since(t);
      benchmark::DoNotOptimize(selected.data());
      times.time(
          [&] {
            benchmark::DoNotOptimize(ours());
            benchmark::DoNotOptimize(matte.pixels.data());
          },
          [&] { benchmark::DoNotOptimize(peer.run(out, edge, width, height).data()); });
    }
  }
  state.counters["select_us"] = select_s / static_cast<double>(state.iterations()) * 1e6;
}

void post_cases(benchmark::internal::Benchmark* b) {
  const unsigned many = static_cast<unsigned>(tvx::pool_threads(4));
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    for (int cubic : {0, 1})
      for (int kept : {1, 3})
        for (int threads : {1, static_cast<int>(many)}) b->Args({w, h, kept, cubic, threads, kept});
  // SAM 3's decoder shape: 200 candidates, three of them kept.
  for (int threads : {1, static_cast<int>(many)}) b->Args({3840, 2160, 3, 1, threads, 200});
  b->ArgNames({"w", "h", "kept", "cubic", "threads", "cand"});
}

// The peer takes up to 0.2 s at 4K.
BENCHMARK(BM_PostprocessVsPlain)->Apply(post_cases)->Apply([](auto* b) {
                                                     tvx::bench::paired_runs(b);
                                                   }) -> Unit(benchmark::kMillisecond) -> Iterations(10);

}  // namespace
