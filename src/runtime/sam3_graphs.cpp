/*
 * Describes the interface of the three graphs (vision encoder, text encoder, decoder) as tensor
 * specs, turns it into a TensorRT shape profile, and checks an opened session against it.
 * graph_spec builds the three specs once into a static array indexed by GraphKind, and both
 * tensorrt_profile and graph_mismatches read from it. read_graph_interface turns a session's type
 * info into GraphTensor records, and model_file_mismatches chains a CPU session, that reading and
 * the comparison. Within one comparison, sizes named by `own` are held to their first value
 * through a map shared by the input and output checks.
 */
#include "runtime/sam3_graphs.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/options.h"
#include "runtime/model_files.h"
#include "runtime/providers.h"

namespace tvx {

namespace {

// Short names for the element types the specs use.
constexpr auto kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr auto kI64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr auto kBool = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

// Every dimension gets an empty `own`, so each size must match exactly; shape_fits still lets a
// symbolic -1 from the graph through.
template <std::size_t N>
std::vector<GraphDim> fixed(const std::array<std::int64_t, N>& shape) {
  std::vector<GraphDim> dims;
  dims.reserve(N);
  for (auto size : shape) dims.push_back({size, {}});
  return dims;
}

// The feature maps: batch 1, then the model's channels and grid. fpn_feat_2 and
// fpn_pos_2 share one grid, which the decoder adds position to.
std::vector<TensorSpec> fpn_tensors() {
  // The decoder spec reuses this list, so both graphs use the same own-size names, but each
  // graph_mismatches call holds them only against that graph's own tensors.
  return {
      {kFpnNames[0], kF32, {{1, {}}, {256, "channels"}, {288, "grid 0 height"}, {288, "grid 0 width"}}},
      {kFpnNames[1], kF32, {{1, {}}, {256, "channels"}, {144, "grid 1 height"}, {144, "grid 1 width"}}},
      {kFpnNames[2], kF32, {{1, {}}, {256, "channels"}, {72, "grid 2 height"}, {72, "grid 2 width"}}},
      {kFpnNames[3], kF32, {{1, {}}, {256, "channels"}, {72, "grid 2 height"}, {72, "grid 2 width"}}},
  };
}

// These are the text encoder's outputs and also decoder inputs; every size in them is fixed.
std::vector<TensorSpec> text_pair() {
  return {{"text_features", kF32, fixed(kTextFeaturesShape)}, {"text_mask", kBool, fixed(kTextMaskShape)}};
}

GraphSpec vision_spec() { return {"vision encoder", {{"images", kF32, fixed(kImagesShape)}}, fpn_tensors()}; }

// Both token inputs are i64 with the same fixed [1, kTextRows] shape.
GraphSpec text_spec() {
  return {"text encoder",
          {{"input_ids", kI64, fixed(kTextTokensShape)}, {"attention_mask", kI64, fixed(kTextTokensShape)}},
          text_pair()};
}

// One mask plane, one logit and one box per instance: the host post-process pairs
// plane k with logit k.
GraphSpec decoder_spec() {
  // The order (feature maps, text pair, boxes) is the order tensorrt_profile lists the decoder
  // inputs in; the mismatch check looks tensors up by name and ignores order.
  auto inputs = fpn_tensors();
  for (auto& t : text_pair()) inputs.push_back(std::move(t));
  inputs.push_back({"input_boxes", kF32, fixed(kInputBoxesShape)});
  inputs.push_back({"input_boxes_labels", kI64, fixed(kInputBoxesLabelsShape)});
  // The instance count is the model's own, so it only has to agree across pred_masks, pred_boxes
  // and pred_logits; presence_logits is fixed at [1, 1].
  return {"geometry encoder and mask decoder",
          std::move(inputs),
          {{"pred_masks", kF32, {{1, {}}, {200, "instances"}, {288, "mask height"}, {288, "mask width"}}},
           {"pred_boxes", kF32, {{1, {}}, {200, "instances"}, {4, {}}}},
           {"pred_logits", kF32, {{1, {}}, {200, "instances"}}},
           {"presence_logits", kF32, fixed(kInputBoxesLabelsShape)}}};
}

// A symbolic or unknown size (-1) prints as "?".
std::string size_text(std::int64_t size) { return size < 0 ? "?" : std::to_string(size); }

// For example {1, -1, 4} gives "[1, ?, 4]".
std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + size_text(dims[i]);
  return out + "]";
}

// Own sizes show their name rather than a number, e.g. "[1, channels, grid 0 height, grid 0
// width]" for fpn_feat_0.
std::string expected_text(const std::vector<GraphDim>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i)
    out += (i ? ", " : "") + (dims[i].own.empty() ? std::to_string(dims[i].size) : std::string(dims[i].own));
  return out + "]";
}

// A rank difference always fails. A fixed dimension fails only when the graph gives a known size
// that differs; own dimensions always pass here and are compared later in check_tensor.
bool shape_fits(const std::vector<std::int64_t>& got, const std::vector<GraphDim>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i].own.empty() && got[i] >= 0 && got[i] != want[i].size) return false;
  }
  return true;
}

// Returns the first tensor with that name, so when a name repeats only its first entry is checked;
// nullptr when none matches.
const GraphTensor* find_tensor(const std::vector<GraphTensor>& tensors, std::string_view name) {
  const auto it = std::find_if(tensors.begin(), tensors.end(), [&](const GraphTensor& t) { return t.name == name; });
  return it == tensors.end() ? nullptr : &*it;
}

bool in_spec(const std::vector<TensorSpec>& specs, std::string_view name) {
  return std::any_of(specs.begin(), specs.end(), [&](const TensorSpec& s) { return s.name == name; });
}

