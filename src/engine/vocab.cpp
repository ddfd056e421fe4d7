/*
 * Checks a prompt against a tokenizer's vocabulary before any model loads. check_prompt_vocabulary
 * loads a Vocabulary whose set of whole words comes from the entries that carry the end-of-word
 * marker. It splits the prompt into lower-cased words and looks each one up in that set; a word
 * not found there is tokenized and judged by the length of its pieces. The first unknown word gets
 * suggestions from the whole words within distance two. The Tokenizer stays inside Vocabulary
 * because in_vocabulary still encodes with it.
 */
#include "engine/vocab.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/env.h"
#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx {
namespace {

// Suffix of a token that closes a word. Only entries that carry it become whole words, and
// in_vocabulary strips it before it measures a token.
constexpr std::string_view kEndOfWord = "</w>";
// Suggestions lie within two edits: a typo or two, or a swapped pair, while a word three
// edits away is most often another word altogether.
constexpr std::size_t kMaxDistance = 2;

bool ends_with_marker(std::string_view text) {
  return text.size() >= kEndOfWord.size() && text.substr(text.size() - kEndOfWord.size()) == kEndOfWord;
}

// Full lower-case mapping of the whole word, with its context (final sigma).
std::string lower_word(std::string_view word) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Optimal string alignment distance, or nothing once it must exceed kMaxDistance.
std::optional<std::size_t> bounded_osa(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Three rolling rows: two_up is row i-2, which transpositions need; up is row i-1; row is the
  // row being filled. Row 0 is the cost of building each prefix of b from nothing.
  std::vector<std::size_t> two_up(m + 1), up(m + 1), row(m + 1);
  for (std::size_t j = 0; j <= m; ++j) up[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    row[0] = i;
    std::size_t row_min = row[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({up[j] + 1, row[j - 1] + 1, up[j - 1] + cost});
      // An adjacent swap costs one edit, so "ab" against "ba" ends at 1 here, where insertions,
      // deletions and substitutions alone would need 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, two_up[j - 2] + 1);
      row[j] = d;
      row_min = std::min(row_min, d);
    }
    // Each later cell is built from this row or from the row above plus one. Once every cell of
    // this row is past the limit, no later cell can come back under it, so the pair is dropped
    // early.
    if (row_min > kMaxDistance) return std::nullopt;
    std::swap(two_up, up);
    std::swap(up, row);
  }
  return up[m];
}

// A byte-level vocabulary's single-byte entries decode to control characters and
// punctuation: known to the check, but no word to offer.
bool offerable(std::string_view entry) {
  for (std::size_t pos = 0; pos < entry.size();) {
    const char32_t c = next_code_point(entry, pos);
    if (tok::is_alphabetic(c) || tok::is_numeric(c)) return true;
  }
  return false;
}

}  // namespace

EngineResult<Vocabulary> load_vocabulary(const std::filesystem::path& tokenizer_json) {
  auto tokenizer = Tokenizer::from_file(tokenizer_json);
  // The tokenizer's texts may quote the file's own bytes.
  if (!tokenizer) return fail(EngineError(EngineError::Tokenizer{tokenizer_json, one_line_text(tokenizer.error())}));
  Vocabulary vocab{std::move(*tokenizer), {}};
  const bool byte_level = vocab.tokenizer.byte_level();
  for (const auto& [token, id] : vocab.tokenizer.vocabulary(true)) {
    // Entries without the marker are still known through the tokenizer fallback in in_vocabulary,
    // but they are never suggested.
    if (!ends_with_marker(token)) continue;
    const std::string_view word = std::string_view(token).substr(0, token.size() - kEndOfWord.size());
    if (!byte_level) {
      vocab.whole_words.emplace(word);
    } else if (auto plain = byte_level_decode(word)) {
      // Byte-level entries spell non-ASCII words in stand-in characters; read them back
      // so that "café" can match and no suggestion shows the stand-ins.
      vocab.whole_words.emplace(std::move(*plain));
    }
  }
  return vocab;
}

