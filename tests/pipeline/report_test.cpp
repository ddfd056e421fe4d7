/*
 * Tests the fixed-format lines printed before and after matting: report_line's label padding,
 * say_banner's account of inputs, models, engine, prompt and concepts, and say_summary's per-frame
 * figures and total. Every test sends output into RecordingProgress and compares exact text, where
 * the digit after "say" is the line's level. The builders onnx_banner and full_summary give
 * complete inputs that single tests then vary field by field.
 */
#include "pipeline/report.h"

#include <gtest/gtest.h>

#include "recording_progress.h"

namespace tvx {
namespace {

using testing::RecordingProgress;
using Lines = std::vector<std::string>;

TEST(ReportLine, PadsLabelsToEightAndNeverCuts) {
  RecordingProgress p;
  report_line(p, 1, "input:", "a");
  report_line(p, 2, "expect:", "b");
  report_line(p, 1, "concepts:", "c");
  // Labels pad to eight characters and then take one space: "input:" gets three spaces and
  // "expect:" two. The nine-character "concepts:" is not cut and keeps a single space.
  EXPECT_EQ(p.calls, (Lines{"say1 input:   a", "say2 expect:  b", "say1 concepts: c"}));
}

// The banner's two sources: the run's settings and what loading learned.
struct Banner {
  RunConfig config;
  BannerFacts facts;
};

void say(Progress& p, const Banner& b) { say_banner(p, b.config, b.facts); }

// A CPU run chosen by --backend auto, with two concepts and features encoded this run.
Banner onnx_banner() {
  Banner b;
  b.config.video = "/v";
  b.config.outputdir = "/o";
  b.config.wprefix = "frame_";
  b.config.engine.models_dir = "/m";
  b.config.engine.engine_cache_dir = "/c";
  b.config.engine.backend = Backend::Auto;
  b.config.engine.text_prompt = "person and \"dog\"";
  BannerFacts& f = b.facts;
  f.pattern_display = "shot_%05d.png";
  f.format_label = "PNG";
  f.engine_backend = Backend::Cpu;
  f.reason = "chosen by --backend auto; no GPU provider is available";
  f.model_set_label = "fp32";
  f.vision_encoder = "/m/vision-encoder.onnx";
  f.model_bytes = 1234567890;
  f.features_from_store = false;
  f.concepts = {"person", "\"dog\""};
  return b;
}

TEST(Banner, ModelSetEngineWithTwoConcepts) {
  RecordingProgress p;
  say(p, onnx_banner());
  EXPECT_EQ(p.calls,
            (Lines{
                "say2 input:   /v (shot_%05d.png, PNG)",
                "say2 output:  /o (frame_%05d.png)",
                "say1 models:  /m (fp32 vision-encoder.onnx, 1235 MB)",
                "say1 engine:  cpu (chosen by --backend auto; no GPU provider is available)",
                "say2 cache:   /c",
                "say1 prompt:  \"person and \\\"dog\\\"\" (encoded by the text encoder, and stored for next time)",
                "say1 concepts: 2 passes, unioned \u2014 \"person\", \"\\\"dog\\\"\"",
            }));
}

// The prompt line says where the features came from and, for encoded ones, only
// promises the next run what was in fact stored.
TEST(Banner, PromptLineTellsWhereTheFeaturesCameFrom) {
  const struct {
    bool from_store;
    bool stored;
    const char* note;
  } cases[] = {
      {true, true, "features read from prompts/, text encoder not loaded"},
      {false, true, "encoded by the text encoder, and stored for next time"},
      {false, false, "encoded by the text encoder"},
  };
  for (const auto& c : cases) {
    Banner b = onnx_banner();
    b.config.engine.text_prompt = "person";
    b.facts.features_from_store = c.from_store;
    b.facts.new_features_stored = c.stored;
    RecordingProgress p;
    say(p, b);
    // Only the prompt line changes across the three cases.
    EXPECT_EQ(p.with_prefix("say1 prompt:"), (Lines{std::string("say1 prompt:  \"person\" (") + c.note + ")"}));
  }
}

// Paths and file-name parts reach a terminal: their control characters show escaped.
TEST(Banner, ControlCharactersInPathsAreEscaped) {
  Banner b = onnx_banner();
  // Each field gets a different control character to show that every printed path and name part is
  // escaped.
  b.config.video = "/v\x1b]0;PWNED\x07";
  b.facts.pattern_display = "s\x1b[2J_%05d.png";
  b.config.outputdir = "/o\n";
  b.config.wprefix = "m\x1b[2J_";
  b.config.engine.models_dir = "/m\x9b";
  b.config.engine.engine_cache_dir = "/c\x7f";
  RecordingProgress p;
  say(p, b);
  EXPECT_EQ(p.with_prefix("say2 input:"), (Lines{"say2 input:   /v\\u{1b}]0;PWNED\\u{7} (s\\u{1b}[2J_%05d.png, PNG)"}));
  EXPECT_EQ(p.with_prefix("say2 output:"), (Lines{"say2 output:  /o\\n (m\\u{1b}[2J_%05d.png)"}));
  // The lone 0x9b byte is not valid UTF-8 and prints as the replacement character rather than an
  // escape.
  EXPECT_EQ(p.with_prefix("say1 models:"), (Lines{"say1 models:  /m\ufffd (fp32 vision-encoder.onnx, 1235 MB)"}));
  EXPECT_EQ(p.with_prefix("say2 cache:"), (Lines{"say2 cache:   /c\\u{7f}"}));
}

TEST(Banner, NullAndMlxEngines) {
  Banner null = onnx_banner();
  null.config.engine.backend = Backend::Null;
  null.facts.engine_backend = Backend::Null;
  null.facts.reason = "requested explicitly";
  // Without a model set label, the models line says "(none loaded)" instead of naming the encoder
  // and its size.
  null.facts.model_set_label.reset();
  null.config.engine.text_prompt = "person";
  null.facts.features_from_store = true;
  null.facts.concepts = {"person"};
  RecordingProgress p;
  say(p, null);
  EXPECT_EQ(p.with_prefix("say1"),
            (Lines{"say1 models:  /m (none loaded)", "say1 engine:  null (requested explicitly)",
                   "say1 prompt:  \"person\" (not used: the null backend neither encodes nor reads prompt "
                   "features)"}));
  // The null engine still prints the cache line.
  EXPECT_EQ(p.with_prefix("say2 cache:"), (Lines{"say2 cache:   /c"}));

  Banner mlx = null;
  mlx.config.engine.backend = Backend::Mlx;
  mlx.facts.engine_backend = Backend::Mlx;
  mlx.facts.sidecar_description = "mlx 0.1 on gpu \u2014 1008px input";
  mlx.facts.features_from_store = false;
  RecordingProgress q;
  say(q, mlx);
  // For MLX, the sidecar description replaces the models folder, and no cache line is printed.
  EXPECT_EQ(q.calls[2], "say1 models:  mlx 0.1 on gpu \u2014 1008px input");
  EXPECT_TRUE(q.with_prefix("say2 cache:").empty());
}

// Totals cover 100 frames, so each per-frame figure in the expected lines is the total divided by
// 100.
RunSummary full_summary() {
  RunSummary s;
  s.matted = 100;
  s.requested = 100;
  s.median_ms = 12.34;
  s.p95_ms = 19.5;
  s.first_ms = 900;
  s.compute_seconds = 1.25;
  s.read_seconds = 3.0;
  s.lanes = 3;
  s.write_seconds = 0.5;
  s.stage_times = {0.25, 1.0, 0.5, 0.125};
  s.totals.input_bytes = 1219276800;
  s.totals.input_in_place = true;
  s.totals.fpn_bytes = 200000000;
  s.totals.mask_bytes = 150000000;
  s.totals.host_copy_bytes = 153280000;
  s.totals.input_copy_s = 0.25;
  s.totals.fpn_extract_s = 0.125;
  s.totals.fpn_rebuild_s = 0.375;
  s.totals.masks_copy_s = 0.25;
  s.totals.host_copy_s = 0.3;
  s.totals.vision_run_s = 2.5;
  s.totals.decoder_run_s = 1.5;
  s.bytes_read = 314572800;
  s.bytes_written = 52428800;
  s.total_seconds = 42.25;
  return s;
}

TEST(Summary, CompleteRunWithEveryLine) {
  RecordingProgress p;
  say_summary(p, full_summary(), 5.0);
  EXPECT_EQ(p.calls, (Lines{
                         // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line in two pieces
                         "say1 frames:  100 of 100 matted, median 12.3 ms/frame (compute 1.2s, read 3.0s "
                         "across 3 lanes, so 1.0s of clock, write 0.5s)",
                         "say1 stages:  vision 10.0 ms, decode 5.0 ms, preprocess 2.5 ms, postprocess 1.2 ms "
                         "per frame",
                         "say2 bus:     12.2 MB in (read where it lies), 2.0 MB fpn handed to the decoder in "
                         "place, 1.50 MB masks out per frame; 1.5 MB copied host-to-host, costing 3.0 ms",
                         "say2 copies:  input 2.5 ms, fpn extract 1.2 ms, fpn rebuild 3.8 ms, masks 2.5 ms; "
                         "sessions: vision run 25.0 ms, decoder run 15.0 ms",
                         "say2 timing:  p95 19.5 ms, first 900.0 ms, 300 MB read at 300 MB/s, 50 MB written",
                         "say1 total:   42.2s \u2014 100 of 100 mattes written",
                     }));
}

// The host figures are the engine's own count of its copies, whatever the path: the
// input and the features it hands over in place are in none of them.
TEST(Summary, InputWrittenToTheDeviceSaysSo) {
  RunSummary s = full_summary();
  s.totals.input_in_place = false;
  // Per frame this is 2073600 bytes, shown as 2.1 MB, and 0.06 s / 100 is 0.6 ms.
  s.totals.host_copy_bytes = 2073600 * 100;
  s.totals.host_copy_s = 0.06;
  RecordingProgress p;
  say_summary(p, s, 5.0);
  EXPECT_EQ(p.with_prefix("say2 bus:"),
            (Lines{"say2 bus:     12.2 MB in (written straight to the device), 2.0 MB fpn handed to the decoder "
                   "in place, 1.50 MB masks out per frame; 2.1 MB copied host-to-host, costing 0.6 ms"}));
}

TEST(Summary, TruncatedSingleLaneRunWithOneTimeSetup) {
  RunSummary s;
  s.matted = 60;
  s.requested = 100;
  // The truncation frame prints padded to five digits. With one lane there is no "across" clause,
  // and with zero totals the stages, bus and copies lines are absent.
  s.truncated_at = 61;
  s.lanes = 1;
  s.total_seconds = 300;
  RecordingProgress p;
  // 200 s of loading out of 300 s shows as a one-time setup of 3m 20s.
  say_summary(p, s, 200);
  EXPECT_EQ(p.calls, (Lines{
                         "say1 frames:  60 of 100 matted (input truncated at 00061), median 0.0 ms/frame "
                         "(compute 0.0s, read 0.0s, write 0.0s)",
                         "say2 timing:  p95 0.0 ms, first 0.0 ms, 0 MB read at 0 MB/s, 0 MB written",
                         "say1 total:   300.0s \u2014 60 of 100 mattes written (3m 20s of that was one-time "
                         "setup for this machine)",
                     }));
}

TEST(Summary, SetupNoteNeedsOver30sAndOverAFifthOfTheRun) {
  const struct {
    double load, total;
    bool note;
  } cases[] = {{25, 30, false}, {40, 250, false}, {40, 150, true}, {30, 31, false}};
  for (const auto& c : cases) {
    RunSummary s;
    s.matted = s.requested = 1;
    s.total_seconds = c.total;
    RecordingProgress p;
    say_summary(p, s, c.load);
    EXPECT_EQ(p.last().find("one-time setup") != std::string::npos, c.note) << c.load;
  }
}

TEST(Summary, NullBackendShowsOnlyPostprocessStage) {
  RunSummary s;
  s.matted = s.requested = 4;
  // 0.004 s over 4 frames is 1.0 ms per frame.
  s.stage_times.postprocess_s = 0.004;
  RecordingProgress p;
  say_summary(p, s, 0);
  EXPECT_EQ(p.with_prefix("say1 stages:"),
            (Lines{"say1 stages:  vision 0.0 ms, decode 0.0 ms, preprocess 0.0 ms, postprocess 1.0 ms "
                   "per frame"}));
  // With zero totals, neither the bus line nor the copies line is printed.
  EXPECT_TRUE(p.with_prefix("say2 bus:").empty());
  EXPECT_TRUE(p.with_prefix("say2 copies:").empty());
}

}  // namespace
}  // namespace tvx
