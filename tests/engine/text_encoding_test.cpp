/*
 * Tests the step that turns a phrase into text-encoder features. fix_text_inputs pads or cuts
 * token ids and attention to 32 entries, and encode_phrase tokenizes with tokenizer.json, runs the
 * text-encoder session and returns 32 × 256 features with 32 mask flags. The EncodePhrase fixture
 * opens the fp32 text encoder on the Cpu backend before each test and skips when no tokenizer.json
 * exists. Its column helper reads back the ids and attention that the encoder copies into channels
 * 0 and 1, and StandInGraphs runs the vision and decoder graphs directly to pin the numbers the
 * engine tests rely on.
 */
#include "engine/text_encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>

#include "common/stand_in.h"
#include "platform/env.h"
#include "runtime/model_files.h"
#include "runtime/providers.h"
#include "tokenizer/tokenizer.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int64_t>;

TEST(FixTextInputs, PadsAndCuts) {
  // The three ids keep their places, the other 29 fill with 49407, and the attention is 1 only for
  // the three real tokens.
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
  // 40 ids are cut to the first 32, 100 through 131, all attended.
  auto cut = fix_text_inputs(forty, std::vector<std::uint32_t>(40, 1));
  ASSERT_EQ(cut.ids.size(), 32u);
  EXPECT_EQ(cut.ids.front(), 100);
  EXPECT_EQ(cut.ids.back(), 131);
  EXPECT_EQ(cut.attention_mask, Ids(32, 1));

  // Empty input still yields 32 entries: the start id 49406 followed by 31 of 49407, all masked
  // out.
  auto empty = fix_text_inputs({}, {});
  EXPECT_EQ(empty.ids, Ids(32, 49407));
  EXPECT_EQ(empty.attention_mask, Ids(32, 0));
}

class EncodePhrase : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so no test runs without a tokenizer.
    if (!is_file(tokenizer_)) GTEST_SKIP() << "no stand-in tokenizer.json";
    // The runtime is loaded from the build's copy before any session is created.
    ASSERT_NE(test::test_ort_runtime(), nullptr);
    session_ = open(test::stand_in_models_dir() / "text-encoder.onnx");
  }

  Ort::Session open(const fs::path& model) {
    EngineOptions options;
    auto session = create_session({Backend::Cpu, options, kFp32Set}, model, GraphKind::Text);
    // A failed open is recorded and a null session returned, so the calling test fails on its own
    // checks.
    EXPECT_TRUE(session.has_value()) << session.error().message();
    return session ? std::move(*session) : Ort::Session(nullptr);
  }

  // What the stand-in encoder reveals: channel 0 is the id, channel 1 the attention.
  static Ids column(const EncodedPhrase& encoded, std::size_t channel) {
    Ids out;
    // Features are row-major 32 × 256, so row r's channel lies at r * 256 + channel; the float is
    // cast back to the id or attention value it carries.
    for (std::size_t r = 0; r < 32; ++r) out.push_back(static_cast<std::int64_t>(encoded.features[r * 256 + channel]));
    return out;
  }

  Ids tokenizer_ids(const std::string& phrase) {
    // A fresh tokenizer is loaded per call; with the second argument true, "person" comes back
    // with start and end ids around the word.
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
  // The encoder input is therefore these three ids followed by 29 of 49407.
  ASSERT_EQ(tokens.size(), 3u);  // start, the word, end
  EXPECT_EQ(tokens.front(), 49406);
  Ids want = tokens;
  want.resize(32, 49407);
  EXPECT_EQ(column(*encoded, 0), want);
  Ids attention(32, 0);
  std::fill(attention.begin(), attention.begin() + 3, 1);
  // Channel 1 holds the attention, 1 for the three real tokens and 0 for padding, matching the
  // boolean mask.
  EXPECT_EQ(column(*encoded, 1), attention);
  std::vector<bool> mask(32, false);
  std::fill(mask.begin(), mask.begin() + 3, true);
  EXPECT_EQ(encoded->mask, mask);
}

TEST_F(EncodePhrase, ThirtyTwoTokensPassAndFortyAreCut) {
  std::string thirty, thirty_eight;
  // 30 "cat" words and 38 "dog" words, each word one id as asserted below, give 32 and 40 ids with
  // start and end.
  for (int i = 0; i < 38; ++i) {
    if (i < 30) thirty += (i ? " cat" : "cat");
    thirty_eight += (i ? " dog" : "dog");
  }
  auto exact = encode_phrase(session_, tokenizer_, thirty);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  const Ids exact_ids = tokenizer_ids(thirty);
  ASSERT_EQ(exact_ids.size(), 32u);
  EXPECT_EQ(column(*exact, 0), exact_ids);
  // The phrase fills all 32 slots exactly, so its own end id is last and no padding follows.
  EXPECT_EQ(column(*exact, 0).back(), 49407);  // its own end token
  EXPECT_EQ(exact->mask, std::vector<bool>(32, true));

  auto cut = encode_phrase(session_, tokenizer_, thirty_eight);
  ASSERT_TRUE(cut.has_value());
  Ids long_ids = tokenizer_ids(thirty_eight);
  ASSERT_EQ(long_ids.size(), 40u);
  // Truncation keeps the first 32 of the 40 ids, so the end id falls off and every slot is
  // attended.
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
  // Only start and end are attended, so two flags are true; the end id and the padding share
  // 49407.
  EXPECT_EQ(std::count(encoded->mask.begin(), encoded->mask.end(), true), 2);
}

