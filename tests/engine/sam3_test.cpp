#include "engine/sam3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/prompt_encoding.h"
#include "engine/prompt_features.h"
#include "common/stand_in.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::stand_in_models_dir;
using test::stand_in_variants_dir;
using test::TempDir;

// A frame whose left half is a saturated subject on a grey background.
std::vector<std::uint8_t> subject_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 110);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      auto* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = 250, p[1] = 40, p[2] = 30;
    }
  return rgb;
}

// A models folder built from the stand-in set: every file linked in, less `leave_out`,
// with `swaps` replacing a file by a variant.
fs::path models_copy(const fs::path& dir, const std::vector<std::string>& leave_out,
                     const std::vector<std::pair<std::string, std::string>>& swaps = {}) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(stand_in_models_dir())) {
    const auto name = entry.path().filename().string();
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    fs::copy(entry.path(), dir / name, fs::copy_options::copy_symlinks);
  }
  for (const auto& [name, variant] : swaps) {
    fs::remove(dir / name);
    fs::copy_file(stand_in_variants_dir() / variant, dir / name);
  }
  return dir;
}

// Opening an engine sets ORT_DYLIB_PATH for the rest of the process, so every test
// starts from the build's runtime rather than from a folder an earlier test removed.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ORT_DYLIB_PATH", test::stand_in_ort_library().c_str(), 1); }
};

EngineOptions options_for(const fs::path& models, const fs::path& cache, Backend backend,
                          std::string prompt = "person") {
  EngineOptions o;
  o.models_dir = models;
  o.engine_cache_dir = cache;
  o.text_prompt = std::move(prompt);
  o.backend = backend;
  o.threads = 1;
  return o;
}

TEST_F(EngineTest, OpenNullBackendLoadsNothing) {
  TempDir tmp("null");
  auto engine = Engine::open(options_for(tmp.path() / "no-models", tmp.path() / "cache", Backend::Null));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->backend(), Backend::Null);
  EXPECT_EQ(engine->reason(), "requested explicitly");
  EXPECT_TRUE(engine->features_from_storage());
  EXPECT_FALSE(engine->model_files());
  EXPECT_FALSE(engine->resizes_on_device());

  auto out = engine->run_frame(FrameInput::make_pixels({1, 2, 3}, 1, 1));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());

  const auto rgb = subject_frame(4, 2);
  auto matte = engine->run_benchmark_frame(4, 2, rgb);
  ASSERT_TRUE(matte);
  EXPECT_EQ(matte->pixels, std::vector<std::uint8_t>(8, 128));
  auto short_frame = engine->run_benchmark_frame(4, 2, std::span(rgb).first(rgb.size() - 1));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().message(), "frame is 23 bytes, but 4x2 RGB needs 24");
  EXPECT_EQ(engine->totals().transfer.input_bytes, 0u);
}

TEST_F(EngineTest, OpenNullBackendStillChecksTheVocabulary) {
  TempDir tmp("nullvocab");
  auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Null, "qzxv"));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().is<EngineError::PromptNotInVocabulary>()) << engine.error().message();
}

TEST_F(EngineTest, OpenMissingRuntimeIsReportedBeforeMissingModels) {
  ::unsetenv("ORT_DYLIB_PATH");
  TempDir tmp("noruntime");
  auto engine = Engine::open(options_for(tmp.path(), tmp.path() / "cache", Backend::Cpu));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().is<EngineError::RuntimeMissing>()) << engine.error().message();
}

TEST_F(EngineTest, OpenCpuEncodesOnceThenReadsStoredFeatures) {
  TempDir tmp("cpu");
  const auto cache = tmp.path() / "cache";
  {
    auto engine = Engine::open(options_for(stand_in_models_dir(), cache, Backend::Cpu));
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ(engine->backend(), Backend::Cpu);
    EXPECT_EQ(engine->reason(), "requested explicitly");
    EXPECT_FALSE(engine->features_from_storage());
    EXPECT_FALSE(engine->resizes_on_device());
    ASSERT_TRUE(engine->model_files());
    EXPECT_EQ(engine->model_files()->set.label, "fp32");
    EXPECT_TRUE(fs::exists(cache / "prompts" / prompt_file_name("person")));
  }
  // Second open finds the stored file, even with the text encoder gone.
  const auto models = models_copy(tmp.path() / "models", {"text-encoder.onnx", "text-encoder-fp16.onnx"});
  auto engine = Engine::open(options_for(models, cache, Backend::Cpu));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_TRUE(engine->features_from_storage());

  auto missing = Engine::open(options_for(models, cache, Backend::Cpu, "person and cat"));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<EngineError::PromptNotEncodable>()) << missing.error().message();
  EXPECT_EQ(missing.error().as<EngineError::PromptNotEncodable>().prompt, "person and cat");
}

TEST_F(EngineTest, OpenAutoFallsToCpuWithItsReason) {
  TempDir tmp("auto");
  auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Auto));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->backend(), Backend::Cpu);
  EXPECT_EQ(engine->reason(), "chosen by --backend auto; no GPU provider is available");
}

