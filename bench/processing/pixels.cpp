// Host frame and mask processing: the pre-process of one frame to the model input,
// and the post-process of decoder candidates to a plate-sized matte.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/frame_types.h"
#include "processing/postprocess.h"
#include "processing/preprocess.h"

namespace {

std::vector<std::uint8_t> frame_bytes(std::uint32_t width, std::uint32_t height) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(rng());
  return rgb;
}

void BM_PreprocessFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto rgb = frame_bytes(width, height);
  for (auto _ : state) {
    auto out = tvx::preprocess_frame(width, height, rgb, tvx::kModelSide);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreprocessFrame)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Decoder-like candidates: each instance a soft disc (about +12 inside, -12 outside,
// a few cells of ramp at the edge) on a 288 x 288 grid, all of them kept.
tvx::FrameOutput candidates(std::size_t instances) {
  const std::size_t g = 288;
  tvx::FrameOutput out;
  out.grid_h = out.grid_w = g;
  out.mask_logits.resize(instances * g * g);
  for (std::size_t k = 0; k < instances; ++k) {
    const float cx = 80.0f + 60.0f * static_cast<float>(k);
    const float cy = 140.0f;
    for (std::size_t y = 0; y < g; ++y) {
      for (std::size_t x = 0; x < g; ++x) {
        const float d = std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy);
        out.mask_logits[k * g * g + y * g + x] = std::fmax(-12.0f, std::fmin(12.0f, (60.0f - d) * 3.0f));
      }
    }
  }
  out.instance_logits.assign(instances, 4.0f);
  out.presence_logits = {4.0f};
  return out;
}

void BM_PostprocessToMatte(benchmark::State& state) {
  const auto instances = static_cast<std::size_t>(state.range(0));
  const auto edge = state.range(1) ? tvx::EdgeFilter::Bicubic : tvx::EdgeFilter::Bilinear;
  const tvx::FrameOutput out = candidates(instances);
  state.SetLabel(std::string(tvx::name_of(edge)) + ", " + std::to_string(instances) +
                 " instance(s), 288x288 to 1920x1080");
  for (auto _ : state) {
    auto matte = tvx::postprocess_to_matte(out, {.edge = edge}, 1920, 1080);
    benchmark::DoNotOptimize(matte->pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostprocessToMatte)->Args({1, 0})->Args({1, 1})->Args({3, 0})->Args({3, 1})->Unit(benchmark::kMillisecond);

// Every plate pixel between the table's ends, so each one goes through the search:
// the slowest case of the quantisation.
void BM_PostprocessToMatteAllSoft(benchmark::State& state) {
  tvx::FrameOutput out = candidates(1);
  for (std::size_t i = 0; i < out.mask_logits.size(); ++i) {
    out.mask_logits[i] = 1.5f * std::sin(static_cast<float>(i) * 0.01f);
  }
  for (auto _ : state) {
    auto matte = tvx::postprocess_to_matte(out, tvx::PostProcessSettings{}, 1920, 1080);
    benchmark::DoNotOptimize(matte->pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostprocessToMatteAllSoft)->Unit(benchmark::kMillisecond);

}  // namespace
