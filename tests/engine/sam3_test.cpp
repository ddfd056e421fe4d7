/*
 * Exercises the engine from opening to per-frame output on the models in stand_in_models_dir().
 * Engine::open picks a backend and checks the prompt. It then either reads stored prompt features
 * from the cache's prompts folder or encodes and stores them, keyed by the text encoder's
 * fingerprint. run_frame decodes each concept and reports byte counts and stage times, which also
 * add into totals(). encode_prompts is tested as a separate packaging path, and
 * union_concept_outputs as the step that joins per-concept decoder passes; EngineTest resets the
 * runtime path before each test, and models_copy builds folders with files removed or swapped for
 * broken variants.
 */
#include "engine/sam3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/stand_in.h"
#include "engine/decoder_outputs.h"
#include "engine/prompt_encoding.h"
#include "engine/prompt_features.h"
#include "processing/preprocess.h"
#include "runtime/model_files.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::stand_in_models_dir;
using test::stand_in_variants_dir;
using test::TempDir;

// A frame whose left half is a saturated subject on a grey background.
std::vector<std::uint8_t> subject_frame(std::uint32_t w, std::uint32_t h) {
  // Every byte starts at 110, so the right half stays an even grey in all channels; std::size_t{w}
  // makes the size product be computed in size_t rather than uint32_t.
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 110);
  // Only columns below w / 2 are painted, so for an odd width the middle column stays grey.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      // Pixel (x, y) starts at byte (y * w + x) * 3 in row-major RGB; for w = 4, pixel (1, 1) is
      // bytes 15 to 17.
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
    // Names are matched against the bare file name, so leave_out entries must be names like
    // "text-encoder.onnx", not paths.
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    // copy_symlinks copies a link as a link, so the runtime library link in the set keeps pointing
    // at its target rather than becoming a second copy.
    fs::copy(entry.path(), dir / name, fs::copy_options::copy_symlinks);
  }
  for (const auto& [name, variant] : swaps) {
    // The file copied above is removed first because copy_file with default options fails when the
    // destination exists.
    fs::remove(dir / name);
    fs::copy_file(stand_in_variants_dir() / variant, dir / name);
  }
  return dir;
}

// Opening an engine sets ORT_DYLIB_PATH for the rest of the process, so every test
// starts from the build's runtime rather than from a folder an earlier test removed.
class EngineTest : public ::testing::Test {
 protected:
  // The trailing 1 overwrites whatever an earlier test left, including the test that unsets the
  // variable.
  void SetUp() override { ::setenv("ORT_DYLIB_PATH", test::stand_in_ort_library().c_str(), 1); }
};

EngineOptions options_for(const fs::path& models, const fs::path& cache, Backend backend,
                          std::string prompt = "person") {
  EngineOptions o;
  o.models_dir = models;
  o.engine_cache_dir = cache;
  o.text_prompt = std::move(prompt);
  o.backend = backend;
  // Every engine in these tests runs on one thread; precision stays at its default unless a test
  // sets it afterwards.
  o.threads = 1;
  return o;
}

// The Null backend opens even when the models folder does not exist, loads no session, and answers
// run_frame with an empty result rather than an error.
TEST_F(EngineTest, OpenNullBackendLoadsNothing) {
  TempDir tmp("null");
  auto engine = Engine::open(options_for(tmp.path() / "no-models", tmp.path() / "cache", Backend::Null));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->backend(), Backend::Null);
  EXPECT_EQ(engine->reason(), "requested explicitly");
  // features_from_storage() is true here although the fresh cache folder holds no prompt file.
  EXPECT_TRUE(engine->features_from_storage());
  EXPECT_FALSE(engine->model_files());
  EXPECT_FALSE(engine->resizes_on_device());
  EXPECT_EQ(engine->ort(), nullptr);
  EXPECT_EQ(engine->mlx(), nullptr);

  auto out = engine->run_frame(FrameInput::make_pixels({1, 2, 3}, 1, 1));
  ASSERT_TRUE(out);
  // Success without a value: the frame is accepted but yields no FrameOutput.
  EXPECT_FALSE(out->has_value());

  const auto rgb = subject_frame(4, 2);
  auto matte = engine->run_benchmark_frame(4, 2, rgb);
  ASSERT_TRUE(matte);
  // The benchmark matte has one byte per pixel, 4 × 2 = 8 values, each 128 on this backend.
  EXPECT_EQ(matte->pixels, std::vector<std::uint8_t>(8, 128));
  // Dropping the last byte leaves 23 of the 4 × 2 × 3 = 24 bytes an RGB frame needs, and the
  // message gives both counts.
  auto short_frame = engine->run_benchmark_frame(4, 2, std::span(rgb).first(rgb.size() - 1));
  ASSERT_FALSE(short_frame);
  EXPECT_EQ(short_frame.error().message(), "frame is 23 bytes, but 4x2 RGB needs 24");
  // Neither call moved input bytes, so the totals stay at zero.
  EXPECT_EQ(engine->totals().transfer.input_bytes, 0u);
}

