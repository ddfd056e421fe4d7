// What differs between the engines Engine::open makes, behind one interface: ONNX
// Runtime (the SAM 3 graphs on the host or the bound path), the MLX sidecar, and the
// null backend, which loads nothing and makes no candidates. Engine owns one and
// keeps what they share (options, totals, the banner's facts); only Engine uses it,
// one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/frame_types.h"

namespace tvx {

struct OrtState;
class MlxSidecar;

class EngineBackend {
 public:
  virtual ~EngineBackend() = default;

  // One frame's candidates (or device matte); nothing when the backend makes none.
  virtual EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& input) = 0;
  // The self-check's frame as raw RGB8 of width x height (its size already checked),
  // resized on the host where the backend takes a model input; nothing as run_frame.
  virtual EngineResult<std::optional<FrameOutput>> run_rgb_frame(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgb) = 0;
  // True when run_frame wants decoded pixels rather than the resized model input.
  virtual bool resizes_on_device() const = 0;
  // A frame's mask_logits, done with, for a later frame to copy into; a backend
  // that copies no masks drops it.
  virtual void reuse_masks(std::vector<float>&& masks) { std::vector<float> dropped = std::move(masks); }

  // The ONNX Runtime state, for an ONNX Runtime engine.
  virtual const OrtState* ort() const { return nullptr; }
  // The sidecar, for an MLX engine.
  virtual const MlxSidecar* mlx() const { return nullptr; }
};

std::unique_ptr<EngineBackend> null_backend();
std::unique_ptr<EngineBackend> mlx_backend(MlxSidecar sidecar);
std::unique_ptr<EngineBackend> ort_backend(OrtState state);

}  // namespace tvx
