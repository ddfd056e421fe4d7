// Text encoding of one concept phrase: tokenizer.json, then the text-encoder graph.
// The result is what prompt-feature files store and the decoder takes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "runtime/ort.h"

namespace tvx {

// The text encoder's fixed input: 32 token ids, padded with CLIP's <|endoftext|> id.
inline constexpr std::size_t kTextSequenceLength = 32;
inline constexpr std::int64_t kTextPaddingId = 49407;

struct EncodedPhrase {
  std::vector<float> features;  // every value of text_features, row-major
  std::vector<bool> mask;       // every value of text_mask
};

// Token ids and attention mask widened to i64 and fixed to 32 entries: a longer
// sequence keeps its first 32, a shorter one is padded with 49407 and 0.
struct TextInputs {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> attention_mask;
};
TextInputs fix_text_inputs(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& attention_mask);

// Loads the tokenizer (on every call), encodes the phrase with its special tokens,
// and runs the session with input_ids and attention_mask. Tokenizer failures are
// Tokenizer with the tokenizer.json path; runtime failures are Inference.
EngineResult<EncodedPhrase> encode_phrase(Ort::Session& session, const std::filesystem::path& tokenizer_json,
                                          std::string_view phrase);

}  // namespace tvx
