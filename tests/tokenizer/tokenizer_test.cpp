#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "common/bounded_call.h"
#include "common/temp_dir.h"
#include "tokenizer/bpe_reference.h"
#include "tokenizer/clip_fixture.h"
#include "tokenizer/hostile_fixture.h"
#include "tokenizer/parts.h"

namespace tvx {
namespace {

using nlohmann::json;
using Ids = std::vector<std::uint32_t>;

json clip() { return json::parse(test::kClipJson); }

Tokenizer load(const json& j) {
  auto t = Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return std::move(*t);
}

Ids ids_of(const Tokenizer& t, std::string_view text, bool special = false) {
  auto e = t.encode(text, special);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? e->ids : Ids{};
}

// Derived by hand: "cat" c,a,t</w> -> ca -> cat</w>; "dog" merges o+g</w> (rank 2)
// before d+o (rank 4); "don" merges d+o (rank 4) before o+n</w> (rank 8) and stops at
// do,n</w>; "café" is c,a,f,Ã,©</w> after NFC and the byte map; "中" is E4 B8 AD, the
// last byte taking the alphabet's last stand-in U+0143; digits are single words.
TEST(Tokenizer, ClipStyleIdsByHand) {
  const Tokenizer t = load(clip());
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"cat", {31}},
      {"Cat", {31}},
      {"dog", {33}},
      {"don't", {34, 45, 44}},
      {"42", {23, 24}},
      {"caf\u00e9", {39}},
      {"cafe\u0301", {39}},  // decomposed input meets NFC first
      {"\u4e2d", {40, 41, 42}},
      {"Cat,\t DOG 42 caf\u00e9 don't \u4e2d!", {31, 25, 33, 23, 24, 39, 34, 45, 44, 40, 41, 42, 22}},
      {"cat\u3000\u00a0\u0085\u2028\u1680\u000bdog", {31, 33}},  // Unicode white space
      {"!!", {19, 22}},
      {"\u00f1", {36}},  // C3 B1: "\u00b1</w>" has no entry and there is no unknown token
      {"", {}},
      {"   ", {}},
      {"<|startoftext|>cat<|endoftext|>", {49406, 31, 49407}},
      {"dog<|ENDOFTEXT|>", {33, 49407}},  // matched after lower-casing
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(t, c.text), c.ids) << c.text;
}

TEST(Tokenizer, SpecialTokensMaskAndTexts) {
  const Tokenizer t = load(clip());
  auto e = t.encode("Dog caf\u00e9", true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (Ids{49406, 33, 39, 49407}));
  EXPECT_EQ(e->attention_mask, (Ids{1, 1, 1, 1}));
  EXPECT_EQ(e->tokens,
            (std::vector<std::string>{"<|startoftext|>", "dog</w>", "caf\u00c3\u00a9</w>", "<|endoftext|>"}));
  EXPECT_EQ(ids_of(t, "", true), (Ids{49406, 49407}));
}

TEST(Tokenizer, MergesInBothFormsGiveTheSameIds) {
  json pairs = clip();
  json list = json::array();
  for (const json& m : pairs["model"]["merges"]) {
    const std::string text = m.get<std::string>();
    const auto space = text.find(' ');
    list.push_back(json::array({text.substr(0, space), text.substr(space + 1)}));
  }
  pairs["model"]["merges"] = list;
  const std::string text = "Cat,\t DOG 42 caf\u00e9 don't \u4e2d!";
  EXPECT_EQ(ids_of(load(pairs), text), ids_of(load(clip()), text));
  EXPECT_EQ(ids_of(load(pairs), text), (Ids{31, 25, 33, 23, 24, 39, 34, 45, 44, 40, 41, 42, 22}));
}

