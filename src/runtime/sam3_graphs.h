// The interface of the three SAM 3 graphs as the engine feeds and reads them: the
// tensor names, element types and shapes, the TensorRT profile each graph is built
// for, and the check that an opened graph offers that interface. Sizes the engine
// passes through untouched (feature channels and grids, the instance count) are the
// model's own; every other size is fixed, and a symbolic size accepts it.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/frame_types.h"

namespace tvx {

enum class GraphKind : std::uint8_t { Vision = 0, Text = 1, Decoder = 2 };

// SAM 3's text features: one row of 256 values for each of the 32 token positions.
inline constexpr std::int64_t kTextRows = 32;
inline constexpr std::int64_t kTextWidth = 256;

inline constexpr std::array<std::int64_t, 4> kImagesShape = {1, 3, kModelSide, kModelSide};
inline constexpr std::array<std::int64_t, 2> kTextTokensShape = {1, kTextRows};
inline constexpr std::array<std::int64_t, 3> kTextFeaturesShape = {1, kTextRows, kTextWidth};
inline constexpr std::array<std::int64_t, 2> kTextMaskShape = {1, kTextRows};
inline constexpr std::array<std::int64_t, 3> kInputBoxesShape = {1, 1, 4};
inline constexpr std::array<std::int64_t, 2> kInputBoxesLabelsShape = {1, 1};

// The vision encoder's outputs, which the decoder takes as inputs of the same names.
inline constexpr std::array<const char*, 4> kFpnNames = {"fpn_feat_0", "fpn_feat_1", "fpn_feat_2", "fpn_pos_2"};
// The decoder inputs, in the order the engine feeds them.
inline constexpr std::array<const char*, 8> kDecoderInputNames = {"fpn_feat_0",  "fpn_feat_1",        "fpn_feat_2",
                                                                  "fpn_pos_2",   "text_features",     "text_mask",
                                                                  "input_boxes", "input_boxes_labels"};
// The decoder outputs the host path reads back.
inline constexpr std::array<const char*, 3> kDecoderReadNames = {"pred_masks", "pred_logits", "presence_logits"};
// Every decoder output the device path binds.
inline constexpr std::array<const char*, 4> kDecoderBoundNames = {"pred_masks", "pred_boxes", "pred_logits",
                                                                  "presence_logits"};

// One dimension: `own` names a size that belongs to the model (every dimension of
// one graph with the same name must agree); empty means the engine needs exactly
// `size`. For the model's own sizes, `size` is that of the published graphs.
struct GraphDim {
  std::int64_t size;
  std::string_view own;
};

struct TensorSpec {
  std::string_view name;
  ONNXTensorElementDataType type;
  std::vector<GraphDim> dims;
};

struct GraphSpec {
  std::string_view label;           // "vision encoder"
  std::vector<TensorSpec> inputs;   // exactly these: the engine feeds nothing else
  std::vector<TensorSpec> outputs;  // at least these
};

const GraphSpec& graph_spec(GraphKind kind);

// "name:1x3x1008x1008,..." over the graph's inputs, the published graphs' sizes.
std::string tensorrt_profile(GraphKind kind);

// One input or output of an opened graph. A symbolic or unknown size is -1.
struct GraphTensor {
  std::string name;
  bool is_tensor = true;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
};

struct GraphInterface {
  std::vector<GraphTensor> inputs;
  std::vector<GraphTensor> outputs;
};

// Every way the graph differs from the interface of `kind`, as short phrases
// ("output text_features has shape [1, 32, 128], expected [1, 32, 256]"); empty
// when it offers that interface.
std::vector<std::string> graph_mismatches(const GraphInterface& graph, GraphKind kind);

// The inputs and outputs of an opened session. Inference on a runtime failure.
EngineResult<GraphInterface> read_graph_interface(const Ort::Session& session);

// Opens the model file on the CPU provider, as the engine opens its sessions, and
// lists its mismatches. Session when the file cannot be opened as a model; the
// runtime must be loadable.
EngineResult<std::vector<std::string>> model_file_mismatches(const std::filesystem::path& model, GraphKind kind);

// "f32", "i64", "bool", "f16", ... for messages.
std::string_view element_type_name(ONNXTensorElementDataType type);

}  // namespace tvx