// Even with no model run, open checks the prompt against the vocabulary, and "qzxv" is refused as
// PromptNotInVocabulary.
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

// The first open finds no stored file, so it runs the text encoder and writes
// cache/prompts/prompt_file_name("person"). Reopening with both text encoders removed then shows
// the stored file is enough on its own.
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
    // With precision left at its default, the Cpu backend loads the set labelled fp32.
    EXPECT_EQ(engine->model_files()->set.label, "fp32");
    EXPECT_TRUE(fs::exists(cache / "prompts" / prompt_file_name("person")));
  }
  // Second open finds the stored file, even with the text encoder gone.
  const auto models = models_copy(tmp.path() / "models", {"text-encoder.onnx", "text-encoder-fp16.onnx"});
  auto engine = Engine::open(options_for(models, cache, Backend::Cpu));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_TRUE(engine->features_from_storage());

  // A prompt with no stored file and no text encoder cannot be encoded, and the error carries the
  // whole prompt string.
  auto missing = Engine::open(options_for(models, cache, Backend::Cpu, "person and cat"));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<EngineError::PromptNotEncodable>()) << missing.error().message();
  EXPECT_EQ(missing.error().as<EngineError::PromptNotEncodable>().prompt, "person and cat");
}

// Auto with no GPU provider settles on Cpu and gives that reason in reason().
TEST_F(EngineTest, OpenAutoFallsToCpuWithItsReason) {
  TempDir tmp("auto");
  auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Auto));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->backend(), Backend::Cpu);
  EXPECT_EQ(engine->reason(), "chosen by --backend auto; no GPU provider is available");
}

// This prompt decodes as three concepts, one presence logit each, and the mask planes must follow
// the image.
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
  // Each concept contributes the same number of instances, so the instance count is a multiple of
  // three.
  EXPECT_EQ(o.instance_logits.size() % 3, 0u);
  // mask_logits holds one grid_h × grid_w plane per instance, one after another.
  EXPECT_EQ(o.mask_logits.size(), o.instance_logits.size() * o.grid_h * o.grid_w);
  EXPECT_TRUE(o.transfer.input_in_place);
  // 12'192'768 bytes is 4 bytes per float over a 3 × 1008 × 1008 model input. After this first
  // frame the engine totals equal it exactly.
  EXPECT_EQ(o.transfer.input_bytes, 12'192'768u);
  EXPECT_EQ(engine->totals().transfer.input_bytes, 12'192'768u);

  // The stand-in's first instance is the subject map: high on the left, low on the right.
  const std::size_t row = o.grid_h / 2;
  // Column 1 lies in the subject half and column grid_w - 2 in the grey half of the same middle
  // row, so the left value must be the larger.
  EXPECT_GT(o.mask_logits[row * o.grid_w + 1], o.mask_logits[row * o.grid_w + o.grid_w - 2]);
}