TEST(Tokenizer, PostProcessors) {
  const struct {
    const char* name;
    json post;
    Ids ids;
  } cases[] = {
      {"roberta", clip()["post_processor"], {49406, 33, 49407}},
      {"bert", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 102}}, {"cls", {"[CLS]", 101}}}, {101, 33, 102}},
      {"template",
       json::parse(R"({"type": "TemplateProcessing",
          "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
          "pair": [],
          "special_tokens": {"<s>": {"id": "<s>", "ids": [5, 6], "tokens": ["<s>", "<s2>"]},
                             "</s>": {"id": "</s>", "ids": [9], "tokens": ["</s>"]}}})"),
       {5, 6, 33, 9}},
      {"bytelevel", {{"type", "ByteLevel"}, {"trim_offsets", true}}, {33}},
      {"none", nullptr, {33}},
  };
  for (const auto& c : cases) {
    json j = clip();
    j["post_processor"] = c.post;
    const Tokenizer t = load(j);
    EXPECT_EQ(ids_of(t, "dog", true), c.ids) << c.name;
    EXPECT_EQ(ids_of(t, "dog", false), Ids{33}) << c.name;
  }
  json j = clip();
  j["post_processor"] = cases[2].post;
  auto e = load(j).encode("dog", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"<s>", "<s2>", "dog</w>", "</s>"}));
}

TEST(Tokenizer, UnknownTokenAndFusing) {
  json j = clip();
  j["model"]["unk_token"] = "<unk>";
  EXPECT_EQ(ids_of(load(j), "x!yz"), (Ids{7, 22, 7, 7}));  // x</w>, y and z</w> are unknown
  j["model"]["fuse_unk"] = true;
  EXPECT_EQ(ids_of(load(j), "xyz cat"), (Ids{7, 31}));
  j["model"]["unk_token"] = "<nope>";
  auto e = load(j).encode("xyz", false);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("<nope>"), std::string::npos);
}

TEST(Tokenizer, SubwordPrefixAndSuffixLessModel) {
  // WordPiece-like prefix in a BPE model: only non-first characters carry it, and the
  // right-hand token loses its prefix in a merge.
  const json j = json::parse(R"({
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"type": "BPE", "continuing_subword_prefix": "##", "end_of_word_suffix": null,
      "vocab": {"u": 0, "##n": 1, "##i": 2, "un": 3, "uni": 4, "##t": 5, "i": 6, "##ni": 7},
      "merges": ["u ##n", "un ##i", "##n ##i"]}})");
  const Tokenizer t = load(j);
  EXPECT_EQ(ids_of(t, "unit uni"), (Ids{4, 5, 4}));
  EXPECT_EQ(ids_of(t, "ini"), (Ids{6, 7}));
}

TEST(Tokenizer, Normalizers) {
  const struct {
    const char* json;
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type": "NFC"})", "e\u0301", "\u00e9"},
      {R"({"type": "NFD"})", "\u00e9", "e\u0301"},
      {R"({"type": "NFKC"})", "\ufb01", "fi"},
      {R"({"type": "Lowercase"})", "A\u03a3 \u0130", "a\u03c3 i\u0307"},  // each character alone
      {R"({"type": "Strip", "strip_left": true, "strip_right": false})", "\u3000 ab \t", "ab \t"},
      {R"({"type": "Strip", "strip_left": true, "strip_right": true})", "\u3000 ab \t", "ab"},
      {R"({"type": "Replace", "pattern": {"String": "an"}, "content": "-"})", "banana", "b--a"},
      {R"({"type": "Replace", "pattern": {"Regex": "x*"}, "content": "-"})", "axx\u00e9", "a-\u00e9"},
      {R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"}, {"type": "Replace",
          "pattern": {"Regex": "\\s+"}, "content": "_"}]})",
       "A \n B", "a_b"},
  };
  for (const auto& c : cases) {
    auto n = tok::load_normalizer(json::parse(c.json));
    ASSERT_TRUE(n) << c.json;
    tok::Budget budget(std::string_view(c.in).size());
    EXPECT_EQ((*n)(c.in, budget), c.out) << c.json;
  }
}

