// The tokenizer's components, loaded from the JSON of a tokenizer.json file.
// Internal to the tokenizer; tests reach the byte-level table through tokenizer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tvx::tok {

using Json = nlohmann::json;
using Error = std::string;

// The member of an object, or a null value when absent (never a copy).
const Json& member(const Json& json, const char* key);

// --- Unicode text -----------------------------------------------------------

bool valid_utf8(std::string_view text);
std::vector<char32_t> code_points(std::string_view text);  // text must be valid UTF-8
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);  // general category Nd, Nl or No
// Full lower-case mapping of each character on its own, with no context.
std::string lower_each_char(std::string_view text);

// --- Byte-level alphabet ----------------------------------------------------

// The printable character that stands for each byte.
char32_t byte_to_char(std::uint8_t byte);
// The byte a character of the alphabet stands for; nothing for other characters.
std::optional<std::uint8_t> char_to_byte(char32_t c);
// Every byte of the text as its stand-in character, UTF-8 encoded.
std::string byte_level_encode(std::string_view text);

// --- Patterns ---------------------------------------------------------------

struct Span {
  std::size_t begin;
  std::size_t end;
};

// A compiled Oniguruma expression (UTF-8). Searching a shared one is read-only.
class Regex {
 public:
  static Result<Regex, Error> compile(std::string_view pattern);
  // Non-overlapping matches, left to right; empty matches are not reported.
  std::vector<Span> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// The {"String": ...} or {"Regex": ...} pattern of Split and Replace.
class Pattern {
 public:
  static Result<Pattern, Error> from_json(const Json& json);
  std::vector<Span> find_all(std::string_view text) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

// --- Growth -----------------------------------------------------------------

// What encoding one text may cost. Every step charges what it puts out (bytes of text,
// tokens) to one budget sized by the input, so a file whose steps multiply their input
// (a Replace with a long content, templates that repeat the sequence, a Sequence of
// such steps) fails long before it takes all memory. The text encoder reads 32 tokens;
// a real file charges a few times the input's bytes.
inline constexpr std::size_t kBudgetFloor = 4096;
inline constexpr std::size_t kBudgetPerInputByte = 32;

class Budget {
 public:
  explicit Budget(std::size_t input_bytes)
      : input_(input_bytes), limit_(kBudgetFloor + kBudgetPerInputByte * input_bytes) {}
  std::size_t left() const { return limit_ - used_; }
  // `step` names what grew ("the post-processor"); the error says how far it may go.
  Result<void, Error> charge(std::size_t amount, const char* step);

 private:
  std::size_t input_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

// --- Components -------------------------------------------------------------

using Normalizer = std::function<Result<std::string, Error>(std::string_view, Budget&)>;
using PreTokenizer = std::function<Result<void, Error>(std::vector<std::string>&, Budget&)>;

// A token of an encoding under way. Its text lives in the loaded tables, which
// outlive every encoding, so that a long token repeated costs no copies.
struct Token {
  std::uint32_t id;
  std::string_view text;
};
// A token a post-processor adds, owning its text.
struct SpecialToken {
  std::uint32_t id;
  std::string text;
};
using PostProcessor = std::function<Result<void, Error>(std::vector<Token>&, Budget&)>;

// How deep Sequence components may nest (a real file nests two or three) and how deep
// the JSON itself may nest: both loading and the built components recurse per level,
// so a hostile file must not choose how deep the stack goes.
inline constexpr int kMaxComponentNesting = 64;
inline constexpr int kMaxJsonNesting = 256;
// How many post-processors one file may hold besides Sequences (a real one holds one or
// two): each may multiply the tokens.
inline constexpr int kMaxPostProcessorSteps = 64;

// The parse callback that stops the parser, throwing TooDeep, at a container nested
// deeper than kMaxJsonNesting: the parser itself does not recurse, but a deep document
// takes time and memory out of all proportion to its size, and copies recurse.
struct TooDeep {};
bool refuse_deep_nesting(int depth, Json::parse_event_t event, Json& parsed);

// "Sequence <what>s nest deeper than 64 levels".
Error too_deep(const char* what);

// A null or absent component loads as an empty function. `depth` counts the Sequences
// around the component.
Result<Normalizer, Error> load_normalizer(const Json& json, int depth = 0);
Result<PreTokenizer, Error> load_pre_tokenizer(const Json& json, int depth = 0);

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
// Pieces of `text` cut at the pattern's matches (or between them, inverted).
std::vector<std::string> split_pieces(std::string_view text, const std::vector<Span>& matches, SplitBehavior behavior,
                                      bool invert);

class Bpe {
 public:
  static Result<Bpe, Error> from_json(const Json& json);
  // Appends the tokens of one pre-tokenized word; their texts are the model's own.
  Result<void, Error> tokenize(std::string_view word, std::vector<Token>& out) const;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(std::uint32_t id) const;
  const std::unordered_map<std::string, std::uint32_t>& vocab() const { return vocab_; }

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  static std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }
  void merge_word(std::vector<std::uint32_t>& symbols) const;

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint32_t, std::string> tokens_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::string> unk_token_;
  std::string prefix_;  // continuing_subword_prefix
  std::string suffix_;  // end_of_word_suffix
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
};

Result<PostProcessor, Error> load_post_processor(const Json& json);

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// A stretch of input: either plain text still to tokenize, or one added token.
struct Segment {
  std::string text;
  const AddedToken* added = nullptr;
};

// Finds the added tokens among `tokens` in the text, leftmost first and longest at a
// position, honouring single_word, lstrip and rstrip. `forms` holds the text each
// token is matched by (its content, or its normalized content).
std::vector<Segment> split_added_tokens(std::string_view text, const std::vector<const AddedToken*>& tokens,
                                        const std::vector<std::string>& forms);

struct Pipeline {
  std::vector<AddedToken> added;
  std::vector<const AddedToken*> raw_added;  // matched before normalisation
  std::vector<std::string> raw_forms;
  std::vector<const AddedToken*> normalized_added;  // matched in normalized text
  std::vector<std::string> normalized_forms;
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  Bpe model;
  PostProcessor post_processor;
  bool byte_level = false;
};

}  // namespace tvx::tok
