// Prompt vocabulary check: before any model loads, refuse a prompt holding a word the
// tokenizer's vocabulary does not know, with close suggestions for the first one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/options.h"
#include "tokenizer/tokenizer.h"

namespace tvx {

struct Vocabulary {
  Tokenizer tokenizer;
  // Entries ending in "</w>" with the marker removed; for a byte-level vocabulary,
  // read back through the byte table into plain UTF-8 (entries that do not form
  // valid UTF-8 are left out).
  std::unordered_set<std::string> whole_words;
};

// Success when allow_unknown_words is set or the models folder has no tokenizer.json;
// else Tokenizer (the file cannot be loaded) or PromptNotInVocabulary.
EngineResult<void> check_prompt_vocabulary(const EngineOptions& options);

EngineResult<Vocabulary> load_vocabulary(const std::filesystem::path& tokenizer_json);

// Unknown words of the prompt, each once, in order of first occurrence.
std::vector<std::string> unknown_prompt_words(const Vocabulary& vocab, std::string_view prompt);

// Known when empty, a whole word, or assembled only from tokens longer than two
// characters (trailing "</w>" not counted).
bool in_vocabulary(const Vocabulary& vocab, std::string_view word);

// Whole words within optimal-string-alignment distance 1 or 2 of the word, nearest
// first, ties in byte order; at most `max_count`. Entries without a letter or a digit
// are never offered.
std::vector<std::string> suggest_words(const Vocabulary& vocab, std::string_view word, std::size_t max_count);

// The word splitter: the next lower-cased word at or after `pos` (cut at every
// character that is neither alphanumeric nor U+0027, pieces without a letter skipped),
// advancing `pos`; nothing at the end of the prompt.
std::optional<std::string> prompt_words_next(std::string_view prompt, std::size_t& pos);
std::vector<std::string> prompt_words(std::string_view prompt);

// The candidate filter of suggest_words: the distance between word and entry when the
// byte and character lengths differ by at most 2 and the distance is 1 or 2.
std::optional<std::size_t> vocab_distance_filter(std::string_view word, std::string_view entry);

}  // namespace tvx