// Split behaviours on "the-final--countdown" cut at "-".
TEST(Tokenizer, SplitBehaviours) {
  using tok::SplitBehavior;
  const std::string text = "the-final--countdown";
  const std::vector<tok::Span> dashes{{3, 4}, {9, 10}, {10, 11}};
  using V = std::vector<std::string>;
  const struct {
    SplitBehavior behavior;
    bool invert;
    V pieces;
  } cases[] = {
      {SplitBehavior::Removed, false, {"the", "final", "countdown"}},
      {SplitBehavior::Isolated, false, {"the", "-", "final", "-", "-", "countdown"}},
      {SplitBehavior::MergedWithPrevious, false, {"the-", "final-", "-", "countdown"}},
      {SplitBehavior::MergedWithNext, false, {"the", "-final", "-", "-countdown"}},
      {SplitBehavior::Contiguous, false, {"the", "-", "final", "--", "countdown"}},
      {SplitBehavior::Removed, true, {"-", "-", "-"}},
      {SplitBehavior::Isolated, true, {"the", "-", "final", "-", "-", "countdown"}},
      {SplitBehavior::MergedWithPrevious, true, {"the", "-final", "-", "-countdown"}},
      {SplitBehavior::MergedWithNext, true, {"the-", "final-", "-", "countdown"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tok::split_pieces(text, dashes, c.behavior, c.invert), c.pieces)
        << static_cast<int>(c.behavior) << " invert " << c.invert;
  }
  // The same through a loaded pre-tokenizer with a string pattern.
  auto pre = tok::load_pre_tokenizer(
      json::parse(R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithNext", "invert": false})"));
  ASSERT_TRUE(pre);
  V pieces{text};
  tok::Budget budget(text.size());
  ASSERT_TRUE((*pre)(pieces, budget));
  EXPECT_EQ(pieces, (V{"the", "-final", "-", "-countdown"}));
  auto ws = tok::load_pre_tokenizer(json::parse(R"({"type": "Whitespace"})"));
  ASSERT_TRUE(ws);
  pieces = {"Hi, there!! x_1"};
  ASSERT_TRUE((*ws)(pieces, budget));
  EXPECT_EQ(pieces, (V{"Hi", ",", "there", "!!", "x_1"}));
}

// GPT-2 style: ByteLevel with its own word pattern, spaces becoming "\u0120".
TEST(Tokenizer, ByteLevelWithRegexAndPrefixSpace) {
  json j = json::parse(R"({
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
    "model": {"type": "BPE", "vocab": {"\u0120": 0, "H": 1, "e": 2, "l": 3, "o": 4, "w": 5, "r": 6, "d": 7,
                                       "\u0120H": 8, "ll": 9, "llo": 10, "ell": 11, "!": 12},
              "merges": ["\u0120 H", "l l", "ll o", "e ll"]}})");
  // " Hello": Ġ+H (0), l+l (1), ll+o (2); e+llo is no merge.
  EXPECT_EQ(ids_of(load(j), "Hello world!"), (Ids{8, 2, 10, 0, 5, 4, 6, 3, 7, 12}));
  // Two spaces: the first stands alone (white space not followed by a non-space).
  EXPECT_EQ(ids_of(load(j), "Hello  world"), (Ids{8, 2, 10, 0, 0, 5, 4, 6, 3, 7}));
  j["pre_tokenizer"]["add_prefix_space"] = false;
  EXPECT_EQ(ids_of(load(j), "Hello world"), (Ids{1, 2, 10, 0, 5, 4, 6, 3, 7}));
  j["pre_tokenizer"]["use_regex"] = false;
  EXPECT_EQ(ids_of(load(j), "He world"), (Ids{1, 2, 0, 5, 4, 6, 3, 7}));
}

TEST(Tokenizer, ByteLevelAlphabet) {
  EXPECT_EQ(tok::byte_to_char(' '), U'\u0120');
  EXPECT_EQ(tok::byte_to_char(0x00), U'\u0100');
  EXPECT_EQ(tok::byte_to_char(0x7F), U'\u0121');
  EXPECT_EQ(tok::byte_to_char(0xA0), U'\u0142');
  EXPECT_EQ(tok::byte_to_char(0xAD), U'\u0143');
  EXPECT_EQ(tok::byte_to_char('a'), U'a');
  EXPECT_EQ(tok::byte_to_char(0xE9), U'\u00e9');
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(tok::char_to_byte(tok::byte_to_char(static_cast<std::uint8_t>(b))), b);
  }
  EXPECT_EQ(byte_level_decode("caf\u00c3\u00a9"), "caf\u00e9");
  EXPECT_EQ(byte_level_decode("\u00e4\u00b8\u0143"), "\u4e2d");
  EXPECT_EQ(byte_level_decode("\u0120a"), " a");
  EXPECT_EQ(byte_level_decode("\u00c3"), std::nullopt);  // a lone lead byte
  EXPECT_EQ(byte_level_decode("\u4e2d"), std::nullopt);  // not in the alphabet
}

