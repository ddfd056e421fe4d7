/*
 * Wraps the runtime's Model Editor API to build small graphs in memory and open sessions on them.
 * GraphBuilder::create makes an empty graph, but only if the runtime is loaded and offers the
 * editor. set_inputs, set_outputs, add_initializer and create_node fill it; nodes are held until
 * finish adds them. finish wraps the graph in a model with one opset and creates a session and
 * binding with the given providers. Each editor object passes to the graph or model once the call
 * taking it succeeds; the wrappers here release only what is still held.
 */
#include "runtime/graph.h"

#include <utility>

#include "runtime/ort.h"

namespace tvx {
namespace {

constexpr const char* kNoModelEditor = "The Model Editor API is not supported with this backend.";

// Owning handles for the editor's objects; a null handle is never released.
template <class T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Release(p);
  }
};
void release_graph(OrtGraph* p) { Ort::GetApi().ReleaseGraph(p); }
void release_model(OrtModel* p) { Ort::GetApi().ReleaseModel(p); }
void release_node(OrtNode* p) { Ort::GetApi().ReleaseNode(p); }
void release_value_info(OrtValueInfo* p) { Ort::GetApi().ReleaseValueInfo(p); }
void release_op_attr(OrtOpAttr* p) { Ort::GetApi().ReleaseOpAttr(p); }
void release_type_info(OrtTypeInfo* p) { Ort::GetApi().ReleaseTypeInfo(p); }
void release_shape_info(OrtTensorTypeAndShapeInfo* p) { Ort::GetApi().ReleaseTensorTypeAndShapeInfo(p); }
void release_session(OrtSession* p) { Ort::GetApi().ReleaseSession(p); }

using GraphPtr = std::unique_ptr<OrtGraph, Releaser<OrtGraph, release_graph>>;
using ModelPtr = std::unique_ptr<OrtModel, Releaser<OrtModel, release_model>>;
using NodePtr = std::unique_ptr<OrtNode, Releaser<OrtNode, release_node>>;
using ValueInfoPtr = std::unique_ptr<OrtValueInfo, Releaser<OrtValueInfo, release_value_info>>;
using TypeInfoPtr = std::unique_ptr<OrtTypeInfo, Releaser<OrtTypeInfo, release_type_info>>;
using ShapeInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo, Releaser<OrtTensorTypeAndShapeInfo, release_shape_info>>;
using SessionPtr = std::unique_ptr<OrtSession, Releaser<OrtSession, release_session>>;

// Attributes of one node. CreateNode takes the ones it accepts and nulls their
// slots, so only what is still non-null is ours to release.
struct AttributeSlots {
  std::vector<OrtOpAttr*> slots;
  AttributeSlots() = default;
  AttributeSlots(const AttributeSlots&) = delete;
  AttributeSlots& operator=(const AttributeSlots&) = delete;
  ~AttributeSlots() {
    for (OrtOpAttr* attr : slots) release_op_attr(attr);
  }
};

// Value infos handed to SetGraphInputs/Outputs: on success the graph owns them and
// the slots are nulled; on failure they stay ours.
struct ValueInfoSlots {
  std::vector<OrtValueInfo*> slots;
  ValueInfoSlots() = default;
  ValueInfoSlots(const ValueInfoSlots&) = delete;
  ValueInfoSlots& operator=(const ValueInfoSlots&) = delete;
  ~ValueInfoSlots() {
    for (OrtValueInfo* info : slots) release_value_info(info);
  }
};

}  // namespace

struct GraphBuilder::Parts {
  // editor and env belong to the loaded runtime and are never released here; graph is released
  // only while no model has taken it.
  const OrtModelEditorApi* editor = nullptr;
  OrtEnv* env = nullptr;
  GraphPtr graph;
  std::vector<NodePtr> nodes;  // created, not yet added
};

GraphAttribute int_attribute(std::string name, std::int64_t value) {
  // list false makes a single-int attribute: create_node passes values.data() with a count of 1.
  return GraphAttribute{std::move(name), {value}, false};
}

std::vector<GraphAttribute> axis_attribute(std::int64_t axis) { return {int_attribute("axis", axis)}; }

// A list attribute holding {2, 0, 1}; read as an ONNX Transpose perm, it moves the last axis
// first, e.g. [H, W, C] to [C, H, W].
GraphAttribute perm_attribute() { return GraphAttribute{"perm", {2, 0, 1}, true}; }