// The host path reads the model input and the vision features where they lie, so the
// only host-to-host copies it books are its own: each concept's candidates taken out of
// the runtime, their appending to the frame's, and each concept's text features
// staged for the decoder.
TEST_F(EngineTest, FrameTransferCountsOnlyTheCopiesTheHostPathMakes) {
  // The stand-in's features: 4 channels at 36, 18 and twice 9 squared.
  constexpr std::uint64_t kFpnBytes = 4 * 4 * (36 * 36 + 18 * 18 + 2 * 9 * 9);
  // 8192 text features (32 rows × 256) at 4 bytes, plus 32 bytes for the 32 mask flags: 32,800
  // bytes per concept. kFpnBytes above works out to 16 × 1782 = 28,512 bytes.
  constexpr std::uint64_t kTextBytes = 4 * 8192 + 32;
  // Both prompts and both input kinds run, covering one and several concepts, and frames given as
  // raw pixels versus already resized.
  for (const char* prompt : {"person", "cat and dog"}) {
    for (const bool pixels : {true, false}) {
      SCOPED_TRACE(std::string(prompt) + (pixels ? " pixels" : " resized"));
      TempDir tmp("transfer");
      auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Cpu, prompt));
      ASSERT_TRUE(engine) << engine.error().message();
      const auto rgb = subject_frame(64, 32);
      // The resized case hands in preprocess_frame's output for the 64 × 32 frame instead of the
      // raw pixels.
      const FrameInput input = pixels ? FrameInput::make_pixels(rgb, 64, 32)
                                      : FrameInput::make_resized(*preprocess_frame(64, 32, rgb, kModelSide), 0, 64, 32);
      auto out = engine->run_frame(input);
      ASSERT_TRUE(out && out->has_value());
      const FrameOutput& o = **out;
      const std::uint64_t concepts = o.presence_logits.size();
      const std::uint64_t instances = o.instance_logits.size() / concepts;
      // One concept's pass in bytes: its mask planes, one logit per instance and one presence
      // value, 4 bytes each; 3 instances on a 36 × 36 grid would give 4 × (3888 + 3 + 1) = 15,568.
      const std::uint64_t pass = 4 * (instances * o.grid_h * o.grid_w + instances + 1);

      const TransferStats& t = o.transfer;
      EXPECT_TRUE(t.input_in_place);
      // Both input kinds report the whole model input, read in place.
      EXPECT_EQ(t.input_bytes, 4 * kModelInputLen);
      EXPECT_EQ(t.fpn_bytes, kFpnBytes);
      EXPECT_EQ(t.mask_bytes, concepts * pass);
      // The terms are: every pass taken out of the runtime, one extra 4 × (instances + 1) for
      // logits and presence, a full pass appended for each concept after the first, and each
      // concept's text features. For "person", one concept, that is pass + 4 × (instances + 1) +
      // 32,800.
      EXPECT_EQ(t.host_copy_bytes,
                concepts * pass + 4 * (instances + 1) + (concepts - 1) * pass + concepts * kTextBytes);
      // After one frame the engine totals equal that frame's own counts.
      EXPECT_EQ(engine->totals().transfer.host_copy_bytes, t.host_copy_bytes);
      EXPECT_TRUE(engine->totals().transfer.input_in_place);
    }
  }
}

// A mask buffer given back is refilled by the next frame, in place for one concept;
// a buffer too small, or one that more concepts outgrow, changes no value.
TEST_F(EngineTest, FrameMasksRefillAGivenBackBuffer) {
  // Only the one-concept prompt checks that the given-back storage is reused; with three concepts
  // only the values are compared.
  for (const char* prompt : {"person", "cat and dog"}) {
    SCOPED_TRACE(prompt);
    TempDir tmp("reuse");
    auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Cpu, prompt));
    ASSERT_TRUE(engine) << engine.error().message();
    const auto rgb = subject_frame(64, 32);
    auto first = engine->run_frame(FrameInput::make_pixels(rgb, 64, 32));
    ASSERT_TRUE(first && first->has_value());
    // The reference values are copied here because the buffer is moved out below.
    const std::vector<float> want = (*first)->mask_logits;
    for (const bool too_small : {false, true}) {
      // The first round hands back the first frame's own mask storage; the second hands back three
      // floats, far smaller than any frame's masks.
      std::vector<float> spare = too_small ? std::vector<float>(3, 7.0f) : std::move((*first)->mask_logits);
      // The address is taken before the move; moving a vector hands over its heap block, so the
      // pointer still identifies that storage afterwards.
      const float* address = spare.data();
      engine->reuse_masks(std::move(spare));
      auto again = engine->run_frame(FrameInput::make_pixels(rgb, 64, 32));
      ASSERT_TRUE(again && again->has_value());
      // Whether the buffer is reused or not, the refilled values must match the first frame
      // exactly.
      EXPECT_EQ((*again)->mask_logits, want);
      if (!too_small && std::string(prompt) == "person") {
        // The same address means the engine wrote into the given storage instead of allocating.
        EXPECT_EQ((*again)->mask_logits.data(), address);
      }
    }
  }
}

