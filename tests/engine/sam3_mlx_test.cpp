// The MLX branch of the engine, against the fake sidecar (its mode is the prompt's
// first word). These tests set the MLX variables in the process environment, as a
// user would, since Engine::open reads them there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/stand_in.h"
#include "engine/sam3.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

// Fixture for the MLX backend. Each test gets a temporary folder with a scripts folder whose
// sidecar script links to the fake, plus a port folder, and the environment points the engine at
// them. TearDown then checks that every sidecar process was reaped.
class MlxEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "scripts");
    fs::create_directories(tmp_.path() / "port");
    // The link bears the script name the engine looks for, so the fake runs in place of the real
    // sidecar.
    fs::create_symlink(fs::path(TVX_SOURCE_DIR) / "tests/engine/fake_mlx_sidecar.py",
                       tmp_.path() / "scripts" / "sam3_mlx_sidecar.py");
    ::setenv("TOVARENIX_MLX_PYTHON", "/usr/bin/python3", 1);
    ::setenv("TOVARENIX_MLX_SCRIPTS", (tmp_.path() / "scripts").c_str(), 1);
    ::setenv("TOVARENIX_MLX_PORT", (tmp_.path() / "port").c_str(), 1);
    ::unsetenv("TOVARENIX_MLX_RESOLUTION");
  }
  void TearDown() override {
    // No sidecar outlives its engine, running or unreaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // With WNOHANG, waitpid returns -1 with ECHILD only when the process has no children at all. A
    // live sidecar would give 0 and an unreaped one its pid.
    EXPECT_EQ(errno, ECHILD);
  }

  // Builds options for the MLX backend with folders inside the temporary folder and the given
  // prompt.
  EngineOptions options(std::string prompt) const {
    EngineOptions o;
    o.models_dir = tmp_.path() / "models";  // no tokenizer.json: no vocabulary check
    o.engine_cache_dir = tmp_.path() / "cache";
    o.backend = Backend::Mlx;
    o.text_prompt = std::move(prompt);
    return o;
  }

  test::TempDir tmp_{"mlx_engine"};
};

// The error also carries a count of phrases, which this prompt is expected to give as 3.
TEST_F(MlxEngine, CompoundPromptIsRefusedBeforeAnyProcessStarts) {
  ::setenv("TOVARENIX_MLX_PYTHON", "/nonexistent/python", 1);  // a start would fail differently
  auto engine = Engine::open(options("good and dog"));
  ASSERT_FALSE(engine);
  ASSERT_TRUE(engine.error().is<EngineError::CompoundPromptUnsupported>()) << engine.error().message();
  EXPECT_EQ(engine.error().as<EngineError::CompoundPromptUnsupported>().phrases, 3u);
}

// The prompt sets the fake sidecar's mode and arguments. Its output is checked for two instance
// logits and one presence logit.
TEST_F(MlxEngine, RunsPixelsThroughTheSidecarAndRefusesResizedInput) {
  auto engine = Engine::open(options("good mask=8 count=2"));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->backend(), Backend::Mlx);
  EXPECT_EQ(engine->reason(), "requested explicitly");
  EXPECT_TRUE(engine->resizes_on_device());
  EXPECT_FALSE(engine->features_from_storage());
  EXPECT_FALSE(engine->model_files());
  ASSERT_NE(engine->mlx(), nullptr);
  EXPECT_EQ(engine->ort(), nullptr);

  // This backend resizes on the device, so a frame already resized on the reader thread is refused
  // with a message naming resizes_on_device().
  auto resized = engine->run_frame(FrameInput::make_resized(std::vector<float>(kModelInputLen), 0, 4, 2));
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().message(),
            "inference failed: the MLX backend needs the frame as pixels, but it was resized on the "
            "reader thread \u2014 this is a bug in resizes_on_device()");

  // A 4x2 frame at 3 bytes per pixel is 24 bytes, the input byte count expected in the totals
  // below.
  auto out = engine->run_frame(FrameInput::make_pixels(std::vector<std::uint8_t>(4 * 2 * 3, 7), 4, 2));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->instance_logits.size(), 2u);
  EXPECT_EQ((*out)->presence_logits.size(), 1u);
  const FrameStats& t = engine->totals();
  EXPECT_EQ(t.transfer.input_bytes, 24u);
  EXPECT_GT(t.transfer.mask_bytes, 0u);
  EXPECT_EQ(t.transfer.fpn_bytes, 0u);
  EXPECT_EQ(t.stages.decode_s, 0.0);

  // The matte holds one value per pixel of the 4x2 frame, so 8 in all.
  auto matte = engine->run_benchmark_frame(4, 2, std::vector<std::uint8_t>(24, 9));
  ASSERT_TRUE(matte) << matte.error().message();
  EXPECT_EQ(matte->pixels.size(), 8u);
}

}  // namespace
}  // namespace tvx
