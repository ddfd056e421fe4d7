// The pre-process head: the host pre-process (preprocess.h) as an in-memory graph
// "<pre-process head>" that turns a frame's RGB8 bytes into the 1 x 3 x 1008 x 1008
// model input and writes it straight into a bound target tensor (on the GPU path
// the vision encoder's device input). Same taps, same operations, same order as
// preprocess_frame, so both give the same values bit for bit. One head per frame size.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "runtime/graph.h"

namespace tvx {

inline constexpr const char* kPreprocessHeadName = "<pre-process head>";

struct PreprocessHead {
  Ort::Session session{nullptr};
  Ort::IoBinding binding{nullptr};  // "images" bound to `target`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<Ort::Value> target;  // kept alive as long as the binding writes into it
};

// Bytes of the head's tensors for a width x height frame, each counted whole as if
// none shared memory: the frame as f32, the columns gathered from every frame row,
// their blend, and the model-sized tensors after it. Saturates instead of wrapping.
std::uint64_t preprocess_head_bytes(std::uint32_t width, std::uint32_t height);

// Session "source frame is {w}x{h}" for a zero size, and "a {w}x{h} frame needs {n} MiB
// of tensors, over the frame budget of {m} MiB" for one whose preprocess_head_bytes
// exceed kFrameBudget (postprocess.h), both before any runtime call; other failures
// as GraphBuilder. `images_target` must be an f32 [1, 3, 1008, 1008] tensor.
EngineResult<PreprocessHead> build_preprocess_head(const std::vector<GraphProvider>& providers, std::uint32_t width,
                                                   std::uint32_t height, std::shared_ptr<Ort::Value> images_target);

// Binds "images" as an output written into `images_target`'s own memory.
void bind_images_output(Ort::IoBinding& binding, const Ort::Value& images_target);

// Shape when the frame is not the head's size or `rgb` is not width x height x 3
// bytes (nothing is bound or run then); Inference when binding or the run fails.
// The head stays usable after a failed run.
EngineResult<void> run_preprocess_head(PreprocessHead& head, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> rgb);

}  // namespace tvx
