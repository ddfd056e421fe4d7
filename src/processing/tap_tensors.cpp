/*
 * Builds small CPU tensors for graph initializers. Each public function picks a shape and hands
 * its values to owned_tensor, which allocates with the runtime's default allocator and copies the
 * values in, so the tensor outlives the caller's span.
 */
#include "processing/tap_tensors.h"

#include <algorithm>
#include <vector>

namespace tvx {
namespace {

template <class T>
EngineResult<Ort::Value> owned_tensor(std::span<const T> values, const std::vector<std::int64_t>& shape) {
  // Any exception from allocation or a bad shape becomes a Shape error that keeps the runtime's
  // text.
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::Value tensor = Ort::Value::CreateTensor<T>(allocator, shape.data(), shape.size());
    // The element count equals values.size() by construction of every shape here.
    std::copy(values.begin(), values.end(), tensor.GetTensorMutableData<T>());
    return tensor;
  } catch (const std::exception& e) {
    return fail(EngineError(EngineError::Shape{e.what()}));
  }
}

}  // namespace

EngineResult<Ort::Value> scalar_tensor_f32(float value) {
  // The span points at the parameter, which stays alive until owned_tensor has copied it.
  return owned_tensor<float>(std::span<const float>(&value, 1), {1});
}

EngineResult<Ort::Value> index_tensor_i64(std::span<const std::int64_t> values) {
  return owned_tensor<std::int64_t>(values, {static_cast<std::int64_t>(values.size())});
}

EngineResult<Ort::Value> weight_tensor_f32(std::span<const float> values, TapAxis axis) {
  return owned_tensor<float>(values, tap_axis_shape(axis, values.size()));
}

}  // namespace tvx