TEST_F(EncodePhrase, TokenizerFailuresNameTheFile) {
  test::TempDir temp("text_tokenizer");
  // A path that does not exist gives a Tokenizer error carrying that path.
  const auto missing = temp.path() / "tokenizer.json";
  auto absent = encode_phrase(session_, missing, "person");
  ASSERT_FALSE(absent.has_value());
  ASSERT_TRUE(absent.error().is<EngineError::Tokenizer>());
  EXPECT_EQ(absent.error().as<EngineError::Tokenizer>().path, missing);

  // Unparseable JSON still gives a Tokenizer error with a non-empty message.
  std::ofstream(missing) << "{ not json";
  auto broken = encode_phrase(session_, missing, "person");
  ASSERT_FALSE(broken.has_value());
  ASSERT_TRUE(broken.error().is<EngineError::Tokenizer>());
  EXPECT_FALSE(broken.error().as<EngineError::Tokenizer>().message.empty());

  // What the JSON reader quotes from the file reaches the message as valid text.
  std::ofstream(missing, std::ios::binary | std::ios::trunc) << "{\"a\": \"\xfe\"}";
  // The byte 0xFE never occurs in valid UTF-8; the message must show U+FFFD in its place and never
  // the raw byte.
  auto raw = encode_phrase(session_, missing, "person");
  ASSERT_FALSE(raw.has_value());
  const std::string text = raw.error().as<EngineError::Tokenizer>().message;
  EXPECT_NE(text.find("\ufffd"), std::string::npos) << text;
  EXPECT_EQ(text.find('\xfe'), std::string::npos) << text;
}

TEST_F(EncodePhrase, BrokenEncodersAreInferenceErrors) {
  // A graph with the wrong output name or non-float features fails inside encode_phrase as an
  // Inference error.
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
  // The 32 × 128 values come back as produced; encode_phrase does not check their width.
  EXPECT_EQ(encoded->features.size(), 32u * 128u);
}

}  // namespace
}  // namespace tvx

namespace tvx {
namespace {

// The stand-in graphs are what every engine test runs on; this pins down the
// behaviour they document: masks follow the picture, scores follow the concept.
class StandInGraphs : public EncodePhrase {
 protected:
  // What the decoder gives back: all mask planes with their shape, the per-instance logits and the
  // first presence value.
  struct Decoded {
    std::vector<float> masks;
    std::vector<std::int64_t> mask_shape;
    std::vector<float> logits;
    float presence = 0;
  };

  // Opens fresh vision and decoder sessions and runs them back to back, passing the four vision
  // outputs by name as the decoder's first four inputs.
  Decoded run(const std::vector<float>& image, const EncodedPhrase& text) {
    Ort::Session vision = open(test::stand_in_models_dir() / "vision-encoder.onnx");
    Ort::Session decoder = open(test::stand_in_models_dir() / "geo-encoder-mask-decoder.onnx");
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensors below wrap these local buffers without copying, so each must outlive Run; the
    // image is copied because CreateTensor takes a non-const pointer.
    std::vector<float> pixels = image;
    const std::array<std::int64_t, 4> image_shape = {1, 3, 1008, 1008};
    Ort::Value images = Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), image_shape.data(), 4);
    const char* vision_in[] = {"images"};
    const char* vision_out[] = {"fpn_feat_0", "fpn_feat_1", "fpn_feat_2", "fpn_pos_2"};
    auto fpn = vision.Run(Ort::RunOptions{nullptr}, vision_in, &images, 1, vision_out, 4);

