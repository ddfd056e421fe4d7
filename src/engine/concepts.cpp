/*
 * Splits a prompt into concept phrases: the whole trimmed prompt comes first, then the pieces left
 * after every piece is cut at each separator in turn. Each phrase goes through push_concept, so
 * blank phrases and ASCII-case duplicates drop out. Separators are found in a lower-cased copy
 * whose byte positions line up with the original, so the pieces are sliced from the original and
 * keep their case.
 */
#include "engine/concepts.h"

#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx {
namespace {

// Applied in this order, each pass cutting every piece the one before left: "a and b, c" gives
// "a", "b" and " c", which trim to "a", "b", "c" after the whole phrase.
constexpr std::string_view kSeparators[] = {" and ", " & ", ","};

// The piece lower-cased character by character, or nothing when some character's
// lower-case form has another byte length (positions would no longer line up).
std::optional<std::string> lower_same_layout(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t start = pos;
    next_code_point(piece, pos);
    const std::string lower = tok::lower_each_char(piece.substr(start, pos - start));
    // A lower-case form of another byte length would shift every later position, so the whole
    // piece is refused.
    if (lower.size() != pos - start) return std::nullopt;
    out += lower;
  }
  return out;
}

}  // namespace

void push_concept(std::vector<std::string>& concepts, std::string_view phrase) {
  const std::string_view trimmed = trim_white_space(phrase);
  if (trimmed.empty()) return;
  for (const std::string& existing : concepts) {
    if (equal_ascii_fold(existing, trimmed)) return;
  }
  concepts.emplace_back(trimmed);
}

std::vector<std::string> cut_at_separator(std::string_view piece, std::string_view separator) {
  const auto lower = lower_same_layout(piece);
  const std::string lower_sep = tok::lower_each_char(separator);
  // An empty lowered separator would be found again at the same position forever; without a usable
  // lower copy the piece stays whole.
  if (!lower || lower_sep.empty()) return {std::string(piece)};
  std::vector<std::string> parts;
  std::size_t from = 0;
  std::size_t at = 0;
  while ((at = lower->find(lower_sep, from)) != std::string::npos) {
    parts.emplace_back(piece.substr(from, at - from));
    from = at + lower_sep.size();
  }
  parts.emplace_back(piece.substr(from));
  return parts;
}

std::vector<std::string> split_concepts(std::string_view prompt) {
  const std::string_view trimmed = trim_white_space(prompt);
  std::vector<std::string> concepts;
  push_concept(concepts, trimmed);
  std::vector<std::string> pieces{std::string(trimmed)};
  for (const std::string_view separator : kSeparators) {
    std::vector<std::string> next;
    for (const std::string& piece : pieces) {
      for (std::string& part : cut_at_separator(piece, separator)) next.push_back(std::move(part));
    }
    pieces = std::move(next);
  }
  for (const std::string& piece : pieces) push_concept(concepts, piece);
  return concepts;
}

}  // namespace tvx