// A size of the model's own, as first seen, to hold the others to.
struct OwnSize {
  // The size seen first for this name, and the tensor it came from, which the message quotes.
  std::int64_t size;
  std::string where;
};

// Order matters here. A non-tensor stops at once; a wrong type is reported but the shape is still
// checked; a wrong shape stops before own sizes are recorded, so a tensor of the wrong rank cannot
// set a reference size. The map's keys view the `own` names of the static specs. For example, grid
// 2 height 72 in fpn_feat_2 and 64 in fpn_pos_2 gives "grid 2 height is 72 in fpn_feat_2 but 64 in
// fpn_pos_2".
void check_tensor(const GraphTensor& got, const TensorSpec& want, std::string_view role,
                  std::map<std::string_view, OwnSize>& own_sizes, std::vector<std::string>& problems) {
  const std::string what = std::string(role) + " " + got.name;
  if (!got.is_tensor) {
    problems.push_back(what + " is not a tensor");
    return;
  }
  if (got.type != want.type) {
    problems.push_back(what + " is " + std::string(element_type_name(got.type)) + ", expected " +
                       std::string(element_type_name(want.type)));
  }
  if (!shape_fits(got.dims, want.dims)) {
    problems.push_back(what + " has shape " + shape_text(got.dims) + ", expected " + expected_text(want.dims));
    return;
  }
  for (std::size_t i = 0; i < got.dims.size(); ++i) {
    // Unknown sizes are skipped, so a symbolic dimension never becomes the reference that later
    // tensors are held to.
    if (want.dims[i].own.empty() || got.dims[i] < 0) continue;
    // try_emplace keeps the first value and reports `first` false for each later sighting.
    const auto [it, first] = own_sizes.try_emplace(want.dims[i].own, OwnSize{got.dims[i], got.name});
    if (!first && it->second.size != got.dims[i]) {
      problems.push_back(std::string(want.dims[i].own) + " is " + std::to_string(it->second.size) + " in " +
                         it->second.where + " but " + std::to_string(got.dims[i]) + " in " + got.name);
    }
  }
}

// A non-tensor value keeps type UNDEFINED and empty dims; only its name and is_tensor are
// meaningful.
GraphTensor tensor_of(std::string name, const Ort::TypeInfo& type) {
  GraphTensor t;
  t.name = std::move(name);
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) {
    t.is_tensor = false;
    return t;
  }
  const auto info = type.GetTensorTypeAndShapeInfo();
  t.type = info.GetElementType();
  t.dims = info.GetShape();
  return t;
}

}  // namespace

const GraphSpec& graph_spec(GraphKind kind) {
  // Built once on first use; the array order matches the GraphKind values 0, 1, 2.
  static const std::array<GraphSpec, 3> specs = {vision_spec(), text_spec(), decoder_spec()};
  return specs[static_cast<std::size_t>(kind)];
}

// Entries are joined by ',' and dimensions by 'x', and own dimensions use the published size. The
// text encoder gives "input_ids:1x32,attention_mask:1x32".
std::string tensorrt_profile(GraphKind kind) {
  std::string out;
  for (const auto& input : graph_spec(kind).inputs) {
    if (!out.empty()) out += ',';
    out += std::string(input.name) + ':';
    for (std::size_t i = 0; i < input.dims.size(); ++i) {
      if (i) out += 'x';
      out += std::to_string(input.dims[i].size);
    }
  }
  return out;
}

// Inputs are checked both ways, missing and extra. Outputs are checked only for missing ones,
// since a graph may offer more outputs than the engine reads. One own_sizes map covers both loops.
std::vector<std::string> graph_mismatches(const GraphInterface& graph, GraphKind kind) {
  const GraphSpec& spec = graph_spec(kind);
  std::vector<std::string> problems;
  std::map<std::string_view, OwnSize> own_sizes;
  for (const auto& want : spec.inputs) {
    if (const GraphTensor* got = find_tensor(graph.inputs, want.name)) {
      check_tensor(*got, want, "input", own_sizes, problems);
    } else {
      problems.push_back("input " + std::string(want.name) + " is missing");
    }
  }
  // An extra input is one the engine would leave unfed.
  for (const auto& got : graph.inputs) {
    if (!in_spec(spec.inputs, got.name)) problems.push_back("input " + got.name + " is not one the engine feeds");
  }
  for (const auto& want : spec.outputs) {
    if (const GraphTensor* got = find_tensor(graph.outputs, want.name)) {
      check_tensor(*got, want, "output", own_sizes, problems);
    } else {
      problems.push_back("output " + std::string(want.name) + " is missing");
    }
  }
  return problems;
}

// Each name is copied into a std::string before its allocated buffer is released at the end of the
// statement. Any runtime exception becomes an engine error rather than escaping.
EngineResult<GraphInterface> read_graph_interface(const Ort::Session& session) {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    GraphInterface graph;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      graph.inputs.push_back(tensor_of(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i)));
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i)
      graph.outputs.push_back(
          tensor_of(session.GetOutputNameAllocated(i, allocator).get(), session.GetOutputTypeInfo(i)));
    return graph;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

EngineResult<std::vector<std::string>> model_file_mismatches(const std::filesystem::path& model, GraphKind kind) {
  // Default options with the CPU provider and the fp32 set, as the engine opens its sessions; a
  // failure to open or read is passed on unchanged.
  const EngineOptions options;
  auto session = create_session(SessionContext{Backend::Cpu, options, kFp32Set}, model, kind);
  if (!session) return fail(std::move(session.error()));
  auto graph = read_graph_interface(*session);
  if (!graph) return fail(std::move(graph.error()));
  return graph_mismatches(*graph, kind);
}

std::string_view element_type_name(ONNXTensorElementDataType type) {
  // Types not listed share the text "another element type".
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bf16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "another element type";
  }
}

}  // namespace tvx
