/*
 * Sets up the bound frame path: device tensors for the vision input, the text features and mask,
 * and the box prompts, plus device-memory outputs, all bound once to IoBindings of the vision and
 * decoder sessions. bind_sessions allocates each device buffer, checks by allocator name that it
 * landed on the profile's device memory, and copies the first concept's text in. Only when all of
 * that succeeds does it swap the new bindings and input buffer into OrtState and set the frame
 * path to Bound. copy_into_bound_input and copy_concept_text check lengths exactly before making
 * host views to copy from. Broken preconditions abort the process with a message.
 */
#include "engine/binding.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/frame_types.h"
#include "engine/sam3.h"
#include "runtime/ort.h"
#include "runtime/sam3_graphs.h"

namespace tvx {
namespace {

// Product of the dimensions; an empty shape gives 1.
std::size_t element_count(std::span<const std::int64_t> dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= static_cast<std::size_t>(d);
  return n;
}

// A host tensor over memory the caller keeps alive for the copy; the runtime only reads it.
template <class T>
Ort::Value host_view(const T* data, std::size_t count, std::span<const std::int64_t> shape) {
  // const_cast is needed only because CreateTensor takes a mutable pointer; the tensor views the
  // caller's memory without copying, so data must outlive every use of the returned value.
  return Ort::Value::CreateTensor<T>(host_memory_info(), const_cast<T*>(data), count, shape.data(), shape.size());
}

Ort::Value host_bool_view(const std::uint8_t* data, std::size_t count, std::span<const std::int64_t> shape) {
  return Ort::Value::CreateTensor(host_memory_info(), const_cast<std::uint8_t*>(data), count, shape.data(),
                                  shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

std::string memory_name_of(const Ort::Value& tensor) { return tensor.GetTensorMemoryInfo().GetAllocatorName(); }

}  // namespace

EngineError raw_data_shape_error(std::span<const std::int64_t> shape, std::size_t got) {
  // Example: for a shape of 2 by 3 and 5 values the text reports 6 elements against 5.
  return EngineError(EngineError::Shape{
      "Cannot create a tensor from raw data; shape " + dims_text(shape) + " (" + std::to_string(element_count(shape)) +
      " elements) is different from the length of the data provided (" + std::to_string(got) + " elements)"});
}

void bound_path_invariant_broken(const char* what) {
  // For preconditions that the callers here are meant to guarantee: the text goes straight to
  // stderr and the process aborts.
  std::fprintf(stderr, "tovarenix: %s\n", what);
  std::abort();
}

EngineResult<std::pair<Ort::Value, Ort::Value>> box_prompt_tensors() {
  // The ONNX Runtime C++ API throws on failure; the catch turns that into an EngineError.
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::Value boxes = Ort::Value::CreateTensor<float>(allocator, kInputBoxesShape.data(), kInputBoxesShape.size());
    std::fill_n(boxes.GetTensorMutableData<float>(), 4, 0.0f);
    Ort::Value labels =
        Ort::Value::CreateTensor<std::int64_t>(allocator, kInputBoxesLabelsShape.data(), kInputBoxesLabelsShape.size());
    *labels.GetTensorMutableData<std::int64_t>() = -10;
    return std::make_pair(std::move(boxes), std::move(labels));
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

void bind_input_boxes_labels(Ort::IoBinding& decoder_binding, const Ort::Value& labels) {
  decoder_binding.BindInput("input_boxes_labels", labels);
}

EngineResult<void> copy_concept_text(DeviceCopy& copy, Ort::Value& text_features, Ort::Value& text_mask,
                                     std::span<const float> features, const std::vector<bool>& mask) {
  // std::vector<bool> has no contiguous byte storage, so the mask is copied into one byte per flag
  // before a tensor can view it.
  const std::vector<std::uint8_t> flags(mask.begin(), mask.end());
  Ort::Value features_host{nullptr};
  Ort::Value mask_host{nullptr};
  // This runtime accepts an over-long buffer; the lengths are checked exactly here.
  if (features.size() != element_count(kTextFeaturesShape))
    return fail(raw_data_shape_error(kTextFeaturesShape, features.size()));
  if (flags.size() != element_count(kTextMaskShape)) return fail(raw_data_shape_error(kTextMaskShape, flags.size()));
  try {
    features_host = host_view(features.data(), features.size(), kTextFeaturesShape);
    mask_host = host_bool_view(flags.data(), flags.size(), kTextMaskShape);
  } catch (const std::exception& e) {
    return fail(EngineError(EngineError::Shape{e.what()}));
  }
  // Returns the first failing copy's error; the mask copy is not tried when the features copy
  // fails.
  if (auto r = copy.copy(features_host, text_features); !r) return r;
  return copy.copy(mask_host, text_mask);
}

EngineResult<void> copy_into_bound_input(DeviceCopy& copy, const std::shared_ptr<Ort::Value>& input_buffer,
                                         std::span<const float> values) {
  // The frame must be exactly kModelInputLen floats, 3 * 1008 * 1008 = 3,048,192.
  if (values.size() != kModelInputLen) return fail(raw_data_shape_error(kImagesShape, values.size()));
  Ort::Value host{nullptr};
  try {
    host = host_view(values.data(), values.size(), kImagesShape);
  } catch (const std::exception& e) {
    return fail(EngineError(EngineError::Shape{e.what()}));
  }
  if (!input_buffer) bound_path_invariant_broken("the bound path is only taken when the input buffer exists");
  return copy.copy(host, *input_buffer);
}

EngineResult<void> bind_sessions(OrtState& state, const std::filesystem::path& vision_path) {
  if (!state.device || !state.vision || !state.decoder || state.concepts.empty())
    bound_path_invariant_broken("binding needs the device, both sessions and a concept");
  const DeviceProfile& device = *state.device;
  // Every device tensor allocated below must report this allocator name, or binding fails with a
  // Session error.
  const std::string& want = device.memory_name;
  auto session_failure = [&](std::string message) {
    return EngineError(EngineError::Session{vision_path, std::move(message)});
  };
  auto bindings = std::make_unique<DeviceBindings>();
  std::shared_ptr<Ort::Value> input_buffer;
  try {
    const Ort::MemoryInfo memory = device_memory(device);
    Ort::IoBinding vision(*state.vision);
    // Each name in kFpnNames is bound as an output on device memory.
    for (const char* name : kFpnNames) vision.BindOutput(name, memory);

    bindings->vision_allocator.emplace(*state.vision, device_memory(device));
    // The input buffer comes from a session allocator on device memory and is shared, because
    // OrtState keeps it beside the bindings that read it.
    input_buffer = std::make_shared<Ort::Value>(
        Ort::Value::CreateTensor<float>(*bindings->vision_allocator, kImagesShape.data(), kImagesShape.size()));
    if (const auto found = memory_name_of(*input_buffer); found != want)
      return fail(session_failure("the vision input was allocated on " + found +
                                  ", not the device; binding it once would feed the encoder the same buffer every "
                                  "frame"));
    vision.BindInput("images", *input_buffer);

    Ort::IoBinding decoder(*state.decoder);
    bindings->decoder_allocator.emplace(*state.decoder, memory);
    bindings->text_features.emplace(Ort::Value::CreateTensor<float>(
        *bindings->decoder_allocator, kTextFeaturesShape.data(), kTextFeaturesShape.size()));
    bindings->text_mask.emplace(Ort::Value::CreateTensor(*bindings->decoder_allocator, kTextMaskShape.data(),
                                                         kTextMaskShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL));
    // Both text tensors go through the same allocator-name check as the vision input.
    const std::pair<const char*, const Ort::Value*> text[] = {{"text_features", &*bindings->text_features},
                                                              {"text_mask", &*bindings->text_mask}};
    for (const auto& [name, tensor] : text)
      if (const auto found = memory_name_of(*tensor); found != want)
        return fail(session_failure(std::string(name) + " was allocated on " + found +
                                    ", not the device; a compound prompt would replay whichever concept the graph "
                                    "was captured with"));
    // Boxes and labels come from the default allocator, so unlike the text tensors they are not
    // checked for device memory.
    auto boxes = box_prompt_tensors();
    if (!boxes) return fail(boxes.error());
    bindings->input_boxes.emplace(std::move(boxes->first));
    bindings->input_boxes_labels.emplace(std::move(boxes->second));
    decoder.BindInput("text_features", *bindings->text_features);
    decoder.BindInput("text_mask", *bindings->text_mask);
    decoder.BindInput("input_boxes", *bindings->input_boxes);
    bind_input_boxes_labels(decoder, *bindings->input_boxes_labels);

    auto copy = DeviceCopy::create(device);
    if (!copy) return fail(copy.error());
    bindings->copy.emplace(std::move(*copy));
    // The first concept's text is copied now, so the bound decoder has valid text inputs before
    // any frame runs.
    const ConceptFeatures& first = state.concepts.front();
    if (auto r = copy_concept_text(*bindings->copy, *bindings->text_features, *bindings->text_mask, first.features,
                                   first.mask);
        !r)
      return fail(r.error());
    for (const char* name : kDecoderBoundNames) decoder.BindOutput(name, memory);

    // The IoBindings move into DeviceBindings only when everything above succeeded; any earlier
    // return or exception discards them with the local bindings, leaving OrtState unchanged.
    bindings->vision.emplace(std::move(vision));
    bindings->decoder.emplace(std::move(decoder));
  } catch (const std::exception& e) {
    return fail(session_failure(e.what()));
  }
  // Replace in an order that never leaves a binding without the buffer it reads.
  state.head.reset();
  state.input_buffer.reset();
  state.bindings = std::move(bindings);
  state.input_buffer = std::move(input_buffer);
  // The frame path switches only once state holds both the bindings and the buffer they were bound
  // to.
  state.frame_path = FramePath::Bound;
  return {};
}

}  // namespace tvx
