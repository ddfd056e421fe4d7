#include "engine/vocab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tvx {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// CLIP-style, byte-level. Whole words (ending in "</w>") include "café" and "straße"
// in byte-level spelling (C3 A9 -> "Ã©", C3 9F -> "Ã" + U+0141); "sunflower" can
// only be assembled from "sun" + "flower</w>", and "sunx" needs the fragment "x</w>".
const char* kVocabJson = R"json({
  "added_tokens": [
    {"id": 49406, "content": "<|startoftext|>", "normalized": true, "special": true},
    {"id": 49407, "content": "<|endoftext|>", "normalized": true, "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, {"type": "Lowercase"}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}, "behavior": "Removed", "invert": true},
    {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false}]},
  "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", 49407], "cls": ["<|startoftext|>", 49406]},
  "model": {"type": "BPE", "unk_token": null, "end_of_word_suffix": "</w>",
    "vocab": {"person</w>": 1, "persons</w>": 2, "cat</w>": 3, "cot</w>": 4, "cart</w>": 5, "toy</w>": 6,
              "shirt</w>": 7, "t</w>": 8, "dog</w>": 9, "'s</w>": 10, "caf\u00c3\u00a9</w>": 11,
              "stra\u00c3\u0141e</w>": 12, "</w>": 13, "\u00c3\u00a9": 14,
              "s": 20, "u": 21, "n": 22, "f": 23, "l": 24, "o": 25, "w": 26, "e": 27, "r</w>": 28, "x</w>": 29,
              "su": 30, "sun": 31, "fl": 32, "flo": 33, "flow": 34, "flowe": 35, "flower</w>": 36},
    "merges": ["s u", "su n", "f l", "fl o", "flo w", "flow e", "flowe r</w>"]}
})json";

fs::path models_with(const std::string& name, const std::string* json) {
  const fs::path dir = fs::path(TVX_BINARY_DIR) / "vocab_test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (json) std::ofstream(dir / "tokenizer.json", std::ios::binary) << *json;
  return dir;
}

Vocabulary test_vocab() {
  const std::string json = kVocabJson;
  // One folder per test: CTest runs the tests of this binary side by side.
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto v = load_vocabulary(models_with("load_" + name, &json) / "tokenizer.json");
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return std::move(*v);
}

TEST(Vocabulary, WholeWordsAreReadBackFromTheByteAlphabet) {
  const Vocabulary v = test_vocab();
  EXPECT_TRUE(v.whole_words.count("caf\u00e9"));
  EXPECT_TRUE(v.whole_words.count("stra\u00dfe"));
  EXPECT_FALSE(v.whole_words.count("caf\u00c3\u00a9"));
  EXPECT_TRUE(v.whole_words.count(""));  // the bare marker
  EXPECT_FALSE(v.whole_words.count("sun"));
  EXPECT_EQ(v.whole_words.size(), 16u);  // "r", "x" and "flower" among them
}

TEST(Vocabulary, PromptWords) {
  const struct {
    const char* prompt;
    Words words;
  } cases[] = {
      {"dog's toy 42", {"dog's", "toy"}},
      {"t-shirt", {"t", "shirt"}},
      {"Red CAR", {"red", "car"}},
      {"it\u2019s", {"it", "s"}},  // only U+0027 stays inside a word
      {"'' 3'4 a1", {"a1"}},
      {"\u0391\u03a3", {"\u03b1\u03c2"}},  // final sigma at the end of the word
      {"\u00c9T\u00c9 \u2166x", {"\u00e9t\u00e9", "\u2176x"}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_words(c.prompt), c.words) << c.prompt;
}

TEST(Vocabulary, KnownWords) {
  const Vocabulary v = test_vocab();
  const struct {
    const char* word;
    bool known;
  } cases[] = {
      {"", true},          {"person", true}, {"t", true},  // a whole-word entry, however short
      {"caf\u00e9", true},                                 // non-ASCII whole word
      {"sunflower", true},                                 // "sun" + "flower</w>", both longer than two characters
      {"sunx", false},                                     // needs the fragment "x</w>"
      {"dog's", false},                                    // "'s</w>" is two characters
      {"zebra", false},                                    // no token at all
      {"\u00e9", false},                                   // "Ã©" is two characters
  };
  for (const auto& c : cases) EXPECT_EQ(in_vocabulary(v, c.word), c.known) << c.word;
  EXPECT_EQ(unknown_prompt_words(v, "Person and a Zebra, zebra ZEBRA sunx"), (Words{"and", "a", "zebra", "sunx"}));
  EXPECT_TRUE(unknown_prompt_words(v, "PERSON, Caf\u00e9 t-shirt 42").empty());
}

TEST(Vocabulary, Suggestions) {
  const Vocabulary v = test_vocab();
  const struct {
    const char* word;
    std::size_t max;
    Words suggestions;
  } cases[] = {
      {"catt", 3, {"cart", "cat", "caf\u00e9"}},  // then "cot", also at 2
      {"cut", 3, {"cat", "cot", "cart"}},         // equal distance in byte order
      {"cut", 2, {"cat", "cot"}},
      {"preson", 3, {"person", "persons"}},       // a transposition counts one
      {"cafe", 3, {"caf\u00e9", "cart", "cat"}},  // never the byte-level spelling
      {"strase", 3, {"stra\u00dfe"}},
      {"zzzzzzzz", 3, {}},
      {"cat", 4, {"cart", "cot", "caf\u00e9", "t"}},  // distance 0 is not a suggestion
  };
  for (const auto& c : cases) EXPECT_EQ(suggest_words(v, c.word, c.max), c.suggestions) << c.word;

  EXPECT_EQ(vocab_distance_filter("ab", "a\u4e2d"), 1u);
  // Character distance 2, but 4 bytes longer: filtered out before any distance.
  EXPECT_EQ(vocab_distance_filter("abc", "a\u4e2d\u4e2d"), std::nullopt);
  EXPECT_EQ(vocab_distance_filter("abcd", "ab"), 2u);
  EXPECT_EQ(vocab_distance_filter("abcde", "ab"), std::nullopt);
  EXPECT_EQ(vocab_distance_filter("ca", "abc"), std::nullopt);  // OSA 3: no character edited twice
}

// A byte-level vocabulary holds an entry for every byte: once read back, the control
// bytes and punctuation are known, but they are no word to offer.
TEST(Vocabulary, EntriesWithoutALetterOrDigitAreNeverOffered) {
  const std::string json = R"json({
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
    "model": {"type": "BPE", "unk_token": null, "end_of_word_suffix": "</w>",
      "vocab": {"\u0100</w>": 1, "\u0101</w>": 2, "\u0102</w>": 3, "!</w>": 4, "\u0120</w>": 5, "7</w>": 6,
                "n</w>": 7, "x</w>": 8, "\u00c2\u00b7</w>": 9, "\u00c3\u00b1\u00c3\u00b1</w>": 10},
      "merges": []}
  })json";
  auto v = load_vocabulary(models_with("byte_entries", &json) / "tokenizer.json");
  ASSERT_TRUE(v) << v.error().message();
  for (const char* entry : {"\x01", "!", " ", "\u00b7"}) EXPECT_TRUE(v->whole_words.count(entry)) << entry;
  EXPECT_TRUE(v->whole_words.count(std::string(1, '\0')));
  EXPECT_EQ(suggest_words(*v, "\u00f1", 3), (Words{"7", "n", "x"}));
  EXPECT_EQ(suggest_words(*v, "\u00f1", 4), (Words{"7", "n", "x", "\u00f1\u00f1"}));
}