// Bad inputs are refused before any stage runs, so neither transfer bytes nor vision time are
// booked, and a good frame afterwards still works.
TEST_F(EngineTest, FrameBadInputsFailAndLeaveTotalsAlone) {
  TempDir tmp("bad");
  auto engine = Engine::open(options_for(stand_in_models_dir(), tmp.path(), Backend::Cpu));
  ASSERT_TRUE(engine) << engine.error().message();

  // One float short of kModelInputLen is a Shape error.
  auto short_input = engine->run_frame(FrameInput::make_resized(std::vector<float>(kModelInputLen - 1), 0.0, 10, 10));
  ASSERT_FALSE(short_input);
  EXPECT_TRUE(short_input.error().is<EngineError::Shape>());

  // 2 × 1 RGB needs 6 bytes; 5 is refused with both counts in the message.
  auto bad_pixels = engine->run_frame(FrameInput::make_pixels(std::vector<std::uint8_t>(5), 2, 1));
  ASSERT_FALSE(bad_pixels);
  EXPECT_EQ(bad_pixels.error().message(), "frame is 5 bytes, but 2x1 RGB needs 6");
  // Here 0 × 4 × 3 = 0 bytes are needed and 0 given, so a byte check alone would pass; the zero
  // width is refused as FrameSize.
  auto zero_side = engine->run_frame(FrameInput::make_pixels({}, 0, 4));
  ASSERT_FALSE(zero_side);
  EXPECT_TRUE(zero_side.error().is<EngineError::FrameSize>());

  EXPECT_EQ(engine->totals().transfer.input_bytes, 0u);
  EXPECT_EQ(engine->totals().stages.vision_s, 0.0);

  const auto rgb = subject_frame(16, 16);
  auto matte = engine->run_benchmark_frame(16, 16, rgb);
  ASSERT_TRUE(matte) << matte.error().message();
  // One matte byte per pixel: 16 × 16 = 256.
  EXPECT_EQ(matte->pixels.size(), 256u);
  // Postprocess time is booked, so the benchmark path ran through to the end.
  EXPECT_GT(engine->totals().stages.postprocess_s, 0.0);
}

// Each broken decoder graph opens fine but fails at its first frame; only the start of each
// message is fixed.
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
    // Only the decoder file is swapped, so vision and text run normally and the fault is met at
    // decoding.
    const auto models = models_copy(tmp.path() / "models", {}, {{"geo-encoder-mask-decoder.onnx", c.variant}});
    auto engine = Engine::open(options_for(models, tmp.path() / "cache", Backend::Cpu));
    ASSERT_TRUE(engine) << engine.error().message();
    auto out = engine->run_frame(FrameInput::make_pixels(subject_frame(8, 8), 8, 8));
    ASSERT_FALSE(out) << c.variant;
    // rfind(prefix, 0) returns 0 only when the message starts with the prefix.
    EXPECT_EQ(out.error().message().rfind(c.message_start, 0), 0u) << out.error().message();
  }
}

// A decoder file that is not ONNX fails at open as a Session error carrying that file's path.
TEST_F(EngineTest, OpenDamagedDecoderIsASessionErrorNamingIt) {
  TempDir tmp("damaged");
  const auto models = models_copy(tmp.path() / "models", {}, {{"geo-encoder-mask-decoder.onnx", "not-onnx.onnx"}});
  auto engine = Engine::open(options_for(models, tmp.path() / "cache", Backend::Cpu));
  ASSERT_FALSE(engine);
  ASSERT_TRUE(engine.error().is<EngineError::Session>());
  EXPECT_EQ(engine.error().as<EngineError::Session>().path, models / "geo-encoder-mask-decoder.onnx");
}