TEST(Tokenizer, AddedTokenFlags) {
  // Lower-casing normalizer, so the normalized flag decides whether "<X>" is found.
  json j = json::parse(R"({
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "<": 2, "x": 3, ">": 4, " ": 5}, "merges": []},
    "added_tokens": [
      {"id": 100, "content": "<X>", "normalized": false, "special": false},
      {"id": 101, "content": "<Y>", "normalized": true, "special": true},
      {"id": 102, "content": "ab", "single_word": true, "normalized": false},
      {"id": 103, "content": "<S>", "lstrip": true, "rstrip": true, "normalized": false},
      {"id": 104, "content": "<X>>", "normalized": false}
    ]})");
  const Tokenizer t = load(j);
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"a<X>b", {0, 100, 1}},
      {"a<x>b", {0, 2, 3, 4, 1}},       // not normalized: the raw text must hold "<X>"
      {"a<y>b <Y>", {0, 101, 1, 101}},  // normalized: found in the lower-cased text
      {"a<X>>b", {0, 104, 1}},          // longest at a position wins
      {"ab", {102}},
      {"ab b", {102, 1}},
      {"aab", {0, 0, 1}},  // single word: not inside a word
      {"abb", {0, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(t, c.text), c.ids) << c.text;

  std::vector<const tok::AddedToken*> strip{nullptr};
  tok::AddedToken s{"<S>", 103, false, true, true, false, false};
  strip[0] = &s;
  const auto segs = tok::split_added_tokens("a  <S> \tb", strip, {"<S>"});
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].text, "a");  // both runs of white space go to the token
  EXPECT_EQ(segs[1].added, &s);
  EXPECT_EQ(segs[2].text, "b");
  s.lstrip = s.rstrip = false;
  const auto kept = tok::split_added_tokens("a  <S> \tb", strip, {"<S>"});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].text, "a  ");
  EXPECT_EQ(kept[2].text, " \tb");
}

