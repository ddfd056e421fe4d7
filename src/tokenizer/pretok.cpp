// Pre-tokenizers: Split, ByteLevel, Whitespace, WhitespaceSplit and Sequence.
#include <algorithm>
#include <optional>

#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx::tok {
namespace {

// The word pattern of byte-level files that ask for its regex.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Used by the Whitespace pre-tokenizer with inverted, removed matching, so runs of word characters
// and runs of other non-space characters survive, while the whitespace between them is dropped.
constexpr std::string_view kWhitespacePattern = R"(\w+|[^\w\s]+)";

// One stretch of the text being split, with whether it counts as a match; with invert set, the
// pattern's own matches count as non-matches and the gaps count as matches.
struct Piece {
  Span span;
  bool is_match;
};

// A step whose output is at most a few times its input, charged once it is made.
template <class F>
PreTokenizer charged(F step) {
  // The charge is the total size of every piece after the step, not just the growth, so each step
  // in a Sequence charges its whole output again; the step itself runs before the check.
  return [step = std::move(step)](std::vector<std::string>& pieces, Budget& budget) -> Result<void, Error> {
    step(pieces);
    std::size_t bytes = 0;
    for (const std::string& piece : pieces) bytes += piece.size();
    return budget.charge(bytes, "the pre-tokenizer");
  };
}

// A non-string value is read as an empty name and so fails like any unknown behavior.
Result<SplitBehavior, Error> behavior_from(const Json& json) {
  const std::string name = json.is_string() ? json.get<std::string>() : std::string();
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return fail(Error("unsupported split behavior ") + quoted_form(name));
}

// Applies a pattern to every current piece, replacing it by its parts.
PreTokenizer splitter(Pattern pattern, SplitBehavior behavior, bool invert) {
  // Each piece is matched on its own, so no part ever spans two pieces from an earlier step; the
  // order of pieces and parts is kept.
  return charged([pattern = std::move(pattern), behavior, invert](std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
      for (std::string& part : split_pieces(piece, pattern.find_all(piece), behavior, invert)) {
        out.push_back(std::move(part));
      }
    }
    pieces = std::move(out);
  });
}

Result<PreTokenizer, Error> regex_splitter(std::string_view regex, SplitBehavior behavior, bool invert) {
  // The regex is wrapped as {"Regex": ...} so it compiles through the same path, with the same
  // error text, as a Split pattern read from the file.
  auto pattern = Pattern::from_json(Json{{"Regex", std::string(regex)}});
  if (!pattern) return fail(pattern.error());
  return splitter(std::move(*pattern), behavior, invert);
}

// Returns the fallback when the key is missing or holds a non-boolean, so a mistyped flag is
// ignored rather than rejected.
bool flag(const Json& json, const char* key, bool fallback) {
  const auto it = json.find(key);
  return it != json.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// Gaps and matches are laid out in text order, then kept, dropped or merged by the behavior; the
// matches must be sorted and non-overlapping, as find_all yields them. Example with "a-b" and one
// match [1,2): Isolated gives "a","-","b"; Removed gives "a","b"; MergedWithPrevious gives
// "a-","b"; MergedWithNext gives "a","-b".
std::vector<std::string> split_pieces(std::string_view text, const std::vector<Span>& matches, SplitBehavior behavior,
                                      bool invert) {
  std::vector<Piece> all;
  std::size_t last = 0;
  for (const Span& m : matches) {
    // A gap is recorded only when text lies before the match, so adjacent matches add no empty
    // gap.
    if (m.begin > last) all.push_back({{last, m.begin}, invert});
    all.push_back({m, !invert});
    last = m.end;
  }
  // The text after the last match, or the whole text when nothing matched.
  if (last < text.size()) all.push_back({{last, text.size()}, invert});

  std::vector<Span> kept;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Piece& p : all) {
        if (!p.is_match) kept.push_back(p.span);
      }
      break;
    case SplitBehavior::Isolated:
      for (const Piece& p : all) kept.push_back(p.span);
      break;
    case SplitBehavior::Contiguous: {
      bool previous_match = false;
      for (const Piece& p : all) {
        // Consecutive matches join into one piece, e.g. matches [1,2) and [2,3) in "a--b" become
        // "--"; a non-match always starts a new piece.
        if (p.is_match && previous_match && !kept.empty()) {
          kept.back().end = p.span.end;
        } else {
          kept.push_back(p.span);
        }
        previous_match = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous_match = false;
      for (const Piece& p : all) {
        // A match joins the piece before it only when that piece is not itself a match; a match
        // that comes first, with nothing before it, stands alone.
        if (p.is_match && !previous_match && !kept.empty()) {
          kept.back().end = p.span.end;
        } else {
          kept.push_back(p.span);
        }
        previous_match = p.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      // The mirror image of merging with the previous piece, walked from the end.
      bool previous_match = false;
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->is_match && !previous_match && !kept.empty()) {
          kept.back().begin = it->span.begin;
        } else {
          kept.push_back(it->span);
        }
        previous_match = it->is_match;
      }
      // Restores text order after the backward walk.
      std::reverse(kept.begin(), kept.end());
      break;
    }
  }
  std::vector<std::string> out;
  for (const Span& s : kept) {
    // Empty spans are dropped, so no output piece is ever an empty string.
    if (s.end > s.begin) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  }
  return out;
}

