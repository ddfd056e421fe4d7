// Building small ONNX graphs in memory with the runtime's Model Editor API, each
// into its own session and I/O binding. One builder per graph walks a fixed order:
// graph, inputs, outputs, initializers, nodes (all created, then all added), model
// (default domain, opset 22), session with the graph providers, binding. Every
// failure is an EngineError naming the graph; whatever was made so far is released.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/providers.h"

namespace tvx {

inline constexpr int kGraphOpset = 22;

// A graph input or output: declared by element type and rank only (every dimension
// dynamic and unnamed), also where the builder knows the shape.
struct GraphValue {
  std::string name;
  ONNXTensorElementDataType type;
  std::size_t rank;
};

// An INT attribute (one value) or an INTS attribute (a list).
struct GraphAttribute {
  std::string name;
  std::vector<std::int64_t> values;
  bool list = false;
};

// A node of the default domain with exactly one output.
struct GraphNode {
  std::string op;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<GraphAttribute> attributes;
};

GraphAttribute int_attribute(std::string name, std::int64_t value);
std::vector<GraphAttribute> axis_attribute(std::int64_t axis);  // for Gather
GraphAttribute perm_attribute();                                // "perm" = [2, 0, 1]

// A provider a graph's session registers. A non-fatal one that cannot be appended
// is skipped and the graph runs on the runtime's CPU provider.
struct GraphProvider {
  ProviderRegistration registration;
  bool fatal = false;
};

struct BuiltGraph {
  Ort::Session session{nullptr};
  Ort::IoBinding binding{nullptr};
};

// Session { path: the graph name, message: the runtime's text }.
EngineError graph_error(const std::string& graph_name, std::string message);

class GraphBuilder {
 public:
  // Loads nothing itself: the runtime must be loaded. Fails with the Session error
  // "The Model Editor API is not supported with this backend." when it has none.
  static EngineResult<GraphBuilder> create(std::string graph_name);

  GraphBuilder(GraphBuilder&&) noexcept;
  GraphBuilder& operator=(GraphBuilder&&) noexcept;
  ~GraphBuilder();

  EngineResult<void> set_inputs(std::span<const GraphValue> values);
  EngineResult<void> set_outputs(std::span<const GraphValue> values);
  // Takes a tensor builder's result: its own error (Shape) passes through unchanged.
  EngineResult<void> add_initializer(const std::string& name, EngineResult<Ort::Value> tensor);
  // Makes the node's attributes and creates the node; nodes are added by finish().
  EngineResult<void> create_node(const GraphNode& node);
  // Adds every created node in order, makes the model and the session with the
  // given providers, and creates the session's binding. The builder is spent after.
  EngineResult<BuiltGraph> finish(const std::vector<GraphProvider>& providers);

  const std::string& name() const { return name_; }
  EngineError error(std::string message) const { return graph_error(name_, std::move(message)); }

 private:
  struct Parts;
  explicit GraphBuilder(std::string name);
  EngineResult<void> set_values(std::span<const GraphValue> values, bool inputs);

  std::string name_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tvx