TEST(Tokenizer, VocabularyAndLookup) {
  const Tokenizer t = load(clip());
  EXPECT_EQ(t.token_to_id("dog</w>"), 33u);
  EXPECT_EQ(t.token_to_id("<|endoftext|>"), 49407u);
  EXPECT_EQ(t.token_to_id("zebra</w>"), std::nullopt);
  EXPECT_TRUE(t.byte_level());
  const auto with = t.vocabulary(true);
  EXPECT_EQ(with.front(), (std::pair<std::string, std::uint32_t>{"<unk>", 7}));
  EXPECT_EQ(with.back(), (std::pair<std::string, std::uint32_t>{"<|endoftext|>", 49407}));

  // Added tokens absent from the model's vocabulary appear only when asked for.
  json j = clip();
  j["added_tokens"].push_back({{"id", 500}, {"content", "<extra>"}, {"special", true}});
  const Tokenizer u = load(j);
  const auto has = [](const auto& list, const char* token) {
    for (const auto& [text, id] : list) {
      if (text == token) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(u.vocabulary(true), "<extra>"));
  EXPECT_FALSE(has(u.vocabulary(false), "<extra>"));
  EXPECT_EQ(u.vocabulary(false).size() + 1, u.vocabulary(true).size());
}

TEST(Tokenizer, LoadErrorsNameTheProblem) {
  const auto error_of = [](const json& j) {
    auto t = Tokenizer::from_json(j.dump());
    return t ? std::string("loaded") : t.error();
  };
  const struct {
    const char* where;
    json value;
    const char* expect;
  } cases[] = {
      {"normalizer", {{"type", "BertNormalizer"}}, "BertNormalizer"},
      {"pre_tokenizer", {{"type", "Metaspace"}}, "Metaspace"},
      {"post_processor", {{"type", "Fancy"}}, "Fancy"},
      {"model", {{"type", "WordPiece"}, {"vocab", json::object()}}, "WordPiece"},
      {"pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "(["}}}, {"behavior", "Removed"}},
       "regular expression"},
      {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "Sideways"}}, "Sideways"},
  };
  for (const auto& c : cases) {
    json j = clip();
    j[c.where] = c.value;
    EXPECT_NE(error_of(j).find(c.expect), std::string::npos) << error_of(j);
  }
  json bad_merge = clip();
  bad_merge["model"]["merges"].push_back("q z");
  EXPECT_NE(error_of(bad_merge).find("\"q\""), std::string::npos) << error_of(bad_merge);
  EXPECT_FALSE(Tokenizer::from_json("{not json"));
  EXPECT_FALSE(Tokenizer::from_json(R"({"model": {"type": "BPE", "vocab": {"a": "zero"}}})"));
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json"));
  EXPECT_FALSE(load(clip()).encode("\xff", false));
}

// One word of 120 KB, which is as long as a command-line argument gets: "cat" and
// "dog" repeated merge exactly as they do alone, everywhere but the last copy
// (only the last character carries "</w>").
TEST(Tokenizer, LongWordsMergeLikeShortOnes) {
  const Tokenizer t = load(clip());
  const struct {
    const char* word;
    Ids inner;  // each copy but the last
    std::uint32_t last;
  } cases[] = {{"cat", {30, 12}, 31}, {"dog", {34, 15}, 33}};
  for (const auto& c : cases) {
    constexpr std::size_t kCopies = 40000;
    std::string text;
    Ids want;
    for (std::size_t i = 0; i < kCopies; ++i) {
      text += c.word;
      if (i + 1 < kCopies) want.insert(want.end(), c.inner.begin(), c.inner.end());
    }
    want.push_back(c.last);
    EXPECT_EQ(ids_of(t, text), want) << c.word;
  }
}

// Random merge tables over a three-letter alphabet compete for the same letters all
// the time (overlapping pairs, equal pairs side by side, merges of merges, duplicate
// merges); the merged ids must be the plain rule's on every word.
TEST(Tokenizer, MergesMatchThePlainRuleOnRandomWords) {
  std::mt19937 rng(20240611);
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int table = 0; table < 40; ++table) {
    const std::string suffix = table % 2 == 0 ? "" : "</w>";
    json vocab = json::object();
    std::vector<std::string> tokens;
    const auto add = [&](const std::string& token) {
      if (vocab.contains(token)) return;
      vocab[token] = vocab.size() * 7 + 3;  // ids unrelated to order
      tokens.push_back(token);
    };
    for (const char* letter : {"a", "b", "c"}) {
      add(letter);
      add(letter + suffix);
    }
    json merges = json::array();
    const std::size_t merge_count = 5 + pick(40);
    for (std::size_t m = 0; m < merge_count; ++m) {
      const std::string a = tokens[pick(tokens.size())];
      const std::string b = tokens[pick(tokens.size())];
      if (!suffix.empty() && a.ends_with(suffix)) continue;
      merges.push_back(a + " " + b);
      add(a + b);
      if (pick(8) == 0) merges.push_back(merges[pick(merges.size())]);
    }
    const json model = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"end_of_word_suffix", suffix}};
    const test::ReferenceBpe reference(model);
    const Tokenizer t = load(json{{"model", model}});
    for (int w = 0; w < 200; ++w) {
      const std::size_t length = w % 50 == 0 ? 1500 : pick(30);
      std::string word;
      for (std::size_t i = 0; i < length; ++i) word += static_cast<char>('a' + pick(3));
      ASSERT_EQ(ids_of(t, word), reference.ids(word))
          << "table " << table << ": " << merges.dump() << "\nword " << word;
    }
  }
}

