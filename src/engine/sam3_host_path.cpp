/*
 * Runs one frame with host tensors. The model input is either a lane's Resized floats or the RGB8
 * pixels resized here; either way it is wrapped as a tensor in place. Vision runs once, and its
 * outputs are kept as views that are wrapped again as decoder inputs for every concept, together
 * with that concept's text features, mask, a fixed box and a label. Each decoder pass is extracted
 * and folded into one accumulator. The first pass draws on `state.spare_masks` for its mask
 * buffer.
 */
#include "engine/sam3_host_path.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/decoder_outputs.h"
#include "platform/clock.h"
#include "processing/preprocess.h"
#include "runtime/ort.h"
#include "runtime/sam3_graphs.h"

namespace tvx {
namespace {

using Clock = std::chrono::steady_clock;

// One concept's text features and mask flags, as the decoder takes them.
constexpr auto kTextValues = static_cast<std::size_t>(kTextRows * kTextWidth);
constexpr auto kTextFlags = static_cast<std::size_t>(kTextRows);

// How a row-major array reports a buffer that does not fit its shape.
EngineError array_shape_error(std::size_t got, std::size_t want) {
  // A buffer smaller than wanted reports OutOfBounds, and any other mismatch reports
  // IncompatibleShape; for example, 5 values against 6 wanted gives OutOfBounds.
  return EngineError::Shape{got < want ? "ShapeError/OutOfBounds: out of bounds indexing"
                                       : "ShapeError/IncompatibleShape: incompatible shapes"};
}

const Ort::MemoryInfo& host_memory() {
  // Created once on first use and shared by every host tensor made in this file.
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

template <class T>
Ort::Value host_tensor(T* data, std::size_t count, std::span<const std::int64_t> shape) {
  // The tensor wraps the caller's memory without owning it, so `data` must outlive the returned
  // value.
  return Ort::Value::CreateTensor<T>(host_memory(), data, count, shape.data(), shape.size());
}

Ort::Value bool_tensor(std::uint8_t* data, std::size_t count, std::span<const std::int64_t> shape) {
  // Bool tensor stored as one byte per flag.
  return Ort::Value::CreateTensor(host_memory(), data, count, shape.data(), shape.size(),
                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

// One vision output as the decoder takes it: its dimensions and values, read where
// the runtime left them. The vision outputs live until the frame's last decoder pass,
// so no frame copies its ~116 MB of features.
struct HostView {
  std::vector<std::int64_t> dims;
  // Points into the vision output value; valid only while that value lives.
  float* values;
  std::size_t count;
};

HostView view_of(Ort::Value& value) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  // The data pointer is read as float without checking the element type.
  return {info.GetShape(), value.GetTensorMutableData<float>(), info.GetElementCount()};
}

EngineResult<std::vector<float>> model_input(const FrameInput& input) {
  if (input.kind == FrameInput::Kind::Resized) return input.resized;
  // An RGB8 frame needs width × height × 3 bytes; a 4x2 frame needs 24.
  const std::uint64_t want = std::uint64_t{input.width} * input.height * 3;
  if (input.width == 0 || input.height == 0 || input.pixels.size() != want)
    return fail(EngineError(EngineError::FrameSize{input.width, input.height, input.pixels.size(), want}));
  return preprocess_frame(input.width, input.height, input.pixels, kModelSide);
}

}  // namespace

EngineResult<FrameOutput> run_host_frame(OrtState& state, const FrameInput& input) {
  const auto t0 = Clock::now();
  FrameOutput out;
  out.stages.preprocess_s = input.preprocess_s;
  // A Resized input is wrapped where it lies: the runtime only reads its inputs, and
  // copying 12 MB per frame was most of the engine's own cost.
  std::vector<float> resized_here;
  // Points at the caller's Resized floats by default, and is moved to `resized_here` only when
  // pixels have to be resized here.
  const std::vector<float>* data = &input.resized;
  if (input.kind == FrameInput::Kind::Pixels) {
    auto made = model_input(input);
    if (!made) return fail(made.error());
    resized_here = std::move(*made);
    data = &resized_here;
  }
  // A Resized input is checked here as well, since `model_input` returns it unchecked.
  if (data->size() != kModelInputLen) return fail(array_shape_error(data->size(), kModelInputLen));

  try {
    Ort::Value images = host_tensor(const_cast<float*>(data->data()), data->size(), kImagesShape);
    out.transfer.input_bytes = 4 * kModelInputLen;
    out.transfer.input_in_place = true;
    out.transfer.input_copy_s = seconds_since(t0);

    const char* images_name = "images";
    const auto tv = Clock::now();
    // The outputs come back in `kFpnNames` order, which is the order the decoder inputs are built
    // in below.
    auto vision =
        state.vision->Run(Ort::RunOptions{nullptr}, &images_name, &images, 1, kFpnNames.data(), kFpnNames.size());
    out.transfer.vision_run_s = seconds_since(tv);

    const auto tx = Clock::now();
    std::vector<HostView> fpn;
    for (auto& value : vision) {
      fpn.push_back(view_of(value));
      out.transfer.fpn_bytes += 4 * fpn.back().count;
    }
    out.transfer.fpn_extract_s = seconds_since(tx);
    out.stages.vision_s = seconds_since(t0);

    const auto td = Clock::now();
    DecoderOutputs acc;
    const std::vector<std::string> output_names(kDecoderReadNames.begin(), kDecoderReadNames.end());
    for (std::size_t c = 0; c < state.concepts.size(); ++c) {
      const auto& concept_features = state.concepts[c];
      if (concept_features.features.size() != kTextValues)
        return fail(array_shape_error(concept_features.features.size(), kTextValues));
      if (concept_features.mask.size() != kTextFlags)
        return fail(array_shape_error(concept_features.mask.size(), kTextFlags));
      const auto tc = Clock::now();
      // The features and mask are copied into locals for the tensors to wrap, and the mask goes
      // into the bytes a bool tensor needs; this copy is booked as host copy.
      std::vector<float> text = concept_features.features;
      std::vector<std::uint8_t> mask(concept_features.mask.begin(), concept_features.mask.end());
      out.transfer.host_copy_bytes += 4 * text.size() + mask.size();
      out.transfer.host_copy_s += seconds_since(tc);
      float boxes[4] = {0, 0, 0, 0};
      std::int64_t labels[1] = {-10};

      const auto tr = Clock::now();
      std::vector<Ort::Value> inputs;
      inputs.reserve(8);
      // Fresh tensors over the same vision memory are made for each concept, so no feature data is
      // copied.
      for (const auto& t : fpn) inputs.push_back(host_tensor(t.values, t.count, t.dims));
      out.transfer.fpn_rebuild_s += seconds_since(tr);
      inputs.push_back(host_tensor(text.data(), text.size(), kTextFeaturesShape));
      inputs.push_back(bool_tensor(mask.data(), mask.size(), kTextMaskShape));
      inputs.push_back(host_tensor(boxes, 4, kInputBoxesShape));
      inputs.push_back(host_tensor(labels, 1, kInputBoxesLabelsShape));

      const auto trun = Clock::now();
      auto decoded = state.decoder->Run(Ort::RunOptions{nullptr}, kDecoderInputNames.data(), inputs.data(),
                                        inputs.size(), kDecoderReadNames.data(), kDecoderReadNames.size());
      out.transfer.decoder_run_s += seconds_since(trun);

      const auto tm = Clock::now();
      // The first pass's buffers are the frame's: made with room for every concept's.
      auto pass = extract_decoder_outputs(decoded, output_names,
                                          c == 0 ? std::exchange(state.spare_masks, {}) : std::vector<float>{},
                                          c == 0 ? state.concepts.size() : 1);
      if (!pass) return fail(pass.error());
      if (c == 0) {
        // Reserves room for all concepts, based on the first pass's logit count.
        acc.logits.reserve(pass->logits.size() * state.concepts.size());
        acc.presence.reserve(state.concepts.size());
      }
      if (auto united = union_concept_outputs(acc, std::move(*pass), c); !united) return fail(united.error());
      const double copying = seconds_since(tm);
      out.transfer.masks_copy_s += copying;
      // Extraction time counts both as mask copying and as host copying.
      out.transfer.host_copy_s += copying;
    }
    out.mask_logits = std::move(acc.masks);
    out.instance_logits = std::move(acc.logits);
    out.presence_logits = std::move(acc.presence);
    out.grid_h = acc.grid_h;
    out.grid_w = acc.grid_w;
    out.transfer.mask_bytes = acc.bytes;
    // The accumulator's own copied bytes are added to the per-concept text copies already counted.
    out.transfer.host_copy_bytes += acc.copied_bytes;
    out.stages.decode_s = seconds_since(td);
    return out;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