// Each value, spaces included, gets its own file named by prompt_file_name of the whole string.
// Files are written in order, so a failed write keeps the ones already written.
TEST_F(EngineTest, EncodePromptsOneFilePerWholeValueAndStopsAtTheFirstFailedWrite) {
  TempDir tmp("encode");
  auto options = options_for(stand_in_models_dir(), tmp.path() / "cache", Backend::Cpu);
  options.precision = Precision::Fp32;
  const std::vector<std::string> values = {"person", " cat and dog "};
  auto written = encode_prompts(options, Backend::Cpu, values, tmp.path() / "out");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->size(), 2u);
  // The leading and trailing spaces stay in the file name and in the stored phrase; " cat and dog
  // " is not trimmed.
  EXPECT_EQ((*written)[1], tmp.path() / "out" / prompt_file_name(" cat and dog "));
  auto stored = read_prompt_file((*written)[1]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phrase, " cat and dog ");
  // The stored identity is the encoder's file name, a colon and its size in bytes.
  EXPECT_EQ(stored->text_model,
            "text-encoder.onnx:" + std::to_string(fs::file_size(stand_in_models_dir() / "text-encoder.onnx")));

  // A directory where the second file must go stops the writes there.
  const auto blocked = tmp.path() / "blocked";
  // A directory at the exact path of cat's file makes that write fail, while person's file,
  // written first, remains.
  fs::create_directories(blocked / prompt_file_name("cat"));
  auto failed = encode_prompts(options, Backend::Cpu, {"person", "cat"}, blocked);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<EngineError::PromptFileWrite>()) << failed.error().debug();
  EXPECT_EQ(failed.error().as<EngineError::PromptFileWrite>().path, blocked / prompt_file_name("cat"));
  EXPECT_TRUE(fs::exists(blocked / prompt_file_name("person")));
}

// A file that cannot be written is said to be that, naming it: not a model that failed
// to open.
TEST_F(EngineTest, EncodePromptsWriteFailuresNameTheFile) {
  // Each case fails at writing, and the message starts with the file's full path, then a fixed
  // phrase, then the cause.
  TempDir tmp("encode_write");
  auto options = options_for(stand_in_models_dir(), tmp.path() / "cache", Backend::Cpu);
  // One byte over kPromptMaxString makes the phrase itself too long to store.
  const std::string long_phrase(kPromptMaxString + 1, 'a');
  // A plain file, so using it as the target folder or as a parent folder fails with "Not a
  // directory".
  std::ofstream(tmp.path() / "a_file") << "x";
  const struct {
    const char* name;
    std::string phrase;
    fs::path target;
    std::string why;
  } cases[] = {
      {"target folder is a file", "person", tmp.path() / "a_file", "Not a directory (os error 20)"},
      {"target folder under a file", "person", tmp.path() / "a_file" / "prompts", "Not a directory (os error 20)"},
      {"phrase over 4096 bytes", long_phrase, tmp.path() / "prompts",
       "prompt features hold a string longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = encode_prompts(options, Backend::Cpu, {c.phrase}, c.target);
    ASSERT_FALSE(failed);
    const fs::path file = c.target / prompt_file_name(c.phrase);
    EXPECT_EQ(failed.error().message(), file.string() + ": could not write the prompt-feature file: " + c.why);
  }
  // No case leaves a prompts folder behind, including the long-phrase case whose target did not
  // exist beforehand.
  EXPECT_FALSE(fs::exists(tmp.path() / "prompts"));
}

// ---- stored features the decoder cannot take, and another encoder's files ----------

std::string identity_of(const fs::path& encoder) { return model_fingerprint(encoder); }

// Features of the shape the decoder takes, 32 × 256 values all equal to v with 32 true flags, so
// only phrase and identity decide whether a file is kept.
PromptFeatures good_features(const std::string& phrase, const std::string& model, float v) {
  return {phrase, model, std::vector<float>(32 * 256, v), std::vector<bool>(32, true)};
}

// "text-encoder.onnx:1" claims a 1-byte encoder, which does not match the real file, so open
// re-encodes and overwrites the stored file; a second open then reads it unchanged.
TEST_F(EngineTest, OpenReplacesAStoredFileOfAnotherTextEncoder) {
  TempDir tmp("other_encoder");
  const auto cache = tmp.path() / "cache";
  const auto stored = cache / "prompts" / prompt_file_name("person");
  ASSERT_TRUE(write_prompt_file(cache / "prompts", good_features("person", "text-encoder.onnx:1", 0.25f)));
  auto engine = Engine::open(options_for(stand_in_models_dir(), cache, Backend::Cpu));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_FALSE(engine->features_from_storage());
  auto replaced = read_prompt_file(stored);
  ASSERT_TRUE(replaced);
  // The rewritten file carries the real encoder's fingerprint and freshly encoded values, not the
  // 0.25 fill.
  EXPECT_EQ(replaced->text_model, identity_of(stand_in_models_dir() / "text-encoder.onnx"));
  EXPECT_NE(replaced->features.at(0), 0.25f);
  // The next open takes it as it is.
  auto again = Engine::open(options_for(stand_in_models_dir(), cache, Backend::Cpu));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->features_from_storage());
}