// Components nest through "Sequence"; loading and using them recurses per level, so
// the depth is bounded, as is the nesting of the JSON anywhere in the file.
TEST(Tokenizer, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  const auto nested = [](const char* list, json leaf, int levels) {
    for (int i = 0; i < levels; ++i) leaf = {{"type", "Sequence"}, {list, json::array({leaf})}};
    return leaf;
  };
  const struct {
    const char* where;
    const char* list;
    json leaf;
  } components[] = {
      {"normalizer", "normalizers", {{"type", "Lowercase"}}},
      {"pre_tokenizer", "pretokenizers", {{"type", "WhitespaceSplit"}}},
      {"post_processor", "processors", {{"type", "ByteLevel"}}},
  };
  for (const auto& c : components) {
    json ok = clip();
    ok[c.where] = nested(c.list, c.leaf, tok::kMaxComponentNesting);
    auto loaded = Tokenizer::from_json(ok.dump());
    ASSERT_TRUE(loaded) << c.where << ": " << loaded.error();
    EXPECT_TRUE(loaded->encode("Cat dog", true)) << c.where;

    json deep = clip();
    deep[c.where] = nested(c.list, c.leaf, tok::kMaxComponentNesting + 1);
    auto refused = Tokenizer::from_json(deep.dump());
    ASSERT_FALSE(refused) << c.where;
    EXPECT_NE(refused.error().find("nest deeper than 64 levels"), std::string::npos) << refused.error();
  }

  // Built as text: 20,000 levels, far past the JSON bound, in a component and in a
  // field that nothing reads.
  std::string normalizer;
  for (int i = 0; i < 20000; ++i) normalizer += R"({"type": "Sequence", "normalizers": [)";
  normalizer += R"({"type": "Lowercase"})";
  for (int i = 0; i < 20000; ++i) normalizer += "]}";
  const std::string array = std::string(20000, '[') + std::string(20000, ']');
  for (const auto& [field, value] : {std::pair{"normalizer", normalizer}, std::pair{"decoder", array}}) {
    std::string text = clip().dump();
    text.insert(1, std::string("\"").append(field).append("\": ").append(value).append(", "));
    auto refused = Tokenizer::from_json(text);
    ASSERT_FALSE(refused) << field;
    EXPECT_EQ(refused.error(), "the JSON nests deeper than 256 levels");
  }
}

// Steps that multiply what they are given (a template repeating the sequence, a
// Replace with a long content, byte-level mapping applied over and over, long special
// texts) make encoding fail with the step named once it costs far more than the text
// could need; as many doublings as a real text fits in stay fine.
TEST(Tokenizer, EncodingThatGrowsWithoutEndFails) {
  const json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}};
  // "g" is in no added token, which are normalized as the file loads.
  const json g_to_gg = {{"type", "Replace"}, {"pattern", {{"String", "g"}}}, {"content", "gg"}};
  const auto sequence = [](const char* list, const json& step, int times) {
    json steps = json::array();
    for (int i = 0; i < times; ++i) steps.push_back(step);
    return json{{"type", "Sequence"}, {list, steps}};
  };
  json long_special = json::parse(
      R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "s"}}, {"Sequence": {"id": "A"}}],
          "special_tokens": {"s": {"ids": [5], "tokens": ["x"]}}})");
  long_special["special_tokens"]["s"]["tokens"][0] = std::string(5000, 'x');
  // One run of 3000 special tokens, named 3000 times.
  json many_specials = json::parse(R"({"type": "TemplateProcessing", "single": [], "special_tokens": {}})");
  many_specials["special_tokens"]["s"] = {{"ids", std::vector<int>(3000, 5)},
                                          {"tokens", std::vector<std::string>(3000, "<s>")}};
  many_specials["single"] = std::vector<json>(3000, {{"SpecialToken", {{"id", "s"}}}});
  const struct {
    const char* name;
    const char* where;
    json value;
    const char* step;  // the step named in the error, or nullptr when "dog" encodes
  } cases[] = {
      {"40 doubling templates", "post_processor", json::parse(test::doubling_post_processor(40)), "the post-processor"},
      {"8 doubling templates", "post_processor", json::parse(test::doubling_post_processor(8)), nullptr},
      {"long Replace content",
       "normalizer",
       {{"type", "Replace"}, {"pattern", {{"String", "g"}}}, {"content", std::string(100000, 'g')}},
       "the normalizer"},
      {"40 doubling Replaces", "normalizer", sequence("normalizers", g_to_gg, 40), "the normalizer"},
      {"40 byte-level steps", "pre_tokenizer", sequence("pretokenizers", byte_level, 40), "the pre-tokenizer"},
      {"a 5000-byte special token", "post_processor", long_special, "the tokens' text"},
      {"3000 special tokens named 3000 times", "post_processor", many_specials, "the post-processor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = clip();
    j[c.where] = c.value;
    auto e = load(j).encode("dog", true);
    if (!c.step) {
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->ids, Ids(256, 33));
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), std::string(c.step) + " grows the encoding of 3 bytes of text past 4192 bytes and tokens");
  }
}