// next_code_point consumes the separator that ends a word before the break, so pos resumes past
// it. For "don't, 42 cats" the calls give "don't", then "cats" ("42" has no letter), then nothing.
std::optional<std::string> prompt_words_next(std::string_view prompt, std::size_t& pos) {
  while (pos < prompt.size()) {
    const std::size_t begin = pos;
    std::size_t end = pos;
    bool has_letter = false;
    while (pos < prompt.size()) {
      const char32_t c = next_code_point(prompt, pos);
      const bool letter = tok::is_alphabetic(c);
      if (!(letter || tok::is_numeric(c) || c == U'\'')) break;
      has_letter = has_letter || letter;
      end = pos;
    }
    if (has_letter) return lower_word(prompt.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::vector<std::string> prompt_words(std::string_view prompt) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (auto word = prompt_words_next(prompt, pos)) words.push_back(std::move(*word));
  return words;
}

bool in_vocabulary(const Vocabulary& vocab, std::string_view word) {
  if (word.empty()) return true;
  if (vocab.whole_words.count(std::string(word))) return true;
  // For a word that is not a whole word, the code encodes it without special tokens. The word is
  // known only when every piece has three or more characters; a failed or empty encoding counts as
  // unknown.
  auto encoding = vocab.tokenizer.encode(word, false);
  if (!encoding || encoding->tokens.empty()) return false;
  for (std::string_view token : encoding->tokens) {
    while (ends_with_marker(token)) token.remove_suffix(kEndOfWord.size());
    // A piece that is not valid UTF-8 on its own, as when a byte-level split runs through a
    // multibyte character, makes the word unknown.
    if (!tok::valid_utf8(token) || tok::code_points(token).size() <= 2) return false;
  }
  return true;
}

std::vector<std::string> unknown_prompt_words(const Vocabulary& vocab, std::string_view prompt) {
  std::vector<std::string> unknown;
  for (std::string& word : prompt_words(prompt)) {
    if (in_vocabulary(vocab, word)) continue;
    if (std::find(unknown.begin(), unknown.end(), word) == unknown.end()) unknown.push_back(std::move(word));
  }
  return unknown;
}

std::optional<std::size_t> vocab_distance_filter(std::string_view word, std::string_view entry) {
  const auto differ = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
  // Byte lengths are compared before any decoding, so most entries of a large vocabulary are
  // dropped without building code-point vectors.
  if (differ(word.size(), entry.size()) > kMaxDistance) return std::nullopt;
  const auto a = tok::code_points(word);
  const auto b = tok::code_points(entry);
  if (differ(a.size(), b.size()) > kMaxDistance) return std::nullopt;
  const auto d = bounded_osa(a, b);
  // Distance 0 means the entry is the word itself, which is no suggestion.
  if (!d || *d < 1 || *d > kMaxDistance) return std::nullopt;
  return d;
}

std::vector<std::string> suggest_words(const Vocabulary& vocab, std::string_view word, std::size_t max_count) {
  std::vector<std::pair<std::size_t, const std::string*>> kept;
  for (const std::string& entry : vocab.whole_words) {
    if (!offerable(entry)) continue;
    if (const auto d = vocab_distance_filter(word, entry)) kept.emplace_back(*d, &entry);
  }
  // Sorted nearest first, then in byte order. For "cat", the entries "cart" and "cut" are both at
  // distance 1, so they sort as "cart" then "cut", ahead of any entry at distance 2.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : *x.second < *y.second;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < max_count; ++i) out.push_back(*kept[i].second);
  return out;
}

EngineResult<void> check_prompt_vocabulary(const EngineOptions& options) {
  if (options.allow_unknown_words) return {};
  const std::filesystem::path file = options.models_dir / "tokenizer.json";
  if (!is_file(file)) return {};
  auto vocab = load_vocabulary(file);
  if (!vocab) return fail(vocab.error());
  auto words = unknown_prompt_words(*vocab, options.text_prompt);
  if (words.empty()) return {};
  // Only the first unknown word gets suggestions; the error still lists every unknown word.
  auto suggestions = suggest_words(*vocab, words.front(), 3);  // a "Did you mean" read at a glance
  return fail(
      EngineError(EngineError::PromptNotInVocabulary{options.text_prompt, std::move(words), std::move(suggestions)}));
}

}  // namespace tvx
