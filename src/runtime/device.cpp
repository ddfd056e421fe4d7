/*
 * Builds the device profiles and the one-node Identity graphs that copy tensors into device
 * memory. DeviceCopy::create builds one graph per element type and rank, in a fixed order. copy
 * checks that the two tensors agree in type and shape, then picks the matching graph. It binds the
 * source as input and the destination as output, runs the graph, waits, and clears both bindings.
 */
#include "runtime/device.h"

#include <optional>
#include <utility>

#include "runtime/ort.h"

namespace tvx {
namespace {

constexpr const char* kCopyGraph = "<device copy>";

// x and y get only a type and a rank, with every dimension left free by set_values, so one graph
// serves every shape of that rank.
EngineResult<BuiltGraph> build_identity(ONNXTensorElementDataType type, std::size_t rank,
                                        const std::vector<GraphProvider>& providers) {
  auto builder = GraphBuilder::create(kCopyGraph);
  if (!builder) return fail(builder.error());
  const GraphValue input{"x", type, rank};
  const GraphValue output{"y", type, rank};
  if (auto r = builder->set_inputs({&input, 1}); !r) return fail(r.error());
  if (auto r = builder->set_outputs({&output, 1}); !r) return fail(r.error());
  if (auto r = builder->create_node({"Identity", "copy", {"x"}, {"y"}, {}}); !r) return fail(r.error());
  return builder->finish(providers);
}

}  // namespace

struct DeviceCopy::Graphs {
  // One per element type the bound path copies: f32 model input and text features,
  // bool text mask. The rank is declared per graph, so each also fixes its rank.
  std::optional<BuiltGraph> f32_rank3;
  std::optional<BuiltGraph> f32_rank4;
  std::optional<BuiltGraph> bool_rank2;
};

DeviceProfile cuda_device_profile() {
  // CUDA is registered as optional: if finish cannot append it, the graph is built on the CPU
  // provider instead.
  return DeviceProfile{"Cuda", 0, {GraphProvider{ProviderRegistration{Backend::Cuda, cuda_options()}, false}}};
}

DeviceProfile cpu_device_profile() { return DeviceProfile{"Cpu", 0, {}}; }

Ort::MemoryInfo device_memory(const DeviceProfile& profile) {
  return Ort::MemoryInfo(profile.memory_name.c_str(), OrtDeviceAllocator, profile.device_id, OrtMemTypeDefault);
}

Ort::MemoryInfo host_memory_info() { return Ort::MemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault); }

// Private so that only create makes one; Graphs sits behind a pointer, so a move keeps the built
// sessions and bindings intact.
DeviceCopy::DeviceCopy() : graphs_(std::make_unique<Graphs>()) {}
DeviceCopy::DeviceCopy(DeviceCopy&&) noexcept = default;
DeviceCopy& DeviceCopy::operator=(DeviceCopy&&) noexcept = default;
DeviceCopy::~DeviceCopy() = default;

EngineResult<DeviceCopy> DeviceCopy::create(const DeviceProfile& profile) {
  DeviceCopy copy;
  // Builds rank-3 f32, rank-4 f32 and rank-2 bool in turn; the first failure returns its error and
  // the partly built copy is dropped.
  auto f3 = build_identity(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3, profile.graph_providers);
  if (!f3) return fail(f3.error());
  copy.graphs_->f32_rank3.emplace(std::move(*f3));
  auto f4 = build_identity(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4, profile.graph_providers);
  if (!f4) return fail(f4.error());
  copy.graphs_->f32_rank4.emplace(std::move(*f4));
  auto b2 = build_identity(ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, 2, profile.graph_providers);
  if (!b2) return fail(b2.error());
  copy.graphs_->bool_rank2.emplace(std::move(*b2));
  return copy;
}

EngineResult<void> DeviceCopy::copy(const Ort::Value& source, Ort::Value& destination) {
  try {
    const auto from = source.GetTensorTypeAndShapeInfo();
    const auto to = destination.GetTensorTypeAndShapeInfo();
    const auto type = from.GetElementType();
    const auto dims = from.GetShape();
    // Shapes are compared dimension by dimension: a 1x3x4 f32 source and a 1x4x3 f32 destination
    // are refused here, though both hold 12 values.
    if (type != to.GetElementType() || dims != to.GetShape())
      return fail(EngineError(EngineError::Shape{"cannot copy a " + dims_text(dims) + " tensor into a " +
                                                 dims_text(to.GetShape()) + " tensor of another kind"}));
    BuiltGraph* graph = nullptr;
    // Only these three pairs of type and rank have a graph; a rank-2 f32 or rank-4 bool tensor
    // falls through to the error below.
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && dims.size() == 3) graph = &*graphs_->f32_rank3;
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && dims.size() == 4) graph = &*graphs_->f32_rank4;
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL && dims.size() == 2) graph = &*graphs_->bool_rank2;
    if (graph == nullptr)
      return fail(EngineError(EngineError::Shape{"no device copy for a " + dims_text(dims) + " tensor of this type"}));
    graph->binding.BindInput("x", source);
    graph->binding.BindOutput("y", destination);
    graph->session.Run(Ort::RunOptions{nullptr}, graph->binding);
    // Waits until the destination holds the copied values before the bindings are dropped.
    graph->binding.SynchronizeOutputs();
    // Hold no reference to either tensor between copies.
    graph->binding.ClearBoundInputs();
    graph->binding.ClearBoundOutputs();
    return {};
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