Result<PreTokenizer, Error> load_pre_tokenizer(const Json& json, int depth) {
  // A null entry yields an empty PreTokenizer, which callers test and skip.
  if (json.is_null()) return PreTokenizer();
  if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) {
    return fail(Error("a pre-tokenizer has no type"));
  }
  const std::string type = json["type"].get<std::string>();
  if (type == "Split") {
    if (!json.contains("pattern")) return fail(Error("Split pre-tokenizer without a pattern"));
    auto pattern = Pattern::from_json(json["pattern"]);
    if (!pattern) return fail(pattern.error());
    auto behavior = behavior_from(member(json, "behavior"));
    if (!behavior) return fail(behavior.error());
    return splitter(std::move(*pattern), *behavior, flag(json, "invert", false));
  }
  if (type == "ByteLevel") {
    // Both add_prefix_space and use_regex default to true when absent.
    const bool prefix = flag(json, "add_prefix_space", true);
    std::optional<Pattern> words;
    if (flag(json, "use_regex", true)) {
      auto pattern = Pattern::from_json(Json{{"Regex", std::string(kByteLevelPattern)}});
      if (!pattern) return fail(pattern.error());
      words = std::move(*pattern);
    }
    return charged([prefix, words = std::move(words)](std::vector<std::string>& pieces) {
      std::vector<std::string> out;
      for (std::string& piece : pieces) {
        // Empty pieces are dropped entirely: they get neither a prefix space nor any output.
        if (piece.empty()) continue;
        // Example: "hi" becomes " hi" before splitting, so the first word is split and encoded
        // like a word that follows a space.
        if (prefix && piece.front() != ' ') piece.insert(piece.begin(), ' ');
        // Isolated keeps both the regex's words and any text between them; without the regex the
        // whole piece is encoded as one part.
        const std::vector<std::string> parts =
            words ? split_pieces(piece, words->find_all(piece), SplitBehavior::Isolated, false)
                  : std::vector<std::string>{std::move(piece)};
        for (const std::string& part : parts) out.push_back(byte_level_encode(part));
      }
      pieces = std::move(out);
    });
  }
  // Example: "hi, you" gives "hi", ",", "you"; the matches are kept and the whitespace gaps
  // removed.
  if (type == "Whitespace") return regex_splitter(kWhitespacePattern, SplitBehavior::Removed, true);
  if (type == "WhitespaceSplit") {
    return charged([](std::vector<std::string>& pieces) {
      std::vector<std::string> out;
      for (const std::string& piece : pieces) {
        std::size_t pos = 0;
        std::string word;
        // Each step decodes one code point; whitespace ends the current word and is discarded,
        // other code points append their original bytes. Example: " a  b " yields "a" and "b".
        while (pos < piece.size()) {
          const std::size_t start = pos;
          if (is_white_space(next_code_point(piece, pos))) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
          } else {
            word.append(piece, start, pos - start);
          }
        }
        if (!word.empty()) out.push_back(std::move(word));
      }
      pieces = std::move(out);
    });
  }
  if (type == "Sequence") {
    const auto it = json.find("pretokenizers");
    if (it == json.end() || !it->is_array()) return fail(Error("Sequence pre-tokenizer without pretokenizers"));
    // The depth counts the enclosing Sequences; each nested list is loaded with one more.
    if (depth >= kMaxComponentNesting) return fail(too_deep("pre-tokenizer"));
    std::vector<PreTokenizer> steps;
    for (const Json& step : *it) {
      auto p = load_pre_tokenizer(step, depth + 1);
      if (!p) return fail(p.error());
      // Empty steps from null entries are skipped, so the chain holds only callable steps.
      if (*p) steps.push_back(std::move(*p));
    }
    return PreTokenizer(
        [steps = std::move(steps)](std::vector<std::string>& pieces, Budget& budget) -> Result<void, Error> {
          for (const auto& step : steps) {
            // Stops at the first failing step and returns its error; the pieces may by then be
            // partly transformed.
            if (auto done = step(pieces, budget); !done) return done;
          }
          return {};
        });
  }
  return fail(Error("unsupported pre-tokenizer type ") + quoted_form(type));
}

}  // namespace tvx::tok
