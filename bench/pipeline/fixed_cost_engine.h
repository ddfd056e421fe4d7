// A bench-only engine standing for a fast GPU: every frame takes a set time on the
// clock and returns candidates at the real decoder's sizes (200 planes of 288x288
// logits, instance and presence logits). The candidates are copied into host memory,
// a buffer the run gave back when there is one, as the real engine's are; the rest of
// the time is spent asleep, as a device would leave the CPU free. A copy slower than
// the set time sets the pace. Three instances pass the threshold; they follow a
// soft-edged disc that moves from frame to frame, so the post-process resamples real
// edges. The others sit well below it, as most of a real decoder's candidates do.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/engine_port.h"

namespace tvx::bench {

inline constexpr std::size_t kRealInstances = 200;
inline constexpr std::size_t kRealGrid = 288;
inline constexpr std::size_t kRealPlane = kRealGrid * kRealGrid;

struct FixedCost {
  std::chrono::microseconds per_frame{30'000};
  bool resizes_on_device = true;  // a GPU engine takes the decoded pixels
  Backend backend = Backend::Cuda;
};

class FixedCostEngine final : public EnginePort {
 public:
  FixedCostEngine(EngineOptions options, FixedCost cost)
      : options_(std::move(options)), cost_(cost), background_(background_planes()) {}

  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& in) override {
    const auto start = Clock::now();
    FrameOutput out;
    out.grid_h = kRealGrid;
    out.grid_w = kRealGrid;
    // What a device hands back is copied out into fresh host memory, as the real
    // engine's candidates are.
    subject_planes(frames_++, kept_.data());
    out.mask_logits = std::exchange(spare_, {});
    out.mask_logits.clear();
    out.mask_logits.reserve(kRealInstances * kRealPlane);
    out.mask_logits.insert(out.mask_logits.end(), kept_.begin(), kept_.end());
    out.mask_logits.insert(out.mask_logits.end(), background_.begin(), background_.end());
    out.instance_logits = instance_logits();
    out.presence_logits = {2.0f};
    out.transfer.input_bytes = in.kind == FrameInput::Kind::Pixels ? in.pixels.size() : 4 * in.resized.size();
    out.transfer.mask_bytes = 4 * (out.mask_logits.size() + out.instance_logits.size() + 1);
    out.transfer.masks_copy_s = seconds_since(start);
    std::this_thread::sleep_until(start + cost_.per_frame);
    out.stages.decode_s = seconds_since(start);
    totals_.add(out.stats());
    return std::optional<FrameOutput>(std::move(out));
  }
  bool resizes_on_device() const override { return cost_.resizes_on_device; }
  Backend backend() const override { return cost_.backend; }
  std::string reason() const override { return "requested explicitly"; }
  bool features_from_store() const override { return true; }
  bool new_features_stored() const override { return true; }
  std::optional<LoadedModelSet> model_set() const override {
    return LoadedModelSet{"fp16", options_.models_dir / "vision-encoder-fp16.onnx", 0};
  }
  std::optional<std::string> sidecar_description() const override { return std::nullopt; }
  const EngineOptions& options() const override { return options_; }
  FrameStats totals() const override { return totals_; }
  void add_postprocess_seconds(double s) override { totals_.stages.postprocess_s += s; }
  void reuse_masks(std::vector<float>&& masks) override { spare_ = std::move(masks); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kKept = 3;

  static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

  // Instances 0-2 well above any usual threshold, the rest spread below it.
  static std::vector<float> instance_logits() {
    std::vector<float> logits(kRealInstances);
    logits[0] = 4.0f;
    logits[1] = 3.0f;
    logits[2] = 2.0f;
    for (std::size_t i = kKept; i < kRealInstances; ++i)
      logits[i] = -2.0f - 4.0f * static_cast<float>(i - kKept) / static_cast<float>(kRealInstances - kKept);
    return logits;
  }

  // The kept planes: a disc whose logit rises over about 12 grid cells at its edge,
  // moving across the frame over 100 frames; a tighter and a flatter copy of it.
  static void subject_planes(std::size_t frame, float* planes) {
    const double t = static_cast<double>(frame % 100) / 100.0;
    const double cx = kRealGrid * (0.25 + 0.5 * t);
    const double cy = kRealGrid * (0.5 + 0.1 * std::sin(6.283185307 * t));
    const double r = kRealGrid * 0.22;
    for (std::size_t y = 0; y < kRealGrid; ++y)
      for (std::size_t x = 0; x < kRealGrid; ++x) {
        const double d = std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - cy);
        const auto s = static_cast<float>((r - d) / 6.0);
        const std::size_t i = y * kRealGrid + x;
        planes[i] = s;
        planes[kRealPlane + i] = s - 1.0f;
        planes[2 * kRealPlane + i] = 0.5f * s - 0.5f;
      }
  }

  // The planes below the threshold: smooth, different per instance, made once.
  static std::vector<float> background_planes() {
    std::vector<float> planes((kRealInstances - kKept) * kRealPlane);
    for (std::size_t p = 0; p < kRealInstances - kKept; ++p)
      for (std::size_t y = 0; y < kRealGrid; ++y)
        for (std::size_t x = 0; x < kRealGrid; ++x)
          planes[p * kRealPlane + y * kRealGrid + x] =
              -4.0f +
              2.0f * static_cast<float>(std::sin(0.05 * static_cast<double>(x + p) + 0.03 * static_cast<double>(y)));
    return planes;
  }

  EngineOptions options_;
  FixedCost cost_;
  std::vector<float> background_;
  std::vector<float> kept_ = std::vector<float>(kKept * kRealPlane);
  std::vector<float> spare_;  // a buffer the run gave back, refilled by the next frame
  std::size_t frames_ = 0;
  FrameStats totals_;
};

inline EngineOpener fixed_cost_opener(FixedCost cost) {
  return [cost](EngineOptions options) -> EngineResult<std::unique_ptr<EnginePort>> {
    return std::make_unique<FixedCostEngine>(std::move(options), cost);
  };
}

}  // namespace tvx::bench
