/*
 * Implements the backends behind EngineBackend and the factories that build them. NullBackend
 * answers every frame with nothing. MlxBackend hands decoded pixels to its sidecar. OrtBackend
 * runs run_frame_ort on its OrtState, and resizes the self-check's RGB frames on the host first.
 * candidates() turns a result that always holds output into the optional form run_frame returns,
 * passing errors through unchanged.
 */
#include "engine/engine_backend.h"

#include <chrono>
#include <utility>

#include "engine/mlx_sidecar.h"
#include "engine/sam3.h"
#include "platform/clock.h"
#include "processing/preprocess.h"

namespace tvx {
namespace {

// The frame of a backend that always makes candidates, as run_frame reports it.
EngineResult<std::optional<FrameOutput>> candidates(EngineResult<FrameOutput> output) {
  if (!output) return fail(std::move(output.error()));
  return std::optional<FrameOutput>(std::move(*output));
}

// It loads nothing and yields nothing; resizes_on_device is false, so callers hand it resized
// input, which it ignores.
class NullBackend final : public EngineBackend {
 public:
  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput&) override { return std::nullopt; }
  EngineResult<std::optional<FrameOutput>> run_rgb_frame(std::uint32_t, std::uint32_t,
                                                         std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  bool resizes_on_device() const override { return false; }
};

class MlxBackend final : public EngineBackend {
 public:
  explicit MlxBackend(MlxSidecar sidecar) : sidecar_(std::move(sidecar)) {}

  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& input) override {
    // Callers send pixels only because resizes_on_device() returns true, so a resized input here
    // breaks that contract and is reported rather than handled.
    if (input.kind != FrameInput::Kind::Pixels)
      return fail(EngineError(EngineError::Inference{
          "the MLX backend needs the frame as pixels, but it was resized on the reader thread \u2014 "
          "this is a bug in resizes_on_device()"}));
    return candidates(sidecar_.run_frame(input.width, input.height, input.pixels));
  }
  EngineResult<std::optional<FrameOutput>> run_rgb_frame(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgb) override {
    return candidates(sidecar_.run_frame(width, height, rgb));
  }
  // The sidecar resizes to its own resolution.
  bool resizes_on_device() const override { return true; }
  const MlxSidecar* mlx() const override { return &sidecar_; }

 private:
  MlxSidecar sidecar_;
};

class OrtBackend final : public EngineBackend {
 public:
  explicit OrtBackend(OrtState state) : state_(std::move(state)) {}

  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& input) override {
    return candidates(run_frame_ort(state_, input));
  }
  EngineResult<std::optional<FrameOutput>> run_rgb_frame(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgb) override {
    // The host resize is timed, and make_resized records those seconds with the original width and
    // height.
    const auto t = std::chrono::steady_clock::now();
    auto resized = preprocess_frame(width, height, rgb, kModelSide);
    if (!resized) return fail(resized.error());
    const FrameInput input = FrameInput::make_resized(std::move(*resized), seconds_since(t), width, height);
    // Goes through run_frame, so the self-check's frame takes the same run_frame_ort path as any
    // other resized frame.
    return run_frame(input);
  }
  // Whether frames arrive as pixels depends on how this state was opened; the other two backends
  // answer fixed values.
  bool resizes_on_device() const override { return state_.device_resize; }
  // Kept in state_.spare_masks, replacing any buffer held there; the base class drops the buffer
  // instead.
  void reuse_masks(std::vector<float>&& masks) override { state_.spare_masks = std::move(masks); }
  const OrtState* ort() const override { return &state_; }

 private:
  OrtState state_;
};

}  // namespace

std::unique_ptr<EngineBackend> null_backend() { return std::make_unique<NullBackend>(); }

std::unique_ptr<EngineBackend> mlx_backend(MlxSidecar sidecar) {
  return std::make_unique<MlxBackend>(std::move(sidecar));
}

std::unique_ptr<EngineBackend> ort_backend(OrtState state) { return std::make_unique<OrtBackend>(std::move(state)); }

}  // namespace tvx