EngineError graph_error(const std::string& graph_name, std::string message) {
  return EngineError(EngineError::Session{graph_name, std::move(message)});
}

GraphBuilder::GraphBuilder(std::string name) : name_(std::move(name)), parts_(std::make_unique<Parts>()) {}
GraphBuilder::GraphBuilder(GraphBuilder&&) noexcept = default;
GraphBuilder& GraphBuilder::operator=(GraphBuilder&&) noexcept = default;
GraphBuilder::~GraphBuilder() = default;

EngineResult<GraphBuilder> GraphBuilder::create(std::string graph_name) {
  GraphBuilder builder(std::move(graph_name));
  OrtRuntime* runtime = ort_runtime_if_loaded();
  if (runtime == nullptr) return fail(builder.error("the ONNX Runtime library is not loaded"));
  const OrtApi& api = *runtime->api;
  // A missing entry point and a null editor are both reported as kNoModelEditor.
  const OrtModelEditorApi* editor = api.GetModelEditorApi != nullptr ? api.GetModelEditorApi() : nullptr;
  if (editor == nullptr) return fail(builder.error(kNoModelEditor));
  builder.parts_->editor = editor;
  builder.parts_->env = runtime->env;
  OrtGraph* graph = nullptr;
  if (OrtStatus* s = editor->CreateGraph(&graph)) return fail(builder.error(take_status_message(s)));
  builder.parts_->graph.reset(graph);
  return builder;
}

EngineResult<void> GraphBuilder::set_values(std::span<const GraphValue> values, bool inputs) {
  const OrtApi& api = Ort::GetApi();
  const OrtModelEditorApi& editor = *parts_->editor;
  ValueInfoSlots infos;
  for (const GraphValue& value : values) {
    OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    if (OrtStatus* s = api.CreateTensorTypeAndShapeInfo(&raw_shape)) return fail(error(take_status_message(s)));
    ShapeInfoPtr shape(raw_shape);
    if (OrtStatus* s = api.SetTensorElementType(shape.get(), value.type)) return fail(error(take_status_message(s)));
    // Every dimension is -1 with an empty symbolic name, e.g. {-1, -1, -1} for rank 3, so only
    // element type and rank are fixed and any shape of that rank is accepted.
    const std::vector<std::int64_t> dims(value.rank, -1);
    if (OrtStatus* s = api.SetDimensions(shape.get(), dims.data(), dims.size()))
      return fail(error(take_status_message(s)));
    std::vector<const char*> dim_names(value.rank, "");
    if (OrtStatus* s = api.SetSymbolicDimensions(shape.get(), dim_names.data(), dim_names.size()))
      return fail(error(take_status_message(s)));
    OrtTypeInfo* raw_type = nullptr;
    if (OrtStatus* s = editor.CreateTensorTypeInfo(shape.get(), &raw_type)) return fail(error(take_status_message(s)));
    TypeInfoPtr type(raw_type);
    OrtValueInfo* info = nullptr;
    if (OrtStatus* s = editor.CreateValueInfo(value.name.c_str(), type.get(), &info))
      return fail(error(take_status_message(s)));
    // The infos are collected and set in one call; an early return releases those made so far
    // through ValueInfoSlots.
    infos.slots.push_back(info);
  }
  OrtStatus* s = inputs ? editor.SetGraphInputs(parts_->graph.get(), infos.slots.data(), infos.slots.size())
                        : editor.SetGraphOutputs(parts_->graph.get(), infos.slots.data(), infos.slots.size());
  if (s != nullptr) return fail(error(take_status_message(s)));
  // The graph owns them now, whether or not this build of the runtime nulled the slots.
  for (OrtValueInfo*& info : infos.slots) info = nullptr;
  return {};
}

EngineResult<void> GraphBuilder::set_inputs(std::span<const GraphValue> values) { return set_values(values, true); }
EngineResult<void> GraphBuilder::set_outputs(std::span<const GraphValue> values) { return set_values(values, false); }

EngineResult<void> GraphBuilder::add_initializer(const std::string& name, EngineResult<Ort::Value> tensor) {
  // A failed tensor from the caller passes through unchanged, so a call such as
  // add_initializer(name, scalar_tensor_f32(x)) needs no check of its own.
  if (!tensor) return fail(std::move(tensor.error()));
  if (OrtStatus* s = parts_->editor->AddInitializerToGraph(parts_->graph.get(), name.c_str(), *tensor, false))
    return fail(error(take_status_message(s)));
  tensor->release();  // owned by the graph from here on
  return {};
}