// Features the decoder cannot take, whether freshly encoded or stored, never stay in the cache to
// fail later runs.
TEST_F(EngineTest, UndecodableFeaturesAreNeverStoredAndStoredOnesAreReplaced) {
  TempDir tmp("undecodable");
  const auto cache = tmp.path() / "cache";
  const auto cached = cache / "prompts" / prompt_file_name("person");

  // An encoder whose output the decoder cannot take: the run fails at its first frame,
  // as it must, but leaves nothing behind to fail every later run.
  const auto narrow = models_copy(tmp.path() / "narrow", {}, {{"text-encoder.onnx", "text-short-features.onnx"}});
  // text-short-features gives 32 × 128 values, half of the 8192 the decoder takes.
  auto engine = Engine::open(options_for(narrow, cache, Backend::Cpu));
  ASSERT_TRUE(engine) << engine.error().message();
  auto frame = engine->run_frame(FrameInput::make_pixels(subject_frame(8, 8), 8, 8));
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().is<EngineError::Shape>()) << frame.error().message();
  // The bad features were not written, so a later run with a working encoder starts clean.
  EXPECT_FALSE(fs::exists(cached));

  // A well-formed 1x1 file of the right phrase and identity is encoded afresh and replaced.
  const std::string identity = identity_of(stand_in_models_dir() / "text-encoder.onnx");
  // A one-value, one-flag file with the right phrase and identity would otherwise pass the
  // identity check.
  ASSERT_TRUE(write_prompt_file(cache / "prompts", {"person", identity, {1.0f}, {true}}));
  auto fresh = Engine::open(options_for(stand_in_models_dir(), cache, Backend::Cpu));
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The wrong size makes open encode again rather than trust the file.
  EXPECT_FALSE(fresh->features_from_storage());
  ASSERT_TRUE(fresh->run_frame(FrameInput::make_pixels(subject_frame(8, 8), 8, 8)));
  auto replaced = read_prompt_file(cached);
  ASSERT_TRUE(replaced);
  // The frame's run leaves a full 32 × 256 file in place.
  EXPECT_EQ(replaced->features.size(), 32u * 256u);

  // Without a text encoder the open fails, naming the file to replace.
  ASSERT_TRUE(write_prompt_file(cache / "prompts", {"person", identity, {1.0f}, {true}}));
  // The bad file was written again just above, and now no text encoder is available to replace it.
  const auto no_text = models_copy(tmp.path() / "no_text", {"text-encoder.onnx", "text-encoder-fp16.onnx"});
  auto refused = Engine::open(options_for(no_text, cache, Backend::Cpu));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<EngineError::Shape>()) << refused.error().message();
  // The message names the file, both sizes and the two remedies.
  EXPECT_EQ(refused.error().message(),
            "unexpected tensor shape: the stored features in " + cached.string() +
                " are 1 values with 1 mask flags, but the decoder takes 8192 values with 32 flags; encode the "
                "prompt again with `tovarenix --encode-prompt`, or add the text encoder");
}