    std::vector<float> features = text.features;
    // std::vector<bool> is packed and offers no bool pointer for CreateTensor, so the flags are
    // copied into a plain bool array.
    std::unique_ptr<bool[]> mask(new bool[32]);
    for (std::size_t i = 0; i < 32; ++i) mask[i] = text.mask[i];
    // One all-zero box with a single label fills the box inputs the decoder graph takes.
    std::vector<float> boxes(4, 0.0f);
    std::vector<std::int64_t> labels = {-10};
    const std::array<std::int64_t, 3> feature_shape = {1, 32, 256};
    const std::array<std::int64_t, 2> mask_shape = {1, 32};
    const std::array<std::int64_t, 3> box_shape = {1, 1, 4};
    const std::array<std::int64_t, 2> label_shape = {1, 1};
    std::vector<Ort::Value> inputs;
    // Moving the vision outputs keeps their order, which matches the first four decoder_in names.
    for (auto& value : fpn) inputs.push_back(std::move(value));
    inputs.push_back(
        Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), feature_shape.data(), 3));
    inputs.push_back(Ort::Value::CreateTensor<bool>(memory, mask.get(), 32, mask_shape.data(), 2));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, boxes.data(), 4, box_shape.data(), 3));
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, labels.data(), 1, label_shape.data(), 2));
    const char* decoder_in[] = {"fpn_feat_0",    "fpn_feat_1", "fpn_feat_2",  "fpn_pos_2",
                                "text_features", "text_mask",  "input_boxes", "input_boxes_labels"};
    const char* decoder_out[] = {"pred_masks", "pred_logits", "presence_logits", "pred_boxes"};
    auto out = decoder.Run(Ort::RunOptions{nullptr}, decoder_in, inputs.data(), 8, decoder_out, 4);

    Decoded decoded;
    auto info = out[0].GetTensorTypeAndShapeInfo();
    decoded.mask_shape = info.GetShape();
    const float* m = out[0].GetTensorMutableData<float>();
    decoded.masks.assign(m, m + info.GetElementCount());
    const float* l = out[1].GetTensorMutableData<float>();
    decoded.logits.assign(l, l + out[1].GetTensorTypeAndShapeInfo().GetElementCount());
    // Only the first presence value is read; the engine code expects one per pass.
    decoded.presence = out[2].GetTensorMutableData<float>()[0];
    return decoded;
  }

  std::int64_t word_id(const std::string& word) {
    const Ids ids = tokenizer_ids(word);
    // Returns the middle id only when the word tokenizes to start, one id, end; otherwise -1,
    // which the test rejects.
    return ids.size() == 3 ? ids[1] : -1;
  }
};

TEST_F(StandInGraphs, MasksFollowThePictureAndScoresTheConcept) {
  // Grey picture (0) with a saturated red square in the top-left quarter.
  std::vector<float> image(3 * 1008 * 1008, 0.0f);
  // Index (c * 1008 + y) * 1008 + x is channel-major; the 504 × 504 top-left square gets channel 0
  // at 1 and the other two at -1, and the rest stays 0.
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 504; ++y) {
      for (int x = 0; x < 504; ++x) image[(c * 1008 + y) * 1008 + x] = c == 0 ? 1.0f : -1.0f;
    }
  }
  auto person = encode_phrase(session_, tokenizer_, "person");
  ASSERT_TRUE(person.has_value());
  const Decoded d = run(image, *person);
  // Three instance planes of 36 × 36.
  ASSERT_EQ(d.mask_shape, (std::vector<std::int64_t>{1, 3, 36, 36}));
  EXPECT_EQ(d.logits, (std::vector<float>{4.0f, 1.0f, -4.0f}));
  // Subject plane: 6*(1-(-1)) + 2*(-1/3) - 1 inside the square, -1 on grey.
  EXPECT_NEAR(d.masks[0], 6.0f * 2.0f - 2.0f / 3.0f - 1.0f, 1e-4);
  // Inside the square plane 0 is 6 × 2 - 2/3 - 1 ≈ 10.333; index 35 * 36 + 35 is the bottom-right
  // cell, on grey.
  EXPECT_NEAR(d.masks[35 * 36 + 35], -1.0f, 1e-6);
  // Index 36 * 36 is the first cell of plane 1 and index 2 * 36 * 36 the first of plane 2.
  EXPECT_NEAR(d.masks[36 * 36], d.masks[0] - 1.0f, 1e-4);  // tighter plane
  EXPECT_NEAR(d.masks[2 * 36 * 36], -d.masks[0], 1e-4);    // background plane

  // Presence: 4 x mean polarity (+1 even id, -1 odd) over start, word and end.
  for (const std::string word : {"person", "car"}) {
    const std::int64_t id = word_id(word);
    ASSERT_GE(id, 0) << word;
    auto text = encode_phrase(session_, tokenizer_, word);
    ASSERT_TRUE(text.has_value());
    const float polarity = id % 2 == 0 ? 1.0f : -1.0f;
    // The start id 49406 is even (+1) and the end id 49407 odd (-1), so they cancel and presence
    // is 4 × polarity / 3, about ±1.333, set by the word alone.
    EXPECT_NEAR(run(image, *text).presence, 4.0f * (1.0f + polarity - 1.0f) / 3.0f, 1e-5) << word;
  }
}

}  // namespace
}  // namespace tvx
