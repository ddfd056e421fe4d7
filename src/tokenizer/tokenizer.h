// Tokenizer: reads a tokenizer.json file (normalizer, pre-tokenizer, BPE model,
// post-processor, added tokens) and turns text into token ids the way that file
// format defines. Padding and truncation settings in the file are not applied:
// callers fix the sequence length themselves. A file nested far deeper than a real
// one (Sequence components past 64 levels, JSON past 256) or with more than 64
// post-processors is refused, not recursed into; merging a word of n characters costs
// O(n log n). Encoding n bytes of text may cost 4096 + 32n bytes and tokens in all,
// every step's output counted: a file whose steps multiply the text or the tokens
// makes encoding fail, not grow without end.
//
// A Tokenizer is a cheap-to-copy immutable value: copies share the loaded tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tvx {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for every token: no padding is added
  std::vector<std::string> tokens;            // the vocabulary text of each id
};

namespace tok {
struct Pipeline;
}

// The largest tokenizer.json read. Real ones are a few megabytes; a file far larger
// is not one, and would be read whole into memory.
inline constexpr std::uint64_t kMaxTokenizerFileBytes = std::uint64_t{64} << 20;

class Tokenizer {
 public:
  // Errors are one-line texts; an unsupported component names its type.
  static Result<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static Result<Tokenizer, std::string> from_json(std::string_view json);

  // Text must be UTF-8. With add_special_tokens the file's post-processor adds its
  // special tokens; added tokens inside the text are matched either way.
  Result<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // Every (token, id) of the model, plus the added tokens when asked; sorted by id, then text.
  std::vector<std::pair<std::string, std::uint32_t>> vocabulary(bool with_added_tokens) const;

  // Whether the pre-tokenizer maps bytes to the byte-level alphabet, so that the
  // vocabulary's texts are in that alphabet rather than plain UTF-8.
  bool byte_level() const;

 private:
  explicit Tokenizer(std::shared_ptr<const tok::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::shared_ptr<const tok::Pipeline> pipeline_;
};

// Reads a byte-level alphabet text back into its bytes; nothing when a character is
// outside the alphabet or the bytes are not valid UTF-8.
std::optional<std::string> byte_level_decode(std::string_view text);

}  // namespace tvx
