// The bound frame path end to end through the stand-in models, on the CPU provider
// with the CPU device profile: the same graphs, bindings and buffers the GPU path uses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/stand_in.h"
#include "engine/concepts.h"
#include "engine/sam3.h"
#include "engine/sam3_loader.h"
#include "processing/postprocess.h"
#include "processing/preprocess.h"
#include "runtime/model_files.h"

namespace tvx {
namespace {

using test::stand_in_models_dir;
using test::TempDir;

// A saturated subject on a grey background, its edge at a third of the width.
std::vector<std::uint8_t> subject_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3, 110);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w / 3 + y % 5; ++x) {
      auto* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = 250, p[1] = 40, p[2] = static_cast<std::uint8_t>(30 + x % 50);
    }
  return rgb;
}

EngineOptions options_for(const std::filesystem::path& cache, std::string prompt, Backend backend = Backend::Cpu) {
  EngineOptions o;
  o.models_dir = stand_in_models_dir();
  o.engine_cache_dir = cache;
  o.text_prompt = std::move(prompt);
  o.backend = backend;
  o.threads = 1;
  return o;
}

class BoundPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORT_DYLIB_PATH", test::stand_in_ort_library().c_str(), 1);
    ASSERT_NE(test::test_ort_runtime(), nullptr);
  }

  // The loader's state bound on the CPU profile, for tests that look inside it.
  OrtState bound_state(const std::string& prompt) {
    const EngineOptions options = options_for(tmp_.path(), prompt);
    auto files = resolve_model_files(options.models_dir, model_set_for(Precision::Auto, Backend::Cpu), false);
    EXPECT_TRUE(files);
    auto state = loader_thread_main(*files, options, Backend::Cpu, cpu_device_profile());
    EXPECT_TRUE(state) << state.error().message();
    return std::move(*state);
  }

  TempDir tmp_{"bound"};
};

// Host post-process of the unbound path's candidates: the reference for the device matte.
Matte host_matte(Engine& unbound, const FrameInput& input) {
  auto out = unbound.run_frame(input);
  EXPECT_TRUE(out && out->has_value());
  const EngineOptions& o = unbound.options();
  auto matte = postprocess_to_matte(**out, o.post_process, input.width, input.height);
  EXPECT_TRUE(matte);
  return *matte;
}

// Equal but for one step where the two paths' rounding meets a quantisation step.
void expect_nearly_equal(const std::vector<std::uint8_t>& device, const std::vector<std::uint8_t>& host) {
  ASSERT_EQ(device.size(), host.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < device.size(); ++i) {
    ASSERT_LE(std::abs(int(device[i]) - int(host[i])), 1) << "pixel " << i;
    differing += device[i] != host[i];
  }
  EXPECT_LE(differing, device.size() / 50 + 1);
}

TEST_F(BoundPathTest, OpenOnTheDeviceProfileBindsAndBuildsTheTail) {
  auto engine = Engine::open_on_device(options_for(tmp_.path(), "person"), cpu_device_profile());
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->backend(), Backend::Cpu);
  EXPECT_TRUE(engine->resizes_on_device());
  const OrtState& state = *engine->ort();
  EXPECT_EQ(state.frame_path, FramePath::Bound);
  EXPECT_TRUE(state.tail && state.bindings && state.input_buffer);
  EXPECT_FALSE(state.head);
  EXPECT_FALSE(state.plate);
  EXPECT_EQ(state.input_buffer->GetTensorMemoryInfo().GetAllocatorName(), "Cpu");

  // The product's own choice: bound on the GPU providers only.
  EXPECT_FALSE(bound_device_for(Backend::Cpu));
  EXPECT_FALSE(bound_device_for(Backend::CoreMl));
  ASSERT_TRUE(bound_device_for(Backend::Cuda));
  EXPECT_EQ(bound_device_for(Backend::TensorRt)->memory_name, "Cuda");
}

struct FrameCase {
  const char* prompt;
  std::uint32_t width, height;
  bool pixels;
};

