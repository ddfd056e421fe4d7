// The BPE merge rule written the plain way: rescan every adjacent pair, merge the one
// of lowest rank (the leftmost among equals), repeat. Quadratic in the word's length
// but plainly right; the tokenizer's tests hold it to this, and its benchmark runs
// against it. Models with a continuing-subword prefix are not covered.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tvx::test {

class ReferenceBpe {
 public:
  // The "model" object of a tokenizer.json: vocab, merges ("a b" or ["a", "b"]) and
  // end_of_word_suffix. A later duplicate of a merge takes its rank, as in the loader.
  explicit ReferenceBpe(const nlohmann::json& model) {
    for (const auto& [token, id] : model.at("vocab").items()) vocab_.emplace(token, id.get<std::uint32_t>());
    if (model.contains("end_of_word_suffix") && model["end_of_word_suffix"].is_string()) {
      suffix_ = model["end_of_word_suffix"].get<std::string>();
    }
    std::uint32_t rank = 0;
    for (const auto& entry : model.at("merges")) {
      std::string a;
      std::string b;
      if (entry.is_string()) {
        const std::string text = entry.get<std::string>();
        a = text.substr(0, text.find(' '));
        b = text.substr(text.find(' ') + 1);
      } else {
        a = entry[0].get<std::string>();
        b = entry[1].get<std::string>();
      }
      merges_[key(vocab_.at(a), vocab_.at(b))] = {rank++, vocab_.at(a + b)};
    }
  }

  // The symbols of one word (characters missing from the vocabulary dropped), merged.
  std::vector<std::uint32_t> ids(std::string_view word) const {
    std::vector<std::uint32_t> symbols;
    std::size_t pos = 0;
    while (pos < word.size()) {
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(word[pos]);
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      std::string text(word.substr(pos, len));
      pos += len;
      if (pos >= word.size()) text += suffix_;
      if (const auto it = vocab_.find(text); it != vocab_.end()) symbols.push_back(it->second);
    }
    merge(symbols);
    return symbols;
  }

  void merge(std::vector<std::uint32_t>& symbols) const {
    while (symbols.size() > 1) {
      std::size_t best = symbols.size();
      std::pair<std::uint32_t, std::uint32_t> best_merge{std::numeric_limits<std::uint32_t>::max(), 0};
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        const auto it = merges_.find(key(symbols[i], symbols[i + 1]));
        if (it != merges_.end() && it->second.first < best_merge.first) {
          best = i;
          best_merge = it->second;
        }
      }
      if (best == symbols.size()) return;
      symbols[best] = best_merge.second;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
  }

 private:
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;  // rank, merged id
  std::string suffix_;
};

}  // namespace tvx::test
