/*
 * Turns a phrase into text features. It tokenizes the phrase, pads or truncates the ids and
 * attention mask to `kTextSequenceLength`, and runs the text encoder with both as [1, length]
 * int64 tensors. After checking the element types, it copies the two outputs into owned vectors.
 */
#include "engine/text_encoding.h"

#include <array>

#include "platform/text.h"
#include "tokenizer/tokenizer.h"

namespace tvx {

// Ids and mask are filled separately: with a length of 32 and 5 tokens, positions 0 to 4 hold the
// tokens, and the rest hold `kTextPaddingId` with mask 0. Anything past the length is cut off.
TextInputs fix_text_inputs(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& attention_mask) {
  TextInputs inputs;
  inputs.ids.assign(kTextSequenceLength, kTextPaddingId);
  inputs.attention_mask.assign(kTextSequenceLength, 0);
  for (std::size_t i = 0; i < ids.size() && i < kTextSequenceLength; ++i) inputs.ids[i] = ids[i];
  for (std::size_t i = 0; i < attention_mask.size() && i < kTextSequenceLength; ++i) {
    inputs.attention_mask[i] = attention_mask[i];
  }
  return inputs;
}

EngineResult<EncodedPhrase> encode_phrase(Ort::Session& session, const std::filesystem::path& tokenizer_json,
                                          std::string_view phrase) {
  // The tokenizer is loaded from its file on every call.
  auto tokenizer = Tokenizer::from_file(tokenizer_json);
  // The tokenizer's texts may quote the file's own bytes.
  if (!tokenizer) return fail(EngineError(EngineError::Tokenizer{tokenizer_json, one_line_text(tokenizer.error())}));
  auto encoding = tokenizer->encode(phrase, true);
  if (!encoding) return fail(EngineError(EngineError::Tokenizer{tokenizer_json, one_line_text(encoding.error())}));
  TextInputs inputs = fix_text_inputs(encoding->ids, encoding->attention_mask);

  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // A batch of one sequence.
    const std::array<std::int64_t, 2> shape = {1, static_cast<std::int64_t>(kTextSequenceLength)};
    std::array<Ort::Value, 2> tensors = {
        Ort::Value::CreateTensor<std::int64_t>(memory, inputs.ids.data(), inputs.ids.size(), shape.data(),
                                               shape.size()),
        Ort::Value::CreateTensor<std::int64_t>(memory, inputs.attention_mask.data(), inputs.attention_mask.size(),
                                               shape.data(), shape.size())};
    const std::array<const char*, 2> input_names = {"input_ids", "attention_mask"};
    const std::array<const char*, 2> output_names = {"text_features", "text_mask"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), tensors.data(), tensors.size(),
                               output_names.data(), output_names.size());

    EncodedPhrase result;
    // The outputs come back in the order of `output_names`.
    Ort::Value& features = outputs[0];
    Ort::Value& mask = outputs[1];
    auto features_info = features.GetTensorTypeAndShapeInfo();
    auto mask_info = mask.GetTensorTypeAndShapeInfo();
    // The element types are checked here: the wrapper's typed access does not.
    if (features_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(EngineError(EngineError::Inference{"text_features is not a tensor of f32"}));
    }
    if (mask_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) {
      return fail(EngineError(EngineError::Inference{"text_mask is not a tensor of bool"}));
    }
    const std::size_t feature_count = features_info.GetElementCount();
    const float* feature_data = features.GetTensorMutableData<float>();
    // Copied out so that the result outlives `outputs`.
    result.features.assign(feature_data, feature_data + feature_count);
    const std::size_t mask_count = mask_info.GetElementCount();
    const bool* mask_data = mask.GetTensorMutableData<bool>();
    // The bool flags are copied element by element into the result's mask.
    result.mask.assign(mask_data, mask_data + mask_count);
    return result;
  } catch (const std::exception& e) {
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