TEST(Vocabulary, CheckPrompt) {
  const std::string json = kVocabJson;
  const std::string broken = "{not json";
  EngineOptions o;
  o.text_prompt = "qqq xyzzy";

  o.models_dir = models_with("none", nullptr);
  EXPECT_TRUE(check_prompt_vocabulary(o));  // no tokenizer.json: nothing to check against
  fs::create_directories(o.models_dir / "tokenizer.json");
  EXPECT_TRUE(check_prompt_vocabulary(o));  // a folder is no file

  o.models_dir = models_with("broken", &broken);
  o.allow_unknown_words = true;
  EXPECT_TRUE(check_prompt_vocabulary(o));
  o.allow_unknown_words = false;
  o.text_prompt = "person";
  auto r = check_prompt_vocabulary(o);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::Tokenizer>());
  EXPECT_EQ(r.error().as<EngineError::Tokenizer>().path, o.models_dir / "tokenizer.json");

  o.models_dir = models_with("good", &json);
  EXPECT_TRUE(check_prompt_vocabulary(o));
  o.text_prompt = "Catt, \"cafe\" CATT";
  r = check_prompt_vocabulary(o);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::PromptNotInVocabulary>());
  const auto& e = r.error().as<EngineError::PromptNotInVocabulary>();
  EXPECT_EQ(e.prompt, o.text_prompt);
  EXPECT_EQ(e.words, (Words{"catt", "cafe"}));
  EXPECT_EQ(e.suggestions, (Words{"cart", "cat", "caf\u00e9"}));
  o.text_prompt = "Strase";
  r = check_prompt_vocabulary(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "a word in the prompt \"Strase\" is not in the model's vocabulary: \"strase\".\n"
            "Did you mean: stra\u00dfe?\n"
            "Check the spelling, or pass --allow-unknown-words to matte with it anyway.");
}

// The JSON reader quotes what it last read: bytes of the file reach the message only
// as valid text on one line.
TEST(Vocabulary, TokenizerFileBytesInTheMessageAreMadeOneLineOfText) {
  const std::string bad_byte = "{\"model\": \"\xff\x1b[2J\"}";
  auto v = load_vocabulary(models_with("bad_byte", &bad_byte) / "tokenizer.json");
  ASSERT_FALSE(v);
  ASSERT_TRUE(v.error().is<EngineError::Tokenizer>());
  const std::string message = v.error().message();
  EXPECT_NE(message.find("\ufffd"), std::string::npos) << message;
  EXPECT_EQ(message.find('\xff'), std::string::npos);
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
  EXPECT_EQ(message.find('\n'), std::string::npos);
}

TEST(Vocabulary, StandInTokenizerKnowsTheCommonWords) {
  const fs::path dir = models_with("stand_in", nullptr);
  const std::string cmd = std::string("/usr/bin/python3 ") + TVX_SOURCE_DIR + "/scripts/make_stand_in_tokenizer.py " +
                          (dir / "tokenizer.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EngineOptions o;
  o.models_dir = dir;
  o.text_prompt = "a person and a dog, the cat & the car; man, woman, hair";
  EXPECT_TRUE(check_prompt_vocabulary(o));
  o.text_prompt = "persn";
  auto r = check_prompt_vocabulary(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<EngineError::PromptNotInVocabulary>().suggestions.front(), "person");
}

}  // namespace
}  // namespace tvx
