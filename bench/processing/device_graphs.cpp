// The in-memory graphs on the CPU provider against their host twins: the pre-process
// head against preprocess_frame, and the tail and plate chain against the host
// post-process of one kept instance. On a GPU the graphs run on the device instead;
// these figures only say what the CPU provider costs where no GPU is present.
#include <benchmark/benchmark.h>

#include <cmath>

#include "common/stand_in.h"
#include "core/frame_types.h"
#include "processing/postprocess.h"
#include "processing/preprocess.h"
#include "processing/preprocess_head.h"
#include "processing/tail.h"
#include "runtime/device.h"

namespace {

using namespace tvx;

// Each byte comes from its index multiplied by a large odd constant and shifted down, then cut to
// 8 bits, so the frame varies from byte to byte instead of being a flat fill.
std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  return rgb;
}

void BM_HostPreprocess(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto rgb = frame(w, h);
  for (auto _ : state) benchmark::DoNotOptimize(preprocess_frame(w, h, rgb, kModelSide));
}

void BM_HeadPreprocess(benchmark::State& state) {
  // Skips with an error when no ONNX Runtime is present, so the run still reports the host
  // figures.
  if (test::test_ort_runtime() == nullptr) return state.SkipWithError("no runtime");
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto rgb = frame(w, h);
  Ort::AllocatorWithDefaultOptions allocator;
  const std::int64_t shape[] = {1, 3, kModelSide, kModelSide};
  // The 1x3 square target tensor is made once and shared with the head, so every timed run writes
  // into the same memory.
  auto target = std::make_shared<Ort::Value>(Ort::Value::CreateTensor<float>(allocator, shape, 4));
  auto head = build_preprocess_head({}, w, h, target);
  if (!head) return state.SkipWithError(head.error().message().c_str());
  // A failed run ends the benchmark with an error, so no timing is reported for it.
  for (auto _ : state)
    if (!run_preprocess_head(*head, w, h, rgb)) return state.SkipWithError("run failed");
}

// The same grid side as the fixed-cost engine's candidate planes.
constexpr std::size_t kGrid = 288;

// A sine across x with amplitude 6, plus a slow rise down y, minus 3, gives a plane that crosses
// zero many times. For example, at x=0 the value goes from -3.0 on row 0 to 5.61 on row 287.
std::vector<float> grid_plane() {
  std::vector<float> v(kGrid * kGrid);
  for (std::size_t y = 0; y < kGrid; ++y)
    for (std::size_t x = 0; x < kGrid; ++x)
      v[y * kGrid + x] = 6.0f * std::sin(0.05f * float(x)) + 0.03f * float(y) - 3.0f;
  return v;
}

void BM_HostPostprocess(benchmark::State& state) {
  const auto plane = grid_plane();
  // A single kept instance, resampled into a 1920x1080 matte with the default settings.
  const SelectedInstance kept[] = {{0, 1.0f}};
  for (auto _ : state)
    benchmark::DoNotOptimize(masks_to_matte(plane, kGrid, kGrid, kept, 1920, 1080, PostProcessSettings{}));
}

void BM_TailAndPlate(benchmark::State& state) {
  if (test::test_ort_runtime() == nullptr) return state.SkipWithError("no runtime");
  const PostProcessSettings settings;
  // The tail is built for CPU device memory with the default threshold; the plate maps the 288
  // grid to 1920x1080.
  auto tail = build_postprocess_tail({}, device_memory(cpu_device_profile()), settings.threshold);
  auto plate = build_matte_to_plate({}, kGrid, kGrid, 1920, 1080, settings);
  if (!tail || !plate) return state.SkipWithError("build failed");
  Ort::AllocatorWithDefaultOptions allocator;
  const auto plane = grid_plane();
  const std::int64_t masks_shape[] = {1, 1, kGrid, kGrid}, one[] = {1, 1};
  std::vector<Ort::Value> outputs;
  outputs.push_back(Ort::Value::CreateTensor<float>(allocator, masks_shape, 4));
  std::copy(plane.begin(), plane.end(), outputs.back().GetTensorMutableData<float>());
  // Two 1x1 tensors, each holding 9.0, follow the masks: the logits and the presence logits.
  for (int i = 0; i < 2; ++i) {
    outputs.push_back(Ort::Value::CreateTensor<float>(allocator, one, 2));
    *outputs.back().GetTensorMutableData<float>() = 9.0f;
  }
  // The names pair with the outputs by position, so their order must match the order of the pushes
  // above.
  const std::vector<std::string> names = {"pred_masks", "pred_logits", "presence_logits"};
  for (auto _ : state) {
    // The tail's result feeds the plate, so each iteration times both graphs in sequence.
    auto best = run_postprocess_tail(*tail, outputs, names);
    if (!best) return state.SkipWithError("tail failed");
    benchmark::DoNotOptimize(run_matte_to_plate(*plate, *best));
  }
}

}  // namespace

// An HD frame and a 4000x3000 photo-sized frame.
BENCHMARK(BM_HostPreprocess)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadPreprocess)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostPostprocess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailAndPlate)->Unit(benchmark::kMillisecond);