TEST_F(EngineTest, FrameThreeConceptsDecodeInOrderAndFollowTheImage) {
  TempDir tmp("concepts");
  auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Cpu, "cat and dog"));
  ASSERT_TRUE(engine) << engine.error().message();
  const auto rgb = subject_frame(64, 32);
  auto out = engine->run_frame(FrameInput::make_pixels(rgb, 64, 32));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->has_value());
  const FrameOutput& o = **out;
  EXPECT_EQ(o.presence_logits.size(), 3u);
  EXPECT_EQ(o.instance_logits.size() % 3, 0u);
  EXPECT_EQ(o.mask_logits.size(), o.instance_logits.size() * o.grid_h * o.grid_w);
  EXPECT_TRUE(o.transfer.input_cloned);
  EXPECT_EQ(o.transfer.input_bytes, 12'192'768u);
  EXPECT_EQ(engine->totals().transfer.input_bytes, 12'192'768u);

  // The stand-in's first instance is the subject map: high on the left, low on the right.
  const std::size_t row = o.grid_h / 2;
  EXPECT_GT(o.mask_logits[row * o.grid_w + 1], o.mask_logits[row * o.grid_w + o.grid_w - 2]);
}

TEST_F(EngineTest, FrameBadInputsFailAndLeaveTotalsAlone) {
  TempDir tmp("bad");
  auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Cpu));
  ASSERT_TRUE(engine) << engine.error().message();

  auto short_input = engine->run_frame(
      FrameInput::make_resized(std::vector<float>(kModelInputLen - 1), 0.0, 10, 10));
  ASSERT_FALSE(short_input);
  EXPECT_TRUE(short_input.error().is<EngineError::Shape>());

  auto bad_pixels = engine->run_frame(FrameInput::make_pixels(std::vector<std::uint8_t>(5), 2, 1));
  ASSERT_FALSE(bad_pixels);
  EXPECT_EQ(bad_pixels.error().message(), "frame is 5 bytes, but 2x1 RGB needs 6");
  auto zero_side = engine->run_frame(FrameInput::make_pixels({}, 0, 4));
  ASSERT_FALSE(zero_side);
  EXPECT_TRUE(zero_side.error().is<EngineError::FrameSize>());

  EXPECT_EQ(engine->totals().transfer.input_bytes, 0u);
  EXPECT_EQ(engine->totals().stages.vision_s, 0.0);

  const auto rgb = subject_frame(16, 16);
  auto matte = engine->run_benchmark_frame(16, 16, rgb);
  ASSERT_TRUE(matte) << matte.error().message();
  EXPECT_EQ(matte->pixels.size(), 256u);
  EXPECT_GT(engine->totals().stages.postprocess_s, 0.0);
}

TEST_F(EngineTest, FrameBrokenDecodersGiveShapeErrors) {
  const struct {
    const char* variant;
    const char* message_start;
  } cases[] = {
      {"decoder-two-planes.onnx", "unexpected tensor shape: pred_masks holds 2 planes"},
      {"decoder-3d-masks.onnx", "unexpected tensor shape: pred_masks has shape [3, 36, 36]"},
      {"decoder-two-presence.onnx",
       "unexpected tensor shape: presence_logits has 2 entries, and one phrase's pass produces one"},
  };
  for (const auto& c : cases) {
    TempDir tmp("variant");
    const auto models = models_copy(tmp.path() / "models", {}, {{"geo-encoder-mask-decoder.onnx", c.variant}});
    auto engine = Engine::open(options_for(models, tmp.path() / "cache", Backend::Cpu));
    ASSERT_TRUE(engine) << engine.error().message();
    auto out = engine->run_frame(FrameInput::make_pixels(subject_frame(8, 8), 8, 8));
    ASSERT_FALSE(out) << c.variant;
    EXPECT_EQ(out.error().message().rfind(c.message_start, 0), 0u) << out.error().message();
  }
}

TEST_F(EngineTest, OpenDamagedDecoderIsASessionErrorNamingIt) {
  TempDir tmp("damaged");
  const auto models = models_copy(tmp.path() / "models", {}, {{"geo-encoder-mask-decoder.onnx", "not-onnx.onnx"}});
  auto engine = Engine::open(options_for(models, tmp.path() / "cache", Backend::Cpu));
  ASSERT_FALSE(engine);
  ASSERT_TRUE(engine.error().is<EngineError::Session>());
  EXPECT_EQ(engine.error().as<EngineError::Session>().path, models / "geo-encoder-mask-decoder.onnx");
}

TEST_F(EngineTest, EncodePromptsOneFilePerWholeValueAndStopsAtTheFirstFailedWrite) {
  TempDir tmp("encode");
  auto options = options_for(stand_in_models_dir(), tmp.path() / "cache", Backend::Cpu);
  options.precision = Precision::Fp32;
  const std::vector<std::string> values = {"person", " cat and dog "};
  auto written = encode_prompts(options, Backend::Cpu, values, tmp.path() / "out");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->size(), 2u);
  EXPECT_EQ((*written)[1], tmp.path() / "out" / prompt_file_name(" cat and dog "));
  auto stored = read_prompt_file((*written)[1]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phrase, " cat and dog ");
  EXPECT_EQ(stored->text_model, "text-encoder.onnx:" + std::to_string(fs::file_size(stand_in_models_dir() / "text-encoder.onnx")));

  // A directory where the second file must go stops the writes there.
  const auto blocked = tmp.path() / "blocked";
  fs::create_directories(blocked / prompt_file_name("cat"));
  auto failed = encode_prompts(options, Backend::Cpu, {"person", "cat"}, blocked);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<EngineError::Session>());
  EXPECT_EQ(failed.error().as<EngineError::Session>().path, blocked / prompt_file_name("cat"));
  EXPECT_TRUE(fs::exists(blocked / prompt_file_name("person")));
}

}  // namespace
}  // namespace tvx
