/*
 * Tests the check of a graph's interface against what the engine feeds and reads for each
 * GraphKind. A GraphInterface lists inputs and outputs, each with a name, a tensor flag, an
 * element type and dims. graph_mismatches returns one text per difference, in a fixed order:
 * inputs first, then missing outputs, then grids that disagree across outputs.
 * model_file_mismatches reads the interface from an ONNX file through the runtime and applies the
 * same check, returning an error instead when the file cannot be opened. tensorrt_profile's shape
 * strings are checked here too.
 */
#include "runtime/sam3_graphs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/stand_in.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Short names for the ONNX element types used in the interfaces below.
constexpr auto kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr auto kI64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
constexpr auto kBool = ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;

// The published vision encoder's interface, as a session reports it.
GraphInterface published_vision() {
  // Each entry is name, tensor flag, element type and dims, as ONNX Runtime reports them.
  return {{{"images", true, kF32, {1, 3, 1008, 1008}}},
          {{"fpn_feat_0", true, kF32, {1, 256, 288, 288}},
           {"fpn_feat_1", true, kF32, {1, 256, 144, 144}},
           {"fpn_feat_2", true, kF32, {1, 256, 72, 72}},
           {"fpn_pos_2", true, kF32, {1, 256, 72, 72}}}};
}

// A profile joins name:dims entries with commas, and each dims with 'x'.
TEST(GraphSpec, ThePublishedSizesMakeTheTensorRtProfiles) {
  EXPECT_EQ(tensorrt_profile(GraphKind::Vision), "images:1x3x1008x1008");
  EXPECT_EQ(tensorrt_profile(GraphKind::Text), "input_ids:1x32,attention_mask:1x32");
  EXPECT_EQ(tensorrt_profile(GraphKind::Decoder),
            "fpn_feat_0:1x256x288x288,fpn_feat_1:1x256x144x144,fpn_feat_2:1x256x72x72,fpn_pos_2:1x256x72x72,"
            "text_features:1x32x256,text_mask:1x32,input_boxes:1x1x4,input_boxes_labels:1x1");
}

TEST(GraphMismatches, SymbolicSizesAndExtraOutputsPass) {
  GraphInterface graph = published_vision();
  EXPECT_THAT(graph_mismatches(graph, GraphKind::Vision), IsEmpty());
  // -1 marks a symbolic size, which matches any expected value; an extra output of any type is
  // ignored.
  graph.inputs[0].dims = {-1, 3, -1, -1};
  graph.outputs[2].dims = {-1, -1, -1, -1};
  graph.outputs.push_back({"attention_maps", true, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, {1}});
  EXPECT_THAT(graph_mismatches(graph, GraphKind::Vision), IsEmpty());
}

// fpn_pos_2's 36x36 grid draws no shape message, only the two grid messages: its height and width
// are checked against fpn_feat_2's rather than fixed numbers. The type and shape messages for
// images come before the unknown input.
TEST(GraphMismatches, EveryDifferenceIsNamed) {
  GraphInterface graph = published_vision();
  graph.inputs[0].type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  graph.inputs[0].dims = {1, 3, 1024, 1024};
  graph.inputs.push_back({"scale", true, kF32, {1}});
  graph.outputs[3].dims = {1, 256, 36, 36};  // its grid must be fpn_feat_2's
  // Done after the dims edit above, so that edit hit fpn_pos_2, which now sits at index 2.
  graph.outputs.erase(graph.outputs.begin() + 1);
  EXPECT_THAT(graph_mismatches(graph, GraphKind::Vision),
              ElementsAre("input images is f16, expected f32",
                          "input images has shape [1, 3, 1024, 1024], expected [1, 3, 1008, 1008]",
                          "input scale is not one the engine feeds", "output fpn_feat_1 is missing",
                          "grid 2 height is 72 in fpn_feat_2 but 36 in fpn_pos_2",
                          "grid 2 width is 72 in fpn_feat_2 but 36 in fpn_pos_2"));
}

// A non-tensor entry has an empty type and no dims, and it yields one message only, so its type
// and shape are not checked. The -1 in text_features passes.
TEST(GraphMismatches, ASequenceIsNotATensor) {
  GraphInterface graph{{{"input_ids", true, kI64, {1, 32}}, {"attention_mask", false, {}, {}}},
                       {{"text_features", true, kF32, {1, -1, 256}}, {"text_mask", true, kBool, {1, 32}}}};
  EXPECT_THAT(graph_mismatches(graph, GraphKind::Text), ElementsAre("input attention_mask is not a tensor"));
}

// The stand-in set has the real graphs' names and types with small feature maps:
// it passes, and each broken variant fails for its own reason.
TEST(ModelFileMismatches, TheStandInSetAndItsBrokenVariants) {
  ASSERT_NE(test::test_ort_runtime(), nullptr);
  const fs::path models = test::stand_in_models_dir();
  const fs::path variants = test::stand_in_variants_dir();
  struct Case {
    fs::path file;
    GraphKind kind;
    // Holds the first mismatch expected for the file.
    std::string first;  // empty: as expected
  };
  // Sizes that only have to agree across outputs are named in the messages ("instances", "mask
  // height"), and a conflict reports the size found in each output.
  const std::vector<Case> cases = {
      {models / "vision-encoder.onnx", GraphKind::Vision, ""},
      {models / "text-encoder.onnx", GraphKind::Text, ""},
      {models / "geo-encoder-mask-decoder.onnx", GraphKind::Decoder, ""},
      {models / "text-encoder.onnx", GraphKind::Vision, "input images is missing"},
      {variants / "vision-wrong-output.onnx", GraphKind::Vision, "output fpn_feat_0 is missing"},
      {variants / "text-wrong-output.onnx", GraphKind::Text, "output text_features is missing"},
      {variants / "text-int-features.onnx", GraphKind::Text, "output text_features is i32, expected f32"},
      {variants / "text-short-features.onnx", GraphKind::Text,
       "output text_features has shape [1, 32, 128], expected [1, 32, 256]"},
      {variants / "decoder-3d-masks.onnx", GraphKind::Decoder,
       "output pred_masks has shape [3, 36, 36], expected [1, instances, mask height, mask width]"},
      {variants / "decoder-two-presence.onnx", GraphKind::Decoder,
       "output presence_logits has shape [1, 2], expected [1, 1]"},
      {variants / "decoder-two-planes.onnx", GraphKind::Decoder, "instances is 2 in pred_masks but 3 in pred_boxes"},
  };
  for (const auto& c : cases) {
    auto mismatches = model_file_mismatches(c.file, c.kind);
    // A file that opens yields a list, possibly empty; the ASSERT separates that from the error
    // case tested at the end.
    ASSERT_TRUE(mismatches) << c.file << ": " << mismatches.error().message();
    if (c.first.empty()) {
      EXPECT_THAT(*mismatches, IsEmpty()) << c.file;
    } else {
      ASSERT_FALSE(mismatches->empty()) << c.file;
      EXPECT_EQ(mismatches->front(), c.first) << c.file;
    }
  }
  // A file that is not ONNX is an EngineError::Session error, not a list of mismatches.
  auto not_a_model = model_file_mismatches(variants / "not-onnx.onnx", GraphKind::Vision);
  ASSERT_FALSE(not_a_model);
  EXPECT_TRUE(not_a_model.error().is<EngineError::Session>()) << not_a_model.error().message();
}

}  // namespace
}  // namespace tvx