EngineResult<void> GraphBuilder::create_node(const GraphNode& node) {
  const OrtApi& api = Ort::GetApi();
  AttributeSlots attributes;
  for (const GraphAttribute& attribute : node.attributes) {
    OrtOpAttr* attr = nullptr;
    // list picks an ints attribute; otherwise values[0] goes in as one int, e.g.
    // int_attribute("axis", 1) gives an INT with a count of 1.
    const OrtOpAttrType type = attribute.list ? ORT_OP_ATTR_INTS : ORT_OP_ATTR_INT;
    if (OrtStatus* s = api.CreateOpAttr(attribute.name.c_str(), attribute.values.data(),
                                        static_cast<int>(attribute.values.size()), type, &attr))
      return fail(error("attribute " + attribute.name + ": " + take_status_message(s)));
    attributes.slots.push_back(attr);
  }
  std::vector<const char*> inputs;
  for (const auto& input : node.inputs) inputs.push_back(input.c_str());
  std::vector<const char*> outputs;
  for (const auto& output : node.outputs) outputs.push_back(output.c_str());
  OrtNode* created = nullptr;
  // The empty domain is the default ONNX one, matching the single opset entry made in finish. The
  // node is only kept here, not added, so a failure leaves the graph as it was.
  if (OrtStatus* s = parts_->editor->CreateNode(node.op.c_str(), "", node.name.c_str(), inputs.data(), inputs.size(),
                                                outputs.data(), outputs.size(), attributes.slots.data(),
                                                attributes.slots.size(), &created))
    return fail(error(take_status_message(s)));
  parts_->nodes.emplace_back(created);
  return {};
}

EngineResult<BuiltGraph> GraphBuilder::finish(const std::vector<GraphProvider>& providers) {
  const OrtModelEditorApi& editor = *parts_->editor;
  // Nodes are added in creation order. On a failure, those already added belong to the graph and
  // the rest are still released by their NodePtrs.
  for (NodePtr& node : parts_->nodes) {
    if (OrtStatus* s = editor.AddNodeToGraph(parts_->graph.get(), node.get()))
      return fail(error(take_status_message(s)));
    (void)node.release();  // owned by the graph
  }
  parts_->nodes.clear();

  // One opset import, the default domain at kGraphOpset, which every node created here uses.
  const char* domains[] = {""};
  const int versions[] = {kGraphOpset};
  OrtModel* raw_model = nullptr;
  if (OrtStatus* s = editor.CreateModel(domains, versions, 1, &raw_model)) return fail(error(take_status_message(s)));
  ModelPtr model(raw_model);
  if (OrtStatus* s = editor.AddGraphToModel(model.get(), parts_->graph.get()))
    return fail(error(take_status_message(s)));
  (void)parts_->graph.release();  // owned by the model

  BuiltGraph built;
  try {
    Ort::SessionOptions options;
    for (const auto& [key, value] : session_config_entries()) options.AddConfigEntry(key.c_str(), value.c_str());
    // With cuda_device_profile on a machine where CUDA cannot be appended, append_provider
    // refuses, fatal is false and the loop goes on.
    for (const GraphProvider& provider : providers) {
      // Optional providers: what cannot be appended here runs on the CPU provider.
      if (auto refused = append_provider(options, provider.registration); refused && provider.fatal)
        return fail(error(*refused));
    }
    OrtSession* raw_session = nullptr;
    OrtStatus* s = editor.CreateSessionFromModel(parts_->env, model.get(), options, &raw_session);
    // The model is released before the status is checked, so it is freed on success and on failure
    // alike.
    model.reset();
    if (s != nullptr) return fail(error(take_status_message(s)));
    built.session = Ort::Session(raw_session);
    // The binding is tied to this session, which is why each BuiltGraph carries its own.
    built.binding = Ort::IoBinding(built.session);
  } catch (const std::exception& e) {
    // Exceptions from the C++ wrappers, such as from SessionOptions or a provider append, become a
    // builder error with the runtime's text.
    return fail(error(e.what()));
  }
  return built;
}

}  // namespace tvx