// The packaging step on a machine with a text encoder alone: it needs only that file
// and tokenizer.json, picks fp32 or fp16 by the precision, and with neither file says
// what the whole set is missing.
TEST_F(EngineTest, EncodePromptsWithTheTextEncoderAlone) {
  const fs::path stand_in = stand_in_models_dir();
  const struct {
    const char* name;
    std::vector<std::string> files;
    Precision precision;
    const char* encoder;  // the file used, or nullptr when it fails
  } cases[] = {
      // clang-format off
      {"fp32 alone, auto", {"text-encoder.onnx", "tokenizer.json"}, Precision::Auto, "text-encoder.onnx"},
      {"fp16 alone, fp32 asked", {"text-encoder-fp16.onnx", "tokenizer.json"}, Precision::Fp32, "text-encoder-fp16.onnx"},
      {"both, fp32", {"text-encoder.onnx", "text-encoder-fp16.onnx", "tokenizer.json"}, Precision::Fp32,
       "text-encoder.onnx"},
      {"both, auto", {"text-encoder.onnx", "text-encoder-fp16.onnx", "tokenizer.json"}, Precision::Auto,
       "text-encoder-fp16.onnx"},
      // clang-format on
      {"both, fp16",
       {"text-encoder.onnx", "text-encoder-fp16.onnx", "tokenizer.json"},
       Precision::Fp16,
       "text-encoder-fp16.onnx"},
  };
  // Each case copies only the listed files into a fresh folder, and the stored identity shows
  // which encoder ran. With Fp32 asked and only fp16 present, fp16 is used; Auto with both files
  // present picks fp16.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("encode_alone");
    const auto models = tmp.path() / "models";
    fs::create_directories(models);
    // copy_symlinks keeps any linked file a link, as in models_copy.
    for (const auto& f : c.files) fs::copy(stand_in / f, models / f, fs::copy_options::copy_symlinks);
    auto options = options_for(models, tmp.path() / "cache", Backend::Cpu);
    options.precision = c.precision;
    auto written = encode_prompts(options, Backend::Cpu, {"person"}, models / "prompts");
    ASSERT_TRUE(written) << written.error().message();
    auto stored = read_prompt_file(written->at(0));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text_model, identity_of(models / c.encoder));
  }

  TempDir tmp("encode_nothing");
  const auto models = tmp.path() / "models";
  fs::create_directories(models);
  fs::copy(stand_in / "tokenizer.json", models / "tokenizer.json");
  auto options = options_for(models, tmp.path() / "cache", Backend::Cpu);
  // With only tokenizer.json present, the error lists the whole set a run would need, alternatives
  // joined by "or", not just the text encoder.
  auto none = encode_prompts(options, Backend::Cpu, {"person"}, models / "prompts");
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is<EngineError::ModelsMissing>()) << none.error().message();
  EXPECT_EQ(none.error().as<EngineError::ModelsMissing>().missing,
            (std::vector<std::string>{"vision-encoder-1008x1008.onnx or vision-encoder.onnx",
                                      "geo-encoder-mask-decoder-1008x1008.onnx or geo-encoder-mask-decoder.onnx",
                                      "text-encoder.onnx"}));

  // A lone encoder without tokenizer.json fails when the tokenizer is loaded.
  fs::remove(models / "tokenizer.json");
  // With the encoder back but tokenizer.json gone, the failure is a Tokenizer error naming the
  // missing path.
  fs::copy(stand_in / "text-encoder.onnx", models / "text-encoder.onnx");
  auto no_tokenizer = encode_prompts(options, Backend::Cpu, {"person"}, models / "prompts");
  ASSERT_FALSE(no_tokenizer);
  ASSERT_TRUE(no_tokenizer.error().is<EngineError::Tokenizer>()) << no_tokenizer.error().message();
  EXPECT_EQ(no_tokenizer.error().as<EngineError::Tokenizer>().path, models / "tokenizer.json");

  // An encoder whose output the decoder cannot take writes nothing.
  fs::copy(stand_in / "tokenizer.json", models / "tokenizer.json");
  fs::remove(models / "text-encoder.onnx");
  // The narrow encoder runs, but its 4096 values (32 × 128) fall short of the decoder's 8192, so
  // nothing is written and the prompts folder is never created.
  fs::copy_file(stand_in_variants_dir() / "text-short-features.onnx", models / "text-encoder.onnx");
  auto narrow = encode_prompts(options, Backend::Cpu, {"person"}, models / "prompts");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(),
            "unexpected tensor shape: for \"person\" the text encoder made 4096 values with 32 mask flags, but "
            "the decoder takes 8192 values with 32 flags");
  EXPECT_FALSE(fs::exists(models / "prompts"));
}

// One concept's pass: `instances` planes of grid_h x grid_w, each logit and plane
// value `tag`, with `presence` entries.
DecoderOutputs pass(std::uint64_t grid_h, std::uint64_t grid_w, std::size_t instances, float tag,
                    std::size_t presence = 1) {
  DecoderOutputs d;
  d.grid_h = grid_h;
  d.grid_w = grid_w;
  d.masks.assign(instances * grid_h * grid_w, tag);
  d.logits.assign(instances, tag);
  d.presence.assign(presence, tag);
  // Every float counts 4 bytes: pass(2, 3, 2, tag) holds 12 mask values, 2 logits and 1 presence
  // value, so 60 bytes.
  d.bytes = 4 * (d.masks.size() + d.logits.size() + d.presence.size());
  return d;
}

