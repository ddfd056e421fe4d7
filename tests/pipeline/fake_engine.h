// A scripted engine for the run tests: records what it is given, can fail at a
// chosen call, and returns either nothing (like the null backend) or a device matte
// whose every byte is the call's index, so a test can tell which frame a matte is.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pipeline/engine_port.h"

namespace tvx::testing {

struct FakeScript {
  std::optional<std::size_t> fail_at_call;  // 0-based call index that fails
  bool device_mattes = false;               // else the null backend's empty output
  bool candidates = false;                  // 4x4 mask logits instead, refilling given-back buffers
  bool resizes_on_device = false;
  std::function<void(std::size_t call)> before_call;  // on the engine's thread, first thing in each call
  Backend backend = Backend::Cpu;
};

struct FakeLog {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // per call, in call order
  std::vector<FrameInput::Kind> kinds;
  std::vector<std::size_t> data_sizes;
  std::vector<std::uint64_t> data_hashes;  // of the input's bytes, per call
  std::vector<const void*> data_addresses;
  std::size_t masks_refilled = 0;  // candidate buffers the run gave back and a frame reused
  bool released = false;
};

// FNV-1a over raw bytes: tells whether two inputs carry the same values.
inline std::uint64_t bytes_hash(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}
inline std::uint64_t bytes_hash(std::span<const float> values) {
  return bytes_hash({reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()});
}

class FakeEngine final : public EnginePort {
 public:
  FakeEngine(EngineOptions options, FakeScript script, std::shared_ptr<FakeLog> log)
      : options_(std::move(options)), script_(std::move(script)), log_(std::move(log)) {}
  ~FakeEngine() override { log_->released = true; }

  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& in) override {
    const std::size_t call = calls_++;
    if (script_.before_call) script_.before_call(call);
    if (script_.fail_at_call && *script_.fail_at_call == call) return fail(EngineError(EngineError::Inference{"boom"}));
    log_->sizes.emplace_back(in.width, in.height);
    log_->kinds.push_back(in.kind);
    log_->data_sizes.push_back(in.kind == FrameInput::Kind::Pixels ? in.pixels.size() : in.resized.size());
    const bool pixels = in.kind == FrameInput::Kind::Pixels;
    log_->data_hashes.push_back(pixels ? bytes_hash(in.pixels) : bytes_hash(in.resized));
    log_->data_addresses.push_back(pixels ? static_cast<const void*>(in.pixels.data())
                                          : static_cast<const void*>(in.resized.data()));
    if (script_.candidates) return std::optional<FrameOutput>(candidates(call));
    if (!script_.device_mattes) return std::optional<FrameOutput>();
    FrameOutput out;
    out.device_matte =
        Matte{std::vector<std::uint8_t>(std::size_t{in.width} * in.height, static_cast<std::uint8_t>(call)), in.width,
              in.height};
    out.transfer.input_bytes = 1000;
    out.stages.vision_s = 0.001;
    totals_.add(out.stats());
    return std::optional<FrameOutput>(std::move(out));
  }
  bool resizes_on_device() const override { return script_.resizes_on_device; }
  Backend backend() const override { return script_.backend; }
  std::string reason() const override { return "scripted"; }
  bool features_from_store() const override { return true; }
  bool new_features_stored() const override { return true; }
  std::optional<LoadedModelSet> model_set() const override {
    return LoadedModelSet{"fp32", options_.models_dir / "vision-encoder.onnx", 2'000'000};
  }
  std::optional<std::string> sidecar_description() const override { return std::nullopt; }
  const EngineOptions& options() const override { return options_; }
  FrameStats totals() const override { return totals_; }
  void add_postprocess_seconds(double s) override { totals_.stages.postprocess_s += s; }
  void reuse_masks(std::vector<float>&& masks) override { spare_ = std::move(masks); }

  // Call n's one instance is a 4x4 plane, wholly above the threshold on even calls and
  // wholly below on odd ones: its matte is all 255 or all 0.
  static constexpr float kCandidateLogit = 20.0f;

 private:
  FrameOutput candidates(std::size_t call) {
    FrameOutput out;
    if (spare_.capacity() >= 16) ++log_->masks_refilled;
    out.mask_logits = std::exchange(spare_, {});
    out.mask_logits.assign(16, call % 2 ? -kCandidateLogit : kCandidateLogit);
    out.instance_logits = {kCandidateLogit};
    out.presence_logits = {kCandidateLogit};
    out.grid_h = out.grid_w = 4;
    return out;
  }

  EngineOptions options_;
  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
  std::size_t calls_ = 0;
  FrameStats totals_;
  std::vector<float> spare_;
};

inline EngineOpener fake_opener(FakeScript script, std::shared_ptr<FakeLog> log) {
  return [script, log](EngineOptions options) -> EngineResult<std::unique_ptr<EnginePort>> {
    return std::make_unique<FakeEngine>(std::move(options), script, log);
  };
}

}  // namespace tvx::testing
