// Device I/O binding of the vision encoder and the decoder: buffers allocated once
// on the device and bound for the engine's whole life (the model input shared with
// the pre-process head, the text features rewritten per concept), outputs left in
// device memory, and the host-to-device copies that fill the fixed buffers in place.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"
#include "runtime/device.h"

namespace tvx {

// What binding leaves with the engine. Members are released in reverse order: the
// bindings first, the tensors next, the allocators they came from last.
struct DeviceBindings {
  std::optional<Ort::Allocator> vision_allocator;
  std::optional<Ort::Allocator> decoder_allocator;
  std::optional<Ort::Value> text_features;       // f32 [1, 32, 256] on the device
  std::optional<Ort::Value> text_mask;           // bool [1, 32] on the device
  std::optional<Ort::Value> input_boxes;         // host f32 [1, 1, 4], zeros
  std::optional<Ort::Value> input_boxes_labels;  // host i64 [1, 1], -10
  std::optional<DeviceCopy> copy;
  std::optional<Ort::IoBinding> vision;
  std::optional<Ort::IoBinding> decoder;
};

// The constant box prompt: f32 [1, 1, 4] zeros and i64 [1, 1] = -10, owning their
// memory. Inference on failure.
EngineResult<std::pair<Ort::Value, Ort::Value>> box_prompt_tensors();

void bind_input_boxes_labels(Ort::IoBinding& decoder_binding, const Ort::Value& labels);

// Overwrites the bound text buffers in place with one concept's features (8192
// values) and mask (32 flags). Shape when a length does not fit (the runtime
// wrapper's wording), Inference when a copy fails.
EngineResult<void> copy_concept_text(DeviceCopy& copy, Ort::Value& text_features, Ort::Value& text_mask,
                                     std::span<const float> features, const std::vector<bool>& mask);

// Copies a host model input (exactly 3,048,192 values, else Shape) into the shared
// input buffer in place. The buffer must exist: the bound path is never taken without.
EngineResult<void> copy_into_bound_input(DeviceCopy& copy, const std::shared_ptr<Ort::Value>& input_buffer,
                                         std::span<const float> values);

// The runtime wrapper's words for data that does not fit a shape.
EngineError raw_data_shape_error(std::span<const std::int64_t> shape, std::size_t got);

// A broken invariant of the bound path: reported and the program stopped.
[[noreturn]] void bound_path_invariant_broken(const char* what);

}  // namespace tvx
