/*
 * Runs one frame through sessions bound to device buffers. The model input goes into the shared
 * input buffer, either through a resize head built per frame size or through a host resize and
 * copy. The vision binding then runs, and each FPN output is bound as a decoder input so the
 * features stay on the device. For each concept, the decoder runs, the post-process tail reduces
 * its outputs, and the matte-to-plate graph turns the result into bytes; the concepts are merged
 * by byte maximum. The head, plate, `device_resize`, fallback note and build counters live in
 * `OrtState` and carry over from frame to frame.
 */
#include "engine/sam3_bound_path.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/binding.h"
#include "platform/clock.h"
#include "processing/preprocess.h"
#include "processing/preprocess_head.h"
#include "processing/tail.h"
#include "runtime/ort.h"
#include "runtime/sam3_graphs.h"

namespace tvx {
namespace {

using Clock = std::chrono::steady_clock;

// Appended to a failed head build's error message and kept in `state.head_fallback`.
constexpr const char* kHeadFallbackNote = " \u2014 falling back to the CPU resize, which is correct but not hidden";

// The head writes the model input through its own binding: the buffer must be the
// f32 model input itself, nothing the head's output could not be written into.
bool head_may_write(const Ort::Value& buffer) {
  // Any exception while reading the value's type or shape counts as "may not write", not as a
  // failure.
  try {
    if (!buffer.IsTensor()) return false;
    const auto info = buffer.GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> want(std::begin(kImagesShape), std::end(kImagesShape));
    // Both the element type and the exact `kImagesShape` dimensions must match; a buffer of the
    // right element count but a different shape is refused.
    return info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && info.GetShape() == want;
  } catch (const std::exception&) {
    return false;
  }
}

DeviceBindings& bound(OrtState& state) {
  // Both the bindings and the device profile must be present; the device supplies the graph
  // providers for the head and plate builds.
  if (!state.bindings || !state.device) bound_path_invariant_broken("bound path implies a vision binding");
  return *state.bindings;
}

const Ort::Value* output_named(const std::vector<Ort::Value>& values, const std::vector<std::string>& names,
                               std::string_view name) {
  // Linear search that stops at the shorter list, so a name without a value gives nullptr. The
  // pointer aims into `values` and is valid only while that vector lives.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == name) return &values[i];
  return nullptr;
}

// Makes sure a head for this frame size exists, unless resizing on the device is off.
// A head that cannot be built turns it off for good; the frame goes on on the host.
EngineResult<void> ensure_head(OrtState& state, std::uint32_t width, std::uint32_t height) {
  // The head is cached per frame size: 1920x1080 followed by 1920x1080 reuses it, while a later
  // 1280x720 frame rebuilds it.
  if (state.head && state.head->width == width && state.head->height == height) return {};
  if (!state.input_buffer) bound_path_invariant_broken("the bound path is only taken when the input buffer exists");
  // This failure fails only this frame; `device_resize` stays on, so the next frame checks again.
  if (!head_may_write(*state.input_buffer))
    return fail(EngineError(EngineError::Inference{"the input buffer cannot be shared with the head"}));
  // The old head is dropped before the build, so a failed build leaves no head of any size behind.
  state.head.reset();
  auto head = build_preprocess_head(state.device->graph_providers, width, height, state.input_buffer);
  if (!head) {
    // The caller re-reads `device_resize` after this call, so this same frame already takes the
    // host resize.
    state.device_resize = false;
    state.head_fallback = head.error().message() + kHeadFallbackNote;
    return {};
  }
  state.head.emplace(std::move(*head));
  ++state.head_builds;
  return {};
}

// Puts the frame's model input into the shared input buffer; returns the bytes placed.
EngineResult<std::uint64_t> bound_model_input(OrtState& state, DeviceBindings& b, const FrameInput& input) {
  if (input.kind == FrameInput::Kind::Resized) {
    if (auto r = copy_into_bound_input(*b.copy, state.input_buffer, input.resized); !r) return fail(r.error());
    // A Resized input is already model-sized floats, so 4 bytes are counted per value.
    return std::uint64_t{4} * input.resized.size();
  }
  // A frame without pixels cannot tell anything about the head: refuse the frame,
  // not resizing on the device for the rest of the run.
  if (input.width == 0 || input.height == 0)
    return fail(EngineError(EngineError::FrameSize{input.width, input.height, input.pixels.size(),
                                                   std::uint64_t{input.width} * input.height * 3}));
  if (state.device_resize) {
    if (auto r = ensure_head(state, input.width, input.height); !r) return fail(r.error());
    // Checked again because `ensure_head` may have just turned device resizing off.
    if (state.device_resize) {
      if (auto r = run_preprocess_head(*state.head, input.width, input.height, input.pixels); !r)
        return fail(r.error());
      // Only the raw RGB8 bytes cross over, since the head does the resize on the device, so the
      // pixel byte count is reported.
      return input.pixels.size();
    }
  }
  auto resized = preprocess_frame(input.width, input.height, input.pixels, kModelSide);
  if (!resized) return fail(resized.error());
  if (auto r = copy_into_bound_input(*b.copy, state.input_buffer, *resized); !r) return fail(r.error());
  // The host resize gives `kModelInputLen` floats, and those are what the copy places.
  return std::uint64_t{4} * kModelInputLen;
}

// One concept's matte from the decoder's bound outputs: tail, then the plate graph
// (reused while grid, plate, gain and edge filter stay the same). The plate's copy out
// of the runtime's buffer is booked in `transfer`.
EngineResult<std::vector<std::uint8_t>> concept_matte(OrtState& state, DeviceBindings& b, const FrameInput& input,
                                                      TransferStats& transfer) {
  if (!state.tail) bound_path_invariant_broken("bound path implies a post-process tail");
  const auto outputs = b.decoder->GetOutputValues();
  const auto names = b.decoder->GetOutputNames();
  auto best = run_postprocess_tail(*state.tail, outputs, names);
  if (!best) return fail(best.error());
  const auto dims = best->GetTensorTypeAndShapeInfo().GetShape();
  // The reduced mask must be 4-D; its last two dimensions give the grid height and width that the
  // plate is sized from.
  if (dims.size() != 4) return fail(EngineError(EngineError::Shape{"the reduced mask has shape " + dims_text(dims)}));
  const auto grid_h = static_cast<std::size_t>(dims[2]);
  const auto grid_w = static_cast<std::size_t>(dims[3]);
  // A plate is rebuilt only when `fits` rejects the new grid, frame size or post-process settings.
  if (!state.plate || !state.plate->fits(grid_h, grid_w, input.width, input.height, state.post_process)) {
    state.plate.reset();
    auto plate = build_matte_to_plate(state.device->graph_providers, grid_h, grid_w, input.width, input.height,
                                      state.post_process);
    if (!plate) return fail(plate.error());
    state.plate.emplace(std::move(*plate));
    ++state.plate_builds;
  }
  auto bytes = run_matte_to_plate(*state.plate, *best, transfer.host_copy_s);
  // Bytes are counted only on success; `run_matte_to_plate` records the time itself.
  if (bytes) transfer.host_copy_bytes += bytes->size();
  return bytes;
}

}  // namespace

// Every stage after the input copy reads bound buffers, so `bound_model_input` must run before
// vision, and the FPN outputs must be bound before the concept loop.
EngineResult<FrameOutput> run_bound_frame(OrtState& state, const FrameInput& input) {
  const auto t0 = Clock::now();
  FrameOutput out;
  out.stages.preprocess_s = input.preprocess_s;
  DeviceBindings& b = bound(state);
  try {
    auto placed = bound_model_input(state, b, input);
    if (!placed) return fail(placed.error());
    out.transfer.input_bytes = *placed;
    out.transfer.input_copy_s = seconds_since(t0);

    const auto tv = Clock::now();
    if (!b.vision) bound_path_invariant_broken("bound path implies a vision binding");
    state.vision->Run(Ort::RunOptions{nullptr}, *b.vision);
    const auto features = b.vision->GetOutputValues();
    const auto feature_names = b.vision->GetOutputNames();
    out.transfer.vision_run_s = seconds_since(tv);
    // Measured from `t0`, so the vision stage includes the input placement as well.
    out.stages.vision_s = seconds_since(t0);

    const auto tx = Clock::now();
    if (!b.decoder) bound_path_invariant_broken("bound path implies a decoder binding");
    for (const char* name : kFpnNames) {
      const Ort::Value* value = output_named(features, feature_names, name);
      if (value == nullptr)
        return fail(EngineError(EngineError::Inference{std::string("the vision encoder did not return ") + name}));
      b.decoder->BindInput(name, *value);
      // Counts 4 bytes per element, as for f32 features.
      out.transfer.fpn_bytes += 4 * value->GetTensorTypeAndShapeInfo().GetElementCount();
    }
    out.transfer.fpn_rebuild_s = seconds_since(tx);

    std::vector<std::uint8_t> matte;
    bool first = true;
    // The concept text is copied into the bound text inputs only when there are two or more
    // concepts; a single concept runs on the text inputs as they are bound.
    const bool several = state.concepts.size() >= 2;
    for (const auto& concept_features : state.concepts) {
      if (several) {
        if (!b.text_features || !b.text_mask) bound_path_invariant_broken("bound path implies decoder inputs");
        if (auto r = copy_concept_text(*b.copy, *b.text_features, *b.text_mask, concept_features.features,
                                       concept_features.mask);
            !r)
          return fail(r.error());
      }
      const auto trun = Clock::now();
      state.decoder->Run(Ort::RunOptions{nullptr}, *b.decoder);
      out.transfer.decoder_run_s += seconds_since(trun);

      const auto tm = Clock::now();
      auto bytes = concept_matte(state, b, input, out.transfer);
      if (!bytes) return fail(bytes.error());
      if (first) {
        matte = std::move(*bytes);
        first = false;
      } else {
        // Every concept must give a matte of the same size as the first, or the byte-wise union
        // has no meaning.
        if (bytes->size() != matte.size())
          return fail(EngineError(EngineError::Shape{"the concept " + concept_features.phrase + " produced " +
                                                     std::to_string(bytes->size()) + " pixels against " +
                                                     std::to_string(matte.size()) + " for the concepts before it"}));
        // Union by per-byte maximum: values of 40 and 200 at the same pixel give 200.
        for (std::size_t i = 0; i < matte.size(); ++i) matte[i] = std::max(matte[i], (*bytes)[i]);
      }
      out.transfer.masks_copy_s += seconds_since(tm);
    }
    out.transfer.mask_bytes = matte.size();
    out.device_matte = Matte{std::move(matte), input.width, input.height};
    // Measured from `tx`, so the FPN binding counts toward decoding.
    out.stages.decode_s = seconds_since(tx);
    return out;
  } catch (const std::exception& e) {
    // Exceptions thrown by the runtime anywhere in the frame become EngineErrors here.
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