// A first pass fills the empty accumulator, and a second pass is appended after it or refused on
// any mismatch of grid, instance count or presence count.
TEST(UnionConceptOutputs, AppendsInConceptOrderOrRefusesAMismatch) {
  const struct {
    const char* name;
    DecoderOutputs second;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"same grid and count", pass(2, 3, 2, 7.0f), nullptr},
      {"another grid", pass(3, 2, 2, 7.0f),
       "unexpected tensor shape: one phrase decoded to a 2x3 mask grid and another to 3x2"},
      {"no presence value", pass(2, 3, 2, 7.0f, 0),
       "unexpected tensor shape: presence_logits has 0 entries, and one phrase's pass produces one"},
      {"two presence values", pass(2, 3, 2, 7.0f, 2),
       "unexpected tensor shape: presence_logits has 2 entries, and one phrase's pass produces one"},
      {"another instance count", pass(2, 3, 3, 7.0f),
       "unexpected tensor shape: one phrase decoded to 2 instances and another to 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderOutputs acc;
    // Concept index 0 seeds acc with a 2 × 3 grid and 2 instances.
    ASSERT_TRUE(union_concept_outputs(acc, pass(2, 3, 2, 1.0f), 0));
    const DecoderOutputs before = acc;
    auto united = union_concept_outputs(acc, c.second, 1);
    if (c.error) {
      ASSERT_FALSE(united);
      EXPECT_EQ(united.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(united) << united.error().message();
    EXPECT_EQ(acc.grid_h, 2u);
    EXPECT_EQ(acc.grid_w, 3u);
    // Logits and presence append in concept order: concept 0's ones, then concept 1's sevens.
    EXPECT_EQ(acc.logits, (std::vector<float>{1, 1, 7, 7}));
    EXPECT_EQ(acc.presence, (std::vector<float>{1, 7}));
    ASSERT_EQ(acc.masks.size(), 24u);
    // Concept 0's 12 mask values fill indices 0 to 11, so index 12 is concept 1's first.
    EXPECT_EQ(acc.masks[11], 1.0f);  // concept 0's planes, then concept 1's
    EXPECT_EQ(acc.masks[12], 7.0f);
    // bytes adds up both passes: 60 + 60.
    EXPECT_EQ(acc.bytes, before.bytes + c.second.bytes);
  }
  // The first pass is held to one presence value too.
  DecoderOutputs first;
  // Even into an empty accumulator, three presence values are refused.
  auto refused = union_concept_outputs(first, pass(4, 4, 1, 0.0f, 3), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "unexpected tensor shape: presence_logits has 3 entries, and one phrase's pass produces one");
}

// The host copy count includes what a growing buffer moves into its new storage: a
// frame's mask buffer grows once per extra concept until a spare with room comes back.
TEST(UnionConceptOutputs, CountsTheCopyOfAGrowingBuffer) {
  // Appending 12 + 2 + 1 floats costs 60 bytes, and a full mask buffer that must grow also moves
  // its 12 existing floats, 48 bytes more.
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room for the second pass" : "no room");
    DecoderOutputs acc;
    ASSERT_TRUE(union_concept_outputs(acc, pass(2, 3, 2, 1.0f), 0));
    // Reserving logits and presence keeps them from growing, so only the mask buffer's growth
    // changes the count.
    acc.logits.reserve(8);
    acc.presence.reserve(8);
    if (room) acc.masks.reserve(48);
    else acc.masks.shrink_to_fit();
    // shrink_to_fit is only a request, so this checks that capacity really equals size in the
    // no-room case and exceeds it after reserve(48).
    ASSERT_EQ(acc.masks.capacity() == acc.masks.size(), !room);
    const std::uint64_t before = acc.copied_bytes;
    DecoderOutputs second = pass(2, 3, 2, 7.0f);
    // The second pass brings its own copied bytes, which the union adds on top of its own copying.
    second.copied_bytes = second.bytes;
    ASSERT_TRUE(union_concept_outputs(acc, second, 1));
    const std::uint64_t appended = 4 * (12 + 2 + 1);
    const std::uint64_t moved = room ? 0 : 4 * 12;
    // With room: 60 + 60 = 120; without room: 60 + 60 + 48 = 168.
    EXPECT_EQ(acc.copied_bytes - before, second.bytes + appended + moved);
  }
}

}  // namespace
}  // namespace tvx
