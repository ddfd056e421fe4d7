// The BPE model: characters of a word are looked up, then adjacent pairs are merged,
// lowest merge rank first (the leftmost pair among equal ranks), until no pair merges.
// A word of n characters costs O(n log n).
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>

#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx::tok {
namespace {

// Absent, null and non-string members all read as no value.
std::optional<std::string> optional_text(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a boolean true counts. A missing key, null, or the string "true" all give false.
bool flag(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_boolean() && it->get<bool>();
}

// Accepts "a b" with exactly one space, or a two-string array. Both "ab" and "a b c" are refused,
// and "a " splits into "a" and an empty token, which then has to be in the vocabulary.
Result<std::pair<std::string, std::string>, Error> merge_pair(const Json& entry) {
  if (entry.is_string()) {
    const std::string text = entry.get<std::string>();
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
      return fail(Error("merge ") + quoted_form(text) + " is not two tokens separated by a space");
    }
    return std::make_pair(text.substr(0, space), text.substr(space + 1));
  }
  if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
    return std::make_pair(entry[0].get<std::string>(), entry[1].get<std::string>());
  }
  return fail(Error("a merge must be \"a b\" or [\"a\", \"b\"]"));
}

}  // namespace

Result<Bpe, Error> Bpe::from_json(const Json& json) {
  if (!json.is_object()) return fail(Error("the tokenizer has no model"));
  // A present type must be the string "BPE". A model with no type is accepted only if it has a
  // merges key.
  if (json.contains("type")) {
    const std::string type = json["type"].is_string() ? json["type"].get<std::string>() : "";
    if (type != "BPE") return fail(Error("unsupported model type ") + quoted_form(type));
  } else if (!json.contains("merges")) {
    return fail(Error("the model has no type"));
  }
  // A dropout of 0 or a non-number is accepted; only a positive value is refused.
  if (const auto d = json.find("dropout"); d != json.end() && d->is_number() && d->get<double>() > 0.0) {
    return fail(Error("BPE dropout is not supported"));
  }
  Bpe bpe;
  const auto vocab = json.find("vocab");
  if (vocab == json.end() || !vocab->is_object()) return fail(Error("the BPE model has no vocab"));
  bpe.vocab_.reserve(vocab->size());
  bpe.tokens_.reserve(vocab->size());
  for (const auto& [token, id] : vocab->items()) {
    // Ids must be unsigned integers that fit in 32 bits, so negative or fractional ids fail. When
    // two tokens share an id, emplace keeps the first in tokens_ for the reverse lookup.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(Error("vocab entry ") + quoted_form(token) + " has no valid id");
    }
    const auto value = id.get<std::uint32_t>();
    bpe.vocab_.emplace(token, value);
    bpe.tokens_.emplace(value, token);
  }
  bpe.unk_token_ = optional_text(json, "unk_token");
  bpe.prefix_ = optional_text(json, "continuing_subword_prefix").value_or("");
  bpe.suffix_ = optional_text(json, "end_of_word_suffix").value_or("");
  bpe.fuse_unk_ = flag(json, "fuse_unk");
  bpe.byte_fallback_ = flag(json, "byte_fallback");
  bpe.ignore_merges_ = flag(json, "ignore_merges");

  const auto merges = json.find("merges");
  if (merges != json.end() && !merges->is_null()) {
    if (!merges->is_array()) return fail(Error("the BPE merges are not a list"));
    bpe.merges_.reserve(merges->size());
    // A merge's rank is its position in the list, and lower ranks merge first. A pair listed twice
    // is overwritten by its later entry, with the later rank.
    std::uint32_t rank = 0;
    for (const Json& entry : *merges) {
      auto pair = merge_pair(entry);
      if (!pair) return fail(pair.error());
      const auto& [a, b] = *pair;
      const auto a_id = bpe.token_to_id(a);
      const auto b_id = bpe.token_to_id(b);
      if (!a_id) return fail(Error("merge token ") + quoted_form(a) + " is not in the vocabulary");
      if (!b_id) return fail(Error("merge token ") + quoted_form(b) + " is not in the vocabulary");
      // With a subword prefix, the right-hand token's prefix disappears in the merge.
      const bool drop_prefix = !bpe.prefix_.empty() && b.compare(0, bpe.prefix_.size(), bpe.prefix_) == 0;
      // With prefix "##", the merge "un" + "##able" must exist as "unable". When b lacks the
      // prefix, the two tokens are simply concatenated.
      const std::string merged = a + b.substr(drop_prefix ? bpe.prefix_.size() : 0);
      const auto merged_id = bpe.token_to_id(merged);
      if (!merged_id) return fail(Error("merged token ") + quoted_form(merged) + " is not in the vocabulary");
      // The key holds a's id in the high 32 bits and b's id in the low 32.
      bpe.merges_[pair_key(*a_id, *b_id)] = Merge{rank++, *merged_id};
    }
  }
  return bpe;
}