// Pixels through the head and resized input alike give the host path's matte, for
// one concept and for several (united by the byte maximum).
TEST_F(BoundPathTest, FramesGiveTheHostMatte) {
  const FrameCase cases[] = {{"person", 60, 40, true},      {"person", 60, 40, false},
                             {"cat and dog", 97, 61, true}, {"car and cat", 33, 80, true},
                             {"car", 20, 20, true},         {"cat , tree", 1920, 1080, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prompt) + (c.pixels ? " pixels " : " resized ") + std::to_string(c.width));
    auto bound = Engine::open_on_device(options_for(tmp_.path(), c.prompt), cpu_device_profile());
    auto unbound = Engine::open(options_for(tmp_.path(), c.prompt));
    ASSERT_TRUE(bound && unbound);
    const auto rgb = subject_frame(c.width, c.height);
    const FrameInput input = c.pixels ? FrameInput::make_pixels(rgb, c.width, c.height)
                                      : FrameInput::make_resized(*preprocess_frame(c.width, c.height, rgb, kModelSide),
                                                                 0.25, c.width, c.height);
    auto out = bound->run_frame(input);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->has_value());
    const FrameOutput& o = **out;
    ASSERT_TRUE(o.device_matte);
    EXPECT_EQ(o.device_matte->width, c.width);
    EXPECT_EQ(o.device_matte->height, c.height);
    expect_nearly_equal(o.device_matte->pixels, host_matte(*unbound, input).pixels);
    const TransferStats& host = unbound->totals().transfer;

    EXPECT_TRUE(o.mask_logits.empty() && o.instance_logits.empty() && o.presence_logits.empty());
    EXPECT_EQ(o.grid_h, 0u);
    EXPECT_EQ(o.grid_w, 0u);
    const std::size_t plate = std::size_t{c.width} * c.height;
    EXPECT_EQ(o.transfer.input_bytes, c.pixels ? plate * 3 : 4 * kModelInputLen);
    EXPECT_EQ(o.transfer.mask_bytes, plate);
    // The features the decoder reads in place are the host path's; the one copy in host
    // memory is each concept's plate out of the runtime's buffer.
    EXPECT_EQ(o.transfer.fpn_bytes, host.fpn_bytes);
    EXPECT_GT(o.transfer.fpn_bytes, 0u);
    EXPECT_EQ(o.transfer.fpn_extract_s, 0.0);
    EXPECT_EQ(o.transfer.host_copy_bytes, plate * split_concepts(c.prompt).size());
    EXPECT_FALSE(o.transfer.input_in_place);
    EXPECT_TRUE(host.input_in_place);
    EXPECT_EQ(o.stages.preprocess_s, c.pixels ? 0.0 : 0.25);
    EXPECT_EQ(o.stages.postprocess_s, 0.0);
    EXPECT_EQ(bound->totals().transfer.mask_bytes, plate);
    EXPECT_EQ(bound->ort()->head_builds, c.pixels ? 1u : 0u);

    // The writer only hands the device matte on.
    auto handed_on = postprocess_to_matte(o, PostProcessSettings{}, 1, 1);
    ASSERT_TRUE(handed_on);
    EXPECT_EQ(handed_on->pixels, o.device_matte->pixels);
  }
}

TEST_F(BoundPathTest, HeadAndPlateAreBuiltPerFrameSize) {
  OrtState state = bound_state("person");
  const std::pair<std::uint32_t, std::uint32_t> a{40, 30}, b{31, 47};
  const struct {
    std::pair<std::uint32_t, std::uint32_t> size;
    std::uint64_t builds;
  } frames[] = {{a, 1}, {a, 1}, {b, 2}, {a, 3}};
  for (const auto& f : frames) {
    const auto [w, h] = f.size;
    auto out = run_frame_ort(state, FrameInput::make_pixels(subject_frame(w, h), w, h));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(state.head_builds, f.builds);
    EXPECT_EQ(state.plate_builds, f.builds);
    ASSERT_TRUE(state.head && state.plate);
    EXPECT_EQ(state.head->width, w);
    EXPECT_EQ(state.plate->plate_height, h);
    EXPECT_EQ(out->device_matte->pixels.size(), std::size_t{w} * h);
  }
  // Resized frames never build a head; the plate follows the source frame's size.
  auto resized = run_frame_ort(state, FrameInput::make_resized(std::vector<float>(kModelInputLen, 0.5f), 0, 31, 47));
  ASSERT_TRUE(resized) << resized.error().message();
  EXPECT_EQ(state.head_builds, 3u);
  EXPECT_EQ(state.plate_builds, 4u);
}

// A head that cannot be built turns resizing on the device off for good; the frame
// and every later one are resized on the host and still give the matte.
TEST_F(BoundPathTest, AHeadThatCannotBeBuiltFallsBackToTheHostResize) {
  OrtState state = bound_state("person");
  auto unbound = Engine::open(options_for(tmp_.path(), "person"));
  ASSERT_TRUE(unbound);
  const auto rgb = subject_frame(50, 30);
  // Build the plate first, then make every further graph build fail.
  ASSERT_TRUE(run_frame_ort(state, FrameInput::make_resized(*preprocess_frame(50, 30, rgb, kModelSide), 0, 50, 30)));
  state.device->graph_providers = {GraphProvider{ProviderRegistration{Backend::TensorRt, {}}, true}};

  const FrameInput input = FrameInput::make_pixels(rgb, 50, 30);
  for (int frame = 0; frame < 2; ++frame) {
    auto out = run_frame_ort(state, input);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(state.device_resize);
    EXPECT_FALSE(state.head);
    EXPECT_EQ(state.head_builds, 0u);
    EXPECT_EQ(out->transfer.input_bytes, 4 * kModelInputLen);
    expect_nearly_equal(out->device_matte->pixels, host_matte(*unbound, input).pixels);
  }
  ASSERT_TRUE(state.head_fallback);
  EXPECT_EQ(state.head_fallback->rfind("<pre-process head>: could not open as an ONNX model: ", 0), 0u)
      << *state.head_fallback;
  const std::string note = " \u2014 falling back to the CPU resize, which is correct but not hidden";
  EXPECT_EQ(state.head_fallback->substr(state.head_fallback->size() - note.size()), note);
}