// Each post-processor may multiply the tokens: a file holds at most 64, however they
// are grouped; Sequences do not count.
TEST(Tokenizer, PostProcessorStepsAreBounded) {
  json nested = {{"type", "Sequence"}, {"processors", json::array()}};
  for (int i = 0; i < tok::kMaxPostProcessorSteps; ++i) {
    nested["processors"].push_back({{"type", "Sequence"}, {"processors", json::array({{{"type", "ByteLevel"}}})}});
  }
  json j = clip();
  j["post_processor"] = nested;
  EXPECT_TRUE(Tokenizer::from_json(j.dump()));
  nested["processors"].push_back({{"type", "ByteLevel"}});
  j["post_processor"] = nested;
  auto refused = Tokenizer::from_json(j.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the post-processor has more than 64 steps");
}

// Only a regular file is read: a FIFO in its place fails at once instead of waiting for
// a writer, and a device such as /dev/zero instead of reading without end.
TEST(Tokenizer, FileThatIsNotARegularFileFailsWithoutBlocking) {
  test::TempDir dir("tokenizer");
  const auto fifo = dir / "tokenizer.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
    std::optional<Result<Tokenizer, std::string>> got;
    ASSERT_TRUE(test::returns_within(
        std::chrono::seconds(10), [&] { got = Tokenizer::from_file(path); }, [&] { test::release_fifo_reader(path); }));
    ASSERT_FALSE(*got) << path;
    EXPECT_EQ(got->error(), "cannot open the file: not a regular file");
  }
}

// A huge file is refused by its size, before any of it is read into memory.
TEST(Tokenizer, FileFarLargerThanATokenizerIsRefusedUnread) {
  test::TempDir dir("tokenizer");
  const auto path = dir / "tokenizer.json";
  std::ofstream(path) << "{";
  std::filesystem::resize_file(path, kMaxTokenizerFileBytes + 1);  // sparse: no disk used
  auto got = Tokenizer::from_file(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the file holds 67108865 bytes, more than the 67108864 a tokenizer may have");
}

// The stand-in tokenizer written by the script loads and holds the common words whole.
TEST(Tokenizer, StandInScriptFile) {
  const std::filesystem::path dir = std::filesystem::path(TVX_BINARY_DIR) / "tokenizer_test_stand_in";
  std::filesystem::create_directories(dir);
  const auto file = dir / "tokenizer.json";
  const std::string cmd =
      std::string("/usr/bin/python3 ") + TVX_SOURCE_DIR + "/scripts/make_stand_in_tokenizer.py " + file.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto t = Tokenizer::from_file(file);
  ASSERT_TRUE(t) << t.error();
  for (const char* word : {"person", "cat", "dog", "car", "man", "woman", "hair", "the", "a", "and"}) {
    const auto id = t->token_to_id(std::string(word) + "</w>");
    ASSERT_TRUE(id) << word;
    EXPECT_EQ(ids_of(*t, word, true), (Ids{49406, *id, 49407})) << word;
  }
  EXPECT_EQ(ids_of(*t, "A  Person", true).size(), 4u);
}

}  // namespace
}  // namespace tvx
