// Small CPU tensors for the in-memory graphs' initializers: scalars, index vectors
// and tap-weight vectors shaped to broadcast along one axis (TapAxis). Each tensor
// owns its memory (the runtime's default allocator), because a graph takes
// ownership of every initializer it is given.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <span>

#include "core/error.h"
#include "processing/resample.h"

namespace tvx {

// Every failure to create a tensor is Shape with the runtime's text, unchanged.
EngineResult<Ort::Value> scalar_tensor_f32(float value);                          // f32 [1]
EngineResult<Ort::Value> index_tensor_i64(std::span<const std::int64_t> values);  // i64 [n]
EngineResult<Ort::Value> weight_tensor_f32(std::span<const float> values, TapAxis axis);
// The same i64 [n] tensor under the name the tail's builder uses for its constants.
inline EngineResult<Ort::Value> i64_tensor_from_slice(std::span<const std::int64_t> values) {
  return index_tensor_i64(values);
}

}  // namespace tvx