std::optional<std::uint32_t> Bpe::token_to_id(std::string_view token) const {
  // Each lookup builds a std::string, because the map is keyed by std::string.
  const auto it = vocab_.find(std::string(token));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* Bpe::id_to_token(std::uint32_t id) const {
  const auto it = tokens_.find(id);
  // The pointer points into tokens_ and stays valid while this Bpe lives.
  return it == tokens_.end() ? nullptr : &it->second;
}

// The symbols form a linked list over their first positions, and a queue holds every
// mergeable pair ordered by (rank, left position): the pair the plain "rescan and take
// the lowest rank, leftmost first" rule would choose is always at its top. Merging
// changes only the pairs on either side of the merged symbol, which are pushed anew;
// entries whose two symbols are no longer what they were pushed with are skipped.
void Bpe::merge_word(std::vector<std::uint32_t>& symbols) const {
  const std::size_t n = symbols.size();
  // Zero or one symbol has no pair to merge.
  if (n < 2) return;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> prev(n);
  std::vector<std::size_t> next(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kNone : i - 1;
    next[i] = i + 1 == n ? kNone : i + 1;
  }
  struct Candidate {
    std::uint32_t rank;
    std::size_t left;
    std::uint32_t left_id;
    std::uint32_t right_id;
    std::uint32_t merged_id;
    // Used with std::greater, this makes the queue a min-heap: lowest rank on top, and among equal
    // ranks the smallest left position.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Records both ids at push time, so a later pop can tell whether its pair has changed.
  const auto push_pair = [&](std::size_t left) {
    if (left == kNone || next[left] == kNone) return;
    const std::uint32_t a = symbols[left];
    const std::uint32_t b = symbols[next[left]];
    const auto it = merges_.find(pair_key(a, b));
    if (it != merges_.end()) queue.push({it->second.rank, left, a, b, it->second.id});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) push_pair(i);

  std::vector<bool> removed(n, false);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    const std::size_t right = next[c.left];
    // For [a,b,c] with (a,b) at rank 0 and (b,c) at rank 1: (a,b) merges at 0 and removes 1. The
    // queued (b,c) at left 1 is then skipped because removed[1] is set, and push_pair(0) queues
    // (ab,c) if that merge exists.
    if (removed[c.left] || right == kNone || symbols[c.left] != c.left_id || symbols[right] != c.right_id) {
      continue;
    }
    symbols[c.left] = c.merged_id;
    removed[right] = true;
    next[c.left] = next[right];
    if (next[right] != kNone) prev[next[right]] = c.left;
    // prev[c.left] may be kNone when the merge is at the word's start; push_pair ignores that.
    push_pair(prev[c.left]);
    push_pair(c.left);
  }
  std::size_t kept = 0;
  // Compacts the survivors in their original order, dropping the slots absorbed by merges.
  for (std::size_t i = 0; i < n; ++i) {
    if (!removed[i]) symbols[kept++] = symbols[i];
  }
  symbols.resize(kept);
}

Result<void, Error> Bpe::tokenize(std::string_view word, std::vector<Token>& out) const {
  // An empty word appends nothing.
  if (word.empty()) return {};
  if (ignore_merges_) {
    // The whole word as a vocabulary entry becomes one token, with no prefix, suffix or merges
    // applied.
    if (const auto it = vocab_.find(std::string(word)); it != vocab_.end()) {
      out.push_back({it->second, it->first});
      return {};
    }
  }
  std::optional<std::uint32_t> unk_id;
  if (unk_token_) {
    // The unknown token is looked up on each call, so an unk_token missing from the vocabulary
    // fails only when some character actually needs it.
    unk_id = token_to_id(*unk_token_);
  }
  std::vector<std::uint32_t> symbols;
  bool previous_unk = false;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    next_code_point(word, pos);
    const std::string_view ch = word.substr(start, pos - start);
    std::string text;
    // The prefix goes on every character but the first, and the suffix only on the last. With "##"
    // and "</w>", "ab" looks up "a" and "##b</w>", and a one-character word looks up "a</w>".
    if (start > 0) text += prefix_;
    text += ch;
    if (pos == word.size()) text += suffix_;
    if (const auto id = token_to_id(text)) {
      symbols.push_back(*id);
      previous_unk = false;
      continue;
    }
    // Each byte of the character is looked up as "<0xHH>", without prefix or suffix. The character
    // is used only if every byte has a token; otherwise the partial bytes are dropped and it falls
    // through to the unknown token.
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      for (const char b : ch) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(b)));
        if (const auto id = token_to_id(name)) bytes.push_back(*id);
      }
      if (bytes.size() == ch.size()) {
        symbols.insert(symbols.end(), bytes.begin(), bytes.end());
        previous_unk = false;
        continue;
      }
    }
    if (!unk_token_) continue;  // no unknown token: the character yields nothing
    if (!unk_id) return fail(Error("the unknown token ") + quoted_form(*unk_token_) + " is not in the vocabulary");
    // With fuse_unk, a run of unknown characters yields a single unknown token. A known or
    // byte-fallback character in between resets the run.
    if (!(fuse_unk_ && previous_unk)) symbols.push_back(*unk_id);
    previous_unk = true;
  }
  merge_word(symbols);
  for (const std::uint32_t id : symbols) {
    const std::string* text = id_to_token(id);
    // An id with no entry in tokens_ gets an empty text.
    out.push_back({id, text ? std::string_view(*text) : std::string_view()});
  }
  return {};
}

}  // namespace tvx::tok