TEST_F(BoundPathTest, BadInputsFailTheFrameAndLeaveTotalsAlone) {
  auto engine = Engine::open_on_device(options_for(tmp_.path(), "person"), cpu_device_profile());
  ASSERT_TRUE(engine) << engine.error().message();
  auto short_input = engine->run_frame(FrameInput::make_resized(std::vector<float>(kModelInputLen - 1), 0, 10, 10));
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().message(),
            "unexpected tensor shape: Cannot create a tensor from raw data; shape [1, 3, 1008, 1008] (3048192 "
            "elements) is different from the length of the data provided (3048191 elements)");
  auto long_input = engine->run_frame(FrameInput::make_resized(std::vector<float>(kModelInputLen + 1), 0, 10, 10));
  ASSERT_FALSE(long_input);
  EXPECT_TRUE(long_input.error().is<EngineError::Shape>());

  auto short_pixels = engine->run_frame(FrameInput::make_pixels(std::vector<std::uint8_t>(23), 4, 2));
  ASSERT_FALSE(short_pixels);
  EXPECT_EQ(short_pixels.error().message(), "unexpected tensor shape: a 4x2 RGB frame is 24 bytes, not 23");
  // A zero-sized frame fails by itself and does not turn off resizing on the device.
  auto zero_side = engine->run_frame(FrameInput::make_pixels({}, 0, 4));
  ASSERT_FALSE(zero_side);
  EXPECT_TRUE(zero_side.error().is<EngineError::FrameSize>());
  EXPECT_TRUE(engine->resizes_on_device());

  EXPECT_EQ(engine->totals().transfer.input_bytes, 0u);
  EXPECT_EQ(engine->totals().transfer.mask_bytes, 0u);
  auto good = engine->run_frame(FrameInput::make_pixels(subject_frame(4, 2), 4, 2));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(engine->totals().transfer.input_bytes, 24u);
}

// The benchmark frame is resized on the host and copied into the bound buffer; the
// head is never built by it.
TEST_F(BoundPathTest, BenchmarkFrameUsesTheHostResize) {
  auto engine = Engine::open_on_device(options_for(tmp_.path(), "person"), cpu_device_profile());
  ASSERT_TRUE(engine) << engine.error().message();
  auto unbound = Engine::open(options_for(tmp_.path(), "person"));
  const auto rgb = subject_frame(64, 36);
  auto matte = engine->run_benchmark_frame(64, 36, rgb);
  ASSERT_TRUE(matte) << matte.error().message();
  auto reference = unbound->run_benchmark_frame(64, 36, rgb);
  expect_nearly_equal(matte->pixels, reference->pixels);
  EXPECT_EQ(engine->ort()->head_builds, 0u);
  EXPECT_EQ(engine->totals().transfer.input_bytes, 4 * kModelInputLen);
}

TEST_F(BoundPathTest, ConceptFeaturesOfTheWrongLengthAreShapeErrors) {
  OrtState state = bound_state("cat and dog");
  ASSERT_EQ(state.concepts.size(), 3u);
  state.concepts[1].features.resize(100);
  auto out = run_frame_ort(state, FrameInput::make_pixels(subject_frame(8, 8), 8, 8));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "unexpected tensor shape: Cannot create a tensor from raw data; shape [1, 32, 256] (8192 elements) is "
            "different from the length of the data provided (100 elements)");
  state.concepts[1].features.resize(8192);
  state.concepts[2].mask.push_back(true);
  out = run_frame_ort(state, FrameInput::make_pixels(subject_frame(8, 8), 8, 8));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "unexpected tensor shape: Cannot create a tensor from raw data; shape [1, 32] (32 elements) is "
            "different from the length of the data provided (33 elements)");
}

// With a single concept the text buffers hold concept 0 from loading on: changing
// the engine's copy of the features afterwards changes nothing.
TEST_F(BoundPathTest, ASingleConceptIsCopiedOnceAtLoad) {
  OrtState state = bound_state("person");
  const FrameInput input = FrameInput::make_pixels(subject_frame(30, 20), 30, 20);
  auto before = run_frame_ort(state, input);
  ASSERT_TRUE(before);
  const float* features = state.bindings->text_features->GetTensorMutableData<float>();
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the same bits are the point
  EXPECT_EQ(std::memcmp(features, state.concepts[0].features.data(), 8192 * sizeof(float)), 0);
  state.concepts[0].features.assign(8192, 0.0f);
  auto after = run_frame_ort(state, input);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->device_matte->pixels, before->device_matte->pixels);
}

TEST_F(BoundPathTest, BindingOnMemoryTheSessionsCannotAllocateFailsTheLoad) {
  DeviceProfile elsewhere = cpu_device_profile();
  elsewhere.memory_name = "Cuda";
  auto engine = Engine::open_on_device(options_for(tmp_.path(), "person"), elsewhere);
  ASSERT_FALSE(engine);
  ASSERT_TRUE(engine.error().is<EngineError::Session>()) << engine.error().message();
  EXPECT_EQ(engine.error().as<EngineError::Session>().path.filename(), "vision-encoder.onnx");
}

}  // namespace
}  // namespace tvx
