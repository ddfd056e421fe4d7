// Whole runs through the real engine on the CPU with the generated stand-in model
// set: the adapter between the run and the engine, prompt features stored by the
// first run and read by the second.
#include <gtest/gtest.h>

#include "pipeline/frame_plan.h"
#include "pipeline/run.h"
#include "png_files.h"
#include "recording_progress.h"
#include "temp_dir.h"

namespace tvx {
namespace {

using testing::RecordingProgress;
using testing::TempDir;

std::filesystem::path stand_in_models() { return TVX_BINARY_DIR "/stand_in_models/models"; }

// Both runs sit in one test because the second reads the prompt features the first stored, so
// their order matters.
TEST(StandInRun, CpuRunsMatteEveryFrameAndStoreTheNewConcept) {
  // Without the vision encoder and the runtime library the engine cannot start, so the test is
  // skipped rather than failed.
  if (!std::filesystem::is_regular_file(stand_in_models() / "vision-encoder.onnx") ||
      !std::filesystem::exists(stand_in_models() / "libonnxruntime.so"))
    GTEST_SKIP() << "no stand-in model set in this build";
  TempDir dir;
  // Frames 1 to 3 get sizes 21x11, 22x12 and 23x13, so each matte's size can be matched to its own
  // frame.
  for (std::uint32_t n = 1; n <= 3; ++n)
    testing::write_rgb_png(dir / "in" / ("f_" + std::to_string(n) + ".png"), 20 + n, 10 + n);
  RunConfig c;
  c.video = dir / "in";
  c.prefix = "f_%1d.png";
  c.outputdir = dir / "out";
  c.start_frame = 1;
  c.end_frame = 3;
  c.engine.models_dir = stand_in_models();
  c.engine.engine_cache_dir = dir / "cache";
  c.engine.backend = Backend::Cpu;
  c.engine.precision = Precision::Fp32;
  c.engine.allow_unknown_words = true;
  c.engine.text_prompt = "tvx pipeline stand-in subject";

  RecordingProgress first;
  auto r = run(c, first);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->matted, 3u);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Mattes are named from the "frame_" prefix and the frame number, not from the input file
    // names.
    auto matte = testing::read_gray_png(c.outputdir / matte_file_name("frame_", n));
    ASSERT_TRUE(matte) << n;
    EXPECT_EQ(matte->width, 20 + n);
    EXPECT_EQ(matte->height, 10 + n);
  }
  EXPECT_EQ(first.with_prefix("say1 engine:"), std::vector<std::string>{"say1 engine:  cpu (requested explicitly)"});
  EXPECT_EQ(first.with_prefix("say1 models:").size(), 1u);
  EXPECT_NE(first.with_prefix("say1 models:")[0].find(" (fp32 vision-encoder.onnx, "), std::string::npos);
  EXPECT_EQ(first.with_prefix("say1 expect:").size(), 1u);
  EXPECT_TRUE(
      first.with_prefix("say1 prompt:")[0].ends_with("(encoded by the text encoder, and stored for next time)"));

  // The same config runs again with a fresh recorder, so only the second run's lines are checked.
  RecordingProgress second;
  auto again = run(c, second);
  ASSERT_TRUE(again) << again.error();
  // Unlike the first run, which reported one expect line, the second reports none.
  EXPECT_TRUE(second.with_prefix("say1 expect:").empty());
  EXPECT_TRUE(
      second.with_prefix("say1 prompt:")[0].ends_with("(features read from prompts/, text encoder not loaded)"));
}

}  // namespace
}  // namespace tvx
