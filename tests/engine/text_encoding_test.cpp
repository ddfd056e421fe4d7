#include "engine/text_encoding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/model_files.h"
#include "engine/providers.h"
#include "engine/tokenizer.h"
#include "platform/env.h"
#include "stand_in.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

TEST(FixTextInputs, PadsAndCuts) {
  auto padded = fix_text_inputs({49406, 7, 49407}, {1, 1, 1});
  Ids want_ids(32, 49407);
  want_ids[0] = 49406;
  want_ids[1] = 7;
  Ids want_mask(32, 0);
  want_mask[0] = want_mask[1] = want_mask[2] = 1;
  EXPECT_EQ(padded.ids, want_ids);
  EXPECT_EQ(padded.attention_mask, want_mask);

  std::vector<std::uint32_t> forty(40);
  for (std::uint32_t i = 0; i < 40; ++i) forty[i] = 100 + i;
  auto cut = fix_text_inputs(forty, std::vector<std::uint32_t>(40, 1));
  ASSERT_EQ(cut.ids.size(), 32u);
  EXPECT_EQ(cut.ids.front(), 100);
  EXPECT_EQ(cut.ids.back(), 131);
  EXPECT_EQ(cut.attention_mask, Ids(32, 1));

  auto empty = fix_text_inputs({}, {});
  EXPECT_EQ(empty.ids, Ids(32, 49407));
  EXPECT_EQ(empty.attention_mask, Ids(32, 0));
}

class EncodePhrase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_file(tokenizer_)) GTEST_SKIP() << "no stand-in tokenizer.json";
    ASSERT_NE(test::test_ort_runtime(), nullptr);
    session_ = open(test::stand_in_models_dir() / "text-encoder.onnx");
  }

  Ort::Session open(const fs::path& model) {
    EngineOptions options;
    auto session = create_session({Backend::Cpu, options, kFp32Set}, model, GraphKind::Text);
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return session ? std::move(*session) : Ort::Session(nullptr);
  }

  // What the stand-in encoder reveals: channel 0 is the id, channel 1 the attention.
  static Ids column(const EncodedPhrase& encoded, std::size_t channel) {
    Ids out;
    for (std::size_t r = 0; r < 32; ++r) out.push_back(static_cast<std::int64_t>(encoded.features[r * 256 + channel]));
    return out;
  }

  Ids tokenizer_ids(const std::string& phrase) {
    auto tokenizer = Tokenizer::from_file(tokenizer_);
    EXPECT_TRUE(tokenizer.has_value());
    auto encoding = tokenizer->encode(phrase, true);
    EXPECT_TRUE(encoding.has_value());
    return Ids(encoding->ids.begin(), encoding->ids.end());
  }

  fs::path tokenizer_ = test::stand_in_models_dir() / "tokenizer.json";
  Ort::Session session_{nullptr};
};

TEST_F(EncodePhrase, OneWordIsItsTokensThenPadding) {
  auto encoded = encode_phrase(session_, tokenizer_, "person");
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  ASSERT_EQ(encoded->features.size(), 32u * 256u);
  ASSERT_EQ(encoded->mask.size(), 32u);

  const Ids tokens = tokenizer_ids("person");
  ASSERT_EQ(tokens.size(), 3u);  // start, the word, end
  EXPECT_EQ(tokens.front(), 49406);
  Ids want = tokens;
  want.resize(32, 49407);
  EXPECT_EQ(column(*encoded, 0), want);
  Ids attention(32, 0);
  std::fill(attention.begin(), attention.begin() + 3, 1);
  EXPECT_EQ(column(*encoded, 1), attention);
  std::vector<bool> mask(32, false);
  std::fill(mask.begin(), mask.begin() + 3, true);
  EXPECT_EQ(encoded->mask, mask);
}

TEST_F(EncodePhrase, ThirtyTwoTokensPassAndFortyAreCut) {
  std::string thirty, thirty_eight;
  for (int i = 0; i < 38; ++i) {
    if (i < 30) thirty += (i ? " cat" : "cat");
    thirty_eight += (i ? " dog" : "dog");
  }
  auto exact = encode_phrase(session_, tokenizer_, thirty);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  const Ids exact_ids = tokenizer_ids(thirty);
  ASSERT_EQ(exact_ids.size(), 32u);
  EXPECT_EQ(column(*exact, 0), exact_ids);
  EXPECT_EQ(column(*exact, 0).back(), 49407);  // its own end token
  EXPECT_EQ(exact->mask, std::vector<bool>(32, true));

  auto cut = encode_phrase(session_, tokenizer_, thirty_eight);
  ASSERT_TRUE(cut.has_value());
  Ids long_ids = tokenizer_ids(thirty_eight);
  ASSERT_EQ(long_ids.size(), 40u);
  long_ids.resize(32);
  EXPECT_EQ(column(*cut, 0), long_ids);
  EXPECT_NE(column(*cut, 0).back(), 49407);  // the end token is lost
  EXPECT_EQ(cut->mask, std::vector<bool>(32, true));
}

TEST_F(EncodePhrase, EmptyPhraseIsSpecialTokensThenPadding) {
  auto encoded = encode_phrase(session_, tokenizer_, "");
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  Ids want(32, 49407);
  want[0] = 49406;
  EXPECT_EQ(column(*encoded, 0), want);
  EXPECT_EQ(std::count(encoded->mask.begin(), encoded->mask.end(), true), 2);
}

TEST_F(EncodePhrase, TokenizerFailuresNameTheFile) {
  test::TempDir temp("text_tokenizer");
  const auto missing = temp.path() / "tokenizer.json";
  auto absent = encode_phrase(session_, missing, "person");
  ASSERT_FALSE(absent.has_value());
  ASSERT_TRUE(absent.error().is<EngineError::Tokenizer>());
  EXPECT_EQ(absent.error().as<EngineError::Tokenizer>().path, missing);

  std::ofstream(missing) << "{ not json";
  auto broken = encode_phrase(session_, missing, "person");
  ASSERT_FALSE(broken.has_value());
  ASSERT_TRUE(broken.error().is<EngineError::Tokenizer>());
  EXPECT_FALSE(broken.error().as<EngineError::Tokenizer>().message.empty());
}

TEST_F(EncodePhrase, BrokenEncodersAreInferenceErrors) {
  for (const char* name : {"text-wrong-output.onnx", "text-int-features.onnx"}) {
    Ort::Session session = open(test::stand_in_variants_dir() / name);
    auto encoded = encode_phrase(session, tokenizer_, "person");
    ASSERT_FALSE(encoded.has_value()) << name;
    EXPECT_TRUE(encoded.error().is<EngineError::Inference>()) << name << ": " << encoded.error().debug();
  }
  // Shapes are not checked here: the decoder refuses them later.
  Ort::Session narrow = open(test::stand_in_variants_dir() / "text-short-features.onnx");
  auto encoded = encode_phrase(narrow, tokenizer_, "person");
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(encoded->features.size(), 32u * 128u);
}

}  // namespace
}  // namespace tvx
