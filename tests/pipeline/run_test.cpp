// End-to-end runs over small PNG sequences on disk, with a scripted engine or the
// in-pipeline null backend. Every input frame has its own size, so a matte of the
// right size proves that frames stay in order from the lanes to the disk.
#include "pipeline/run.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>

#include "common/bounded_call.h"
#include "common/folder_names.h"
#include "common/manual_clock.h"
#include "common/pinned_thread.h"
#include "core/error.h"
#include "fake_engine.h"
#include "io/frame.h"
#include "io/read.h"
#include "pipeline/frame_plan.h"
#include "pipeline/matte_stage.h"
#include "platform/own_temp_file.h"
#include "png_files.h"
#include "processing/preprocess.h"
#include "recording_progress.h"
#include "temp_dir.h"

namespace tvx {
namespace {

using testing::FakeLog;
using testing::FakeScript;
using testing::RecordingProgress;
using testing::TempDir;

// Each frame's width grows by one with its number, so frames differ in size and a matte of the
// wrong frame shows; frame 3, for example, is 11 wide and 11 high.
std::uint32_t width_of(std::uint32_t frame) { return 8 + frame; }
// Height grows by two per frame: frame 0 is 8x5 and frame 7 is 15x19.
std::uint32_t height_of(std::uint32_t frame) { return 5 + 2 * frame; }

// One test's files in a fresh temporary directory. Inputs go under "in" and mattes under "out".
// The default initialisers of video and out read dir, so dir has to stay declared first.
struct Sequence {
  TempDir dir;
  std::filesystem::path video = dir / "in";
  std::filesystem::path out = dir / "out";

  // Writes one RGB PNG per frame of the inclusive range, each at its own size.
  void make_frames(std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t n = first; n <= last; ++n)
      testing::write_rgb_png(video / input_name(n), width_of(n), height_of(n));
  }
  // Pads to four digits only for numbers below 100, which covers every frame used here. For
  // example, 7 gives shot_0007.png and 42 gives shot_0042.png, matching the "shot_%04d.png"
  // pattern in config.
  static std::string input_name(std::uint32_t n) {
    return "shot_" + std::string(n < 10 ? "000" : "00") + std::to_string(n) + ".png";
  }
  // Where the run puts frame n's matte. config leaves wprefix unset, and the tests expect the
  // names "frame_%05d.png" that the run announces.
  std::filesystem::path matte(std::uint32_t n) const { return out / matte_file_name("frame_", n); }

  // A config over the inclusive range [start, end] that defaults to the null backend, so a run
  // needs no models. read_lanes is left at its default, and the models and cache folders are only
  // named here, not created.
  RunConfig config(std::uint32_t start, std::uint32_t end, Backend backend = Backend::Null) const {
    RunConfig c;
    c.video = video;
    c.prefix = "shot_%04d.png";
    c.outputdir = out;
    c.start_frame = start;
    c.end_frame = end;
    c.engine.models_dir = dir / "models";
    c.engine.engine_cache_dir = dir / "cache";
    c.engine.backend = backend;
    return c;
  }
};

// The scripted engine shares its log with the test, which reads it after the run. Fixing the
// processor count at 8 keeps the default lane count from depending on the host's CPUs.
RunDeps with_fake(FakeScript script, std::shared_ptr<FakeLog> log) {
  RunDeps deps;
  deps.open_engine = testing::fake_opener(script, std::move(log));
  deps.processors = [] { return std::optional<std::size_t>(8); };
  return deps;
}

// The frames whose matte is on disk, in [first, last].
std::vector<std::uint32_t> mattes_on_disk(const Sequence& s, std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n)
    if (std::filesystem::is_regular_file(s.matte(n))) out.push_back(n);
  return out;
}

// An inclusive list to compare with mattes_on_disk; range(0, 4) is {0, 1, 2, 3, 4}.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

TEST(Run, NullBackendWritesMidGreyMattesOfEachFrameSizeInOrder) {
  Sequence s;
  s.make_frames(1, 7);
  RunConfig c = s.config(1, 7);
  // Three lanes over seven frames means frames are read on different threads, yet each matte must
  // still carry its own frame's size.
  c.read_lanes = 3;
  RecordingProgress p;
  auto summary = run(c, p);
  ASSERT_TRUE(summary) << summary.error();
  for (std::uint32_t n = 1; n <= 7; ++n) {
    auto matte = testing::read_gray_png(s.matte(n));
    ASSERT_TRUE(matte) << n;
    EXPECT_EQ(matte->width, width_of(n));
    EXPECT_EQ(matte->height, height_of(n));
    // The null backend fills every pixel with 128.
    EXPECT_EQ(matte->pixels, std::vector<std::uint8_t>(matte->pixels.size(), 128));
  }
  EXPECT_EQ(summary->matted, 7u);
  EXPECT_EQ(summary->requested, 7u);
  EXPECT_EQ(summary->lanes, 3u);
  // Every frame in 1..7 exists, so the plan is not cut short.
  EXPECT_FALSE(summary->truncated_at);
  EXPECT_GT(summary->bytes_read, 0u);
  EXPECT_GT(summary->bytes_written, 0u);
  EXPECT_GT(summary->stage_times.postprocess_s, 0.0);  // the writer's fill time
  // One progress line per frame, counted in plan order against the seven planned frames.
  EXPECT_EQ(p.with_prefix("progress"),
            (std::vector<std::string>{"progress 1/7", "progress 2/7", "progress 3/7", "progress 4/7", "progress 5/7",
                                      "progress 6/7", "progress 7/7"}));
  // The writer leaves no ".part" file beside the first matte.
  EXPECT_FALSE(std::filesystem::exists(s.out / "frame_00001.png.part"));
}

TEST(Run, CallOrderOfASuccessfulRun) {
  Sequence s;
  s.make_frames(3, 4);
  RunConfig c = s.config(3, 4);
  // A single lane over frames 3..4. Progress counts plan positions, so it reads 1/2 and 2/2, not
  // the frame numbers.
  c.read_lanes = 1;
  RecordingProgress p;
  ASSERT_TRUE(run(c, p));
  const std::string models = (s.dir / "models").string();
  const std::vector<std::string> want_head{
      "begin 1/3 load",
      "say2 input:   " + s.video.string() + " (shot_%04d.png, PNG)",
      "say2 output:  " + s.out.string() + " (frame_%05d.png)",
      "say1 models:  " + models + " (none loaded)",
      "say1 engine:  null (requested explicitly)",
      "say2 cache:   " + (s.dir / "cache").string(),
      "say1 prompt:  \"person\" (not used: the null backend neither encodes nor reads prompt features)",
      "warn the null backend writes constant mid-grey, not a matte \u2014 no SAM 3 model is loaded (PROJECTPLAN M3)",
      "end 1/3 load",
      "begin 2/3 matte",
      "progress 1/2",
      "progress 2/2",
      "end 2/3 matte",
      "begin 3/3 finish",
      "end 3/3 finish",
  };
  // The null backend encodes no concept, so no "expect:" line announces one.
  const std::vector<std::string>& calls = p.calls;
  // The head is compared exactly. The four summary lines after it carry timings, so only their
  // prefixes are checked.
  ASSERT_GE(calls.size(), want_head.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want_head.size()), want_head);
  const std::vector<std::string> tail(calls.begin() + want_head.size(), calls.end());
  ASSERT_EQ(tail.size(), 4u);  // frames, stages, timing, total
  EXPECT_TRUE(tail[0].starts_with("say1 frames:  2 of 2 matted, median ")) << tail[0];
  EXPECT_TRUE(tail[1].starts_with("say1 stages:  ")) << tail[1];
  EXPECT_TRUE(tail[2].starts_with("say2 timing:  ")) << tail[2];
  EXPECT_TRUE(tail[3].starts_with("say1 total:   ")) << tail[3];
  EXPECT_TRUE(tail[3].ends_with(" \u2014 2 of 2 mattes written")) << tail[3];
}

// Engines are spoken of only where a run could build them: a backend that may, the
// TensorRT provider usable on this machine, and no engines in the cache yet.
TEST(Run, TensorRtNoticesOnlyWhereTensorRtCanRun) {
  // One string with an embedded newline, as the run reports it.
  const std::string notice =
      "say1 engine:  building TensorRT engines \u2014 first run on this machine, expect several \nminutes. Cached "
      "in the directory below; later runs load them in seconds.";
  const std::string concept_only = "say1 expect:  ~30s encoding 1 new concept (once per prompt; cached)";
  const std::string engines_then_concept =
      "say1 expect:  1m 50s-4m 40s building TensorRT engines for this GPU (once per machine; cached), then ~30s "
      "encoding 1 new concept (once per prompt; cached)";
  // talk is whether both the build notice and the engines-then-concept estimate are expected.
  struct Case {
    Backend backend;
    bool usable;  // the TensorRT provider can run here
    bool cached;  // the cache holds built engines
    bool talk;
  };
  // Only Auto, TensorRt and Cuda with a usable provider and an empty cache expect talk. Cpu stays
  // silent even when the provider is usable, and a cached Auto is silent too.
  const std::vector<Case> cases = {
      {Backend::Auto, true, false, true},       {Backend::TensorRt, true, false, true},
      {Backend::Cuda, true, false, true},       {Backend::Auto, false, false, false},
      {Backend::TensorRt, false, false, false}, {Backend::Cuda, false, false, false},
      {Backend::Auto, true, true, false},       {Backend::Cpu, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.backend)) + (c.usable ? " usable" : " not usable") +
                 (c.cached ? ", cached" : ""));
    Sequence s;
    s.make_frames(1, 1);
    // Two files with ".engine" names make the cache look like it holds built engines; their
    // content is just the text "engine".
    if (c.cached) {
      std::filesystem::create_directories(s.dir / "cache");
      for (const char* name : {"sam3_vision_a.engine", "sam3_decoder_a.engine"})
        std::ofstream(s.dir / "cache" / name) << "engine";
    }
    // An empty script, with the vocabulary check stubbed to pass so no tokenizer file is needed.
    RunDeps deps = with_fake(FakeScript{}, std::make_shared<FakeLog>());
    deps.check_vocabulary = [](const EngineOptions&) -> EngineResult<void> { return {}; };
    std::vector<std::string> asked;
    // Records the models folder of every query so the test can count the queries and check what
    // was passed.
    deps.tensorrt_usable = [&](const RunConfig& config) {
      asked.push_back(config.engine.models_dir.string());
      return c.usable;
    };
    RecordingProgress p;
    ASSERT_TRUE(run(s.config(1, 1, c.backend), p, deps));
    EXPECT_EQ(p.with_prefix("say1 engine:  building"),
              c.talk ? std::vector<std::string>{notice} : std::vector<std::string>{});
    // Exactly one "expect:" line either way. Without the engine build it names only the concept
    // encoding.
    EXPECT_EQ(p.with_prefix("say1 expect:"), std::vector<std::string>{c.talk ? engines_then_concept : concept_only});
    // Zero queries are allowed, so the run may decide without asking, but it asks at most once.
    EXPECT_LE(asked.size(), 1u);
    for (const auto& models : asked) EXPECT_EQ(models, (s.dir / "models").string());
  }
}

TEST(Run, FramesReachTheEngineInPlanOrderWithTheRightKind) {
  // With on_device false the engine is fed resized model inputs. With it true the engine gets raw
  // RGB pixels and resizes them itself.
  for (bool on_device : {false, true}) {
    Sequence s;
    s.make_frames(0, 9);
    auto log = std::make_shared<FakeLog>();
    FakeScript script;
    // Device mattes make the fake return a matte whose bytes are its call number, which is checked
    // below.
    script.device_mattes = true;
    script.resizes_on_device = on_device;
    // Cpu rather than Null, so the scripted opener from with_fake is used.
    RunConfig c = s.config(0, 9, Backend::Cpu);
    c.read_lanes = 4;
    RecordingProgress p;
    auto summary = run(c, p, with_fake(script, log));
    ASSERT_TRUE(summary) << summary.error();
    // The log holds one entry per engine call in call order. Since the plan is 0..9, call n must
    // be frame n.
    ASSERT_EQ(log->sizes.size(), 10u);
    for (std::uint32_t n = 0; n < 10; ++n) {
      EXPECT_EQ(log->sizes[n], std::make_pair(width_of(n), height_of(n)));
      if (on_device) {
        EXPECT_EQ(log->kinds[n], FrameInput::Kind::Pixels);
        // Three bytes per pixel; frame 2, at 10x9, gives 270 bytes.
        EXPECT_EQ(log->data_sizes[n], std::size_t{width_of(n)} * height_of(n) * 3);
      } else {
        EXPECT_EQ(log->kinds[n], FrameInput::Kind::Resized);
        EXPECT_EQ(log->data_sizes[n], kModelInputLen);
      }
      // The device matte of call n carries the byte n: results are paired with their frames.
      auto matte = testing::read_gray_png(s.matte(n));
      ASSERT_TRUE(matte);
      EXPECT_EQ(matte->width, width_of(n));
      EXPECT_EQ(matte->pixels, std::vector<std::uint8_t>(matte->pixels.size(), n));
    }
    // The run has let go of the engine once it is done.
    EXPECT_TRUE(log->released);
    EXPECT_EQ(summary->totals.input_bytes, 10000u);
  }
}

// Mask buffers the writer is done with go back to the engine, which refills them for
// later frames; no matte is made from a buffer a later frame has refilled.
TEST(Run, CandidateBuffersReturnToTheEngineAfterTheirMatte) {
  Sequence s;
  // Thirty frames, enough that mask buffers have to come back and be refilled.
  s.make_frames(0, 29);
  auto log = std::make_shared<FakeLog>();
  FakeScript script;
  // In candidates mode the matte comes out 255 for even frames and 0 for odd ones. A buffer
  // refilled by a later frame would carry the wrong value.
  script.candidates = true;
  RunConfig c = s.config(0, 29, Backend::Cpu);
  RecordingProgress p;
  auto summary = run(c, p, with_fake(script, log));
  ASSERT_TRUE(summary) << summary.error();
  for (std::uint32_t n = 0; n < 30; ++n) {
    auto matte = testing::read_gray_png(s.matte(n));
    ASSERT_TRUE(matte);
    EXPECT_EQ(matte->pixels, std::vector<std::uint8_t>(matte->pixels.size(), n % 2 ? 0 : 255)) << n;
  }
  // At least one buffer was refilled, so reuse really happened and was not avoided by fresh
  // buffers.
  EXPECT_GT(log->masks_refilled, 0u);
}

// Lanes fill the inputs the engine hands back: every frame still reaches the engine
// with its own values (frames of growing size and their own shade, so a stale or
// mixed-up buffer shows), and a lane never has more than kLaneBuffers model inputs.
TEST(Run, ReusedInputsCarryTheirOwnFrameAndALaneKeepsAtMostItsShare) {
  for (bool on_device : {false, true}) {
    SCOPED_TRACE(on_device ? "pixels" : "resized");
    Sequence s;
    constexpr std::uint32_t kLast = 13;
    for (std::uint32_t n = 0; n <= kLast; ++n)
      testing::write_rgb_png(s.video / Sequence::input_name(n), width_of(n), height_of(n),
                             static_cast<std::uint8_t>(17 * n));
    auto log = std::make_shared<FakeLog>();
    FakeScript script;
    script.resizes_on_device = on_device;
    RunConfig c = s.config(0, kLast, Backend::Cpu);
    c.read_lanes = 2;
    RecordingProgress p;
    auto summary = run(c, p, with_fake(script, log));
    ASSERT_TRUE(summary) << summary.error();
    // One hash per engine call, in call order.
    ASSERT_EQ(log->data_hashes.size(), kLast + 1);
    for (std::uint32_t n = 0; n <= kLast; ++n) {
      // Reads the input back and, when needed, resizes it the same way, so the expected bytes come
      // from the same code the lanes use.
      const auto frame = read_frame(s.video / Sequence::input_name(n), false, InputColorSpace::Auto);
      ASSERT_TRUE(frame);
      if (on_device) {
        EXPECT_EQ(log->data_hashes[n], testing::bytes_hash(frame->rgb)) << n;
      } else {
        const auto resized = preprocess_frame(frame->width, frame->height, frame->rgb, kModelSide);
        ASSERT_TRUE(resized);
        EXPECT_EQ(log->data_hashes[n], testing::bytes_hash(*resized)) << n;
      }
    }
    // The buffer bound is checked only for resized inputs.
    if (!on_device) {
      const std::set<const void*> distinct(log->data_addresses.begin(), log->data_addresses.end());
      // Distinct buffer addresses count the model inputs that exist at all: two lanes times
      // kLaneBuffers at most.
      EXPECT_LE(distinct.size(), 2 * kLaneBuffers);
    }
  }
}

TEST(Run, LaneReadErrorStopsAtThatFrameWithTheBareFrameError) {
  Sequence s;
  s.make_frames(0, 7);
  // Frame 5 becomes a text file, which fails to decode.
  testing::touch(s.video / Sequence::input_name(5), "not a png at all");
  RunConfig c = s.config(0, 7);
  c.read_lanes = 3;
  RecordingProgress p;
  auto r = run(c, p);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().root_as<FrameError>(), nullptr);
  EXPECT_TRUE(r.error().root_as<FrameError>()->is<FrameError::Decode>());
  // A lane's error is reported bare, with no "frame NNNNN" context on top.
  EXPECT_FALSE(r.error().has_context());
  EXPECT_TRUE(r.error().to_string().starts_with((s.video / "shot_0005.png").string() + ": not a readable PNG image: "))
      << r.error();
  // Frames 0..4 were handed off, five of the eight planned, and the loop stopped at plan position
  // 5.
  EXPECT_EQ(p.last(), "progress 5/8");
  // Mattes up to the broken frame are written and none after it.
  EXPECT_EQ(mattes_on_disk(s, 0, 7), range(0, 4));
}

TEST(Run, EngineErrorAtFrameKCarriesTheFrameNumber) {
  Sequence s;
  s.make_frames(40, 47);
  auto log = std::make_shared<FakeLog>();
  FakeScript script;
  // Calls count from 0, so call 2 is the third frame of 40..47, which is frame 42.
  script.fail_at_call = 2;  // frame 42
  RunConfig c = s.config(40, 47, Backend::Cpu);
  c.read_lanes = 2;
  RecordingProgress p;
  auto r = run(c, p, with_fake(script, log));
  ASSERT_FALSE(r);
  // Engine errors get a frame context, unlike lane errors, so the chain has two entries: the
  // context and the engine's message.
  EXPECT_EQ(r.error().to_string(), "frame 00042: inference failed: boom");
  EXPECT_EQ(r.error().chain().size(), 2u);
  ASSERT_NE(r.error().root_as<EngineError>(), nullptr);
  // Only calls 0 and 1 succeeded, so progress stops at 2/8 and only the mattes of 40 and 41 exist.
  EXPECT_EQ(p.last(), "progress 2/8");
  EXPECT_EQ(mattes_on_disk(s, 40, 47), range(40, 41));
  // The engine is released even when the run fails.
  EXPECT_TRUE(log->released);
}

// The engine fails its first call only once every lane has filled its channel and
// waits for an input to come back: the failure must wake them all.
TEST(Run, EngineErrorOnTheFirstFrameWhileEveryLaneIsBlocked) {
  Sequence s;
  s.make_frames(0, 14);
  auto log = std::make_shared<FakeLog>();
  // Set from watch_returns, which hands over the lanes' return ends. before_call checks for null
  // because it cannot assume the pointer is set yet.
  const ReturnEnds* returns = nullptr;
  std::size_t lanes_watched = 0;
  bool every_lane_waited = false;
  FakeScript script;
  script.fail_at_call = 0;
  // Before the first call, the fake waits up to 60 s until every lane is blocked on its return
  // channel, and only then does the scripted failure happen.
  script.before_call = [&](std::size_t call) {
    if (call != 0 || returns == nullptr) return;
    every_lane_waited = test::comes_true_within(std::chrono::seconds(60), [&] {
      return std::ranges::all_of(*returns, [](const Sender<FrameInput>& back) { return back.receiver_blocked(); });
    });
  };
  RunConfig c = s.config(0, 14, Backend::Cpu);
  c.read_lanes = 3;
  RunDeps deps = with_fake(script, log);
  deps.watch_returns = [&](const ReturnEnds& ends) {
    returns = &ends;
    lanes_watched = ends.size();
  };
  RecordingProgress p;
  auto r = run(c, p, deps);
  // One return end per lane.
  EXPECT_EQ(lanes_watched, 3u);
  EXPECT_TRUE(every_lane_waited) << "the engine failed before every lane waited for an input to come back";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "frame 00000: inference failed: boom");
  // No frame got through, so the matte stage began but reported no progress.
  EXPECT_EQ(p.last(), "begin 2/3 matte");
  EXPECT_TRUE(mattes_on_disk(s, 0, 14).empty());
}

TEST(Run, WriterErrorStopsTheLoopAndNothingFromThatFrameOnIsWritten) {
  Sequence s;
  s.make_frames(1, 12);
  // A directory where frame 4's matte should go makes writing it fail with an I/O error.
  std::filesystem::create_directories(s.matte(4));  // a directory in the way of frame 4's matte
  RunConfig c = s.config(1, 12);
  c.read_lanes = 2;
  RecordingProgress p;
  auto r = run(c, p);
  ASSERT_FALSE(r);
  // The writer's error is wrapped in the frame's context, and chain()[1] names the matte path.
  EXPECT_EQ(r.error().top(), "frame 00004");
  ASSERT_NE(r.error().root_as<FrameError>(), nullptr);
  EXPECT_TRUE(r.error().root_as<FrameError>()->is<FrameError::Io>());
  EXPECT_TRUE(r.error().chain()[1].starts_with(s.matte(4).string() + ": ")) << r.error();
  // Frame 4 is plan position 3: its hand-off was reported, at most two more after it.
  const std::string last = p.last();
  ASSERT_TRUE(last.starts_with("progress ")) << last;
  // substr(9) skips "progress ", and stoi stops at the slash, so "progress 4/12" gives 4.
  const int done = std::stoi(last.substr(9));
  EXPECT_GE(done, 4);
  EXPECT_LE(done, 6);
  // Mattes before the failing frame are on disk, and the blocking directory is left as it was.
  EXPECT_EQ(mattes_on_disk(s, 1, 12), range(1, 3));
  EXPECT_TRUE(std::filesystem::is_directory(s.matte(4)));
}

// When several things fail, one error is reported: the engine's, else the lowest
// lane's (even when a higher lane's earlier frame stopped the loop), else the writer's.
// Each failure below happens whatever the timing: a lane reads its first two frames
// without waiting for the loop.
TEST(Run, ErrorPrecedenceWhenSeveralThingsFail) {
  // Each case breaks inputs, blocks one matte path or scripts an engine failure, and then names
  // which error the run has to report.
  const struct {
    const char* name;
    std::size_t lanes;
    std::vector<std::uint32_t> broken_inputs;
    std::optional<std::uint32_t> blocked_matte;
    std::optional<std::size_t> engine_fails_at;
    std::optional<std::uint32_t> reported_input;  // a lane's error: the bare frame error of this input
    std::string reported_engine;                  // else the engine's, with its frame
    std::vector<std::uint32_t> written;
  } cases[] = {
      // Lane 2 fails on frame 2 and stops the loop; lane 0 fails later, on frame 3.
      {"lower lane, later frame", 3, {2, 3}, std::nullopt, std::nullopt, 3u, "", {0, 1}},
      // The writer fails on frame 0; lane 1 fails on frame 3.
      {"lane over writer", 2, {3}, 0u, std::nullopt, 3u, "", {}},
      // The engine fails on frame 0; lane 1 fails on frame 1.
      {"engine over lane", 2, {1}, std::nullopt, 0u, std::nullopt, "frame 00000: inference failed: boom", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence s;
    s.make_frames(0, 7);
    // Broken inputs become text files that do not decode.
    for (std::uint32_t n : c.broken_inputs) testing::touch(s.video / Sequence::input_name(n), "not a png");
    if (c.blocked_matte) std::filesystem::create_directories(s.matte(*c.blocked_matte));
    // Only engine-failure cases need the scripted engine, and so the Cpu backend. The others run
    // the null backend with default deps.
    RunConfig config = s.config(0, 7, c.engine_fails_at ? Backend::Cpu : Backend::Null);
    config.read_lanes = c.lanes;
    FakeScript script;
    script.fail_at_call = c.engine_fails_at;
    RecordingProgress p;
    auto r = c.engine_fails_at ? run(config, p, with_fake(script, std::make_shared<FakeLog>())) : run(config, p);
    ASSERT_FALSE(r);
    const std::string message = r.error().to_string();
    // A lane's error is the input's bare decode error, with no frame context.
    if (c.reported_input) {
      const auto input = s.video / Sequence::input_name(*c.reported_input);
      EXPECT_TRUE(message.starts_with(input.string() + ": not a readable PNG image: ")) << message;
      EXPECT_FALSE(r.error().has_context()) << message;
    } else {
      EXPECT_EQ(message, c.reported_engine);
    }
    // In "lower lane, later frame", frames 0 and 1 are written before lane 2's frame 2 stops the
    // loop. The other two cases fail on frame 0, so they write nothing.
    EXPECT_EQ(mattes_on_disk(s, 0, 7), c.written);
  }
}

TEST(Run, ThreadsThatCannotStartEndTheRunWithAnError) {
  // Starts in order: the model loader, the lanes, the writer.
  const struct {
    int refuse_at;
    const char* want;
  } cases[] = {
      {0, "could not start the model loader thread: "},
      {1, "could not start reader lane 1 of 3: "},
      {3, "could not start reader lane 3 of 3: "},
      {4, "could not start the writer thread: "},
  };
  for (const auto& c : cases) {
    Sequence s;
    s.make_frames(0, 8);
    RunConfig config = s.config(0, 8);
    config.read_lanes = 3;
    RunDeps deps;
    // The counter sits in a shared_ptr so every copy of the function shares one count.
    auto started = std::make_shared<std::atomic<int>>(0);
    deps.start_thread = [started, refuse = c.refuse_at](std::function<void()> body) {
      if ((*started)++ == refuse)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
      return std::thread(std::move(body));
    };
    RecordingProgress p;
    auto r = run(config, p, deps);
    ASSERT_FALSE(r) << c.refuse_at;
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << r.error();
  }
}

TEST(Run, HugeReadLaneCountIsCutToThePlannedFrames) {
  Sequence s;
  s.make_frames(0, 2);
  RunConfig c = s.config(0, 2);
  // 2^40 lanes requested for three frames comes back as three lanes.
  c.read_lanes = std::size_t{1} << 40;
  RecordingProgress p;
  auto r = run(c, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lanes, 3u);
}

// The default lane count follows the CPUs the process is pinned to, not the machine's:
// unpinned, five or more processors give three lanes.
TEST(Run, DefaultLaneCountFollowsTheCpusTheRunIsPinnedTo) {
  // Pinned to one CPU the run gets one lane; pinned to four it gets two. These deps are the
  // defaults, so the count comes from the pinned CPUs, not a stub.
  const struct { std::size_t cpus, lanes; } cases[] = {{1, 1}, {4, 2}};
  for (const auto& c : cases) {
    Sequence s;
    s.make_frames(1, 7);
    const RunConfig config = s.config(1, 7);  // read_lanes 0: the default count
    // call_pinned gives nothing back when the machine has fewer CPUs than the case asks for.
    const auto outcome = test::call_pinned(c.cpus, [&] {
      RecordingProgress p;
      auto r = run(config, p);
      return r ? "lanes " + std::to_string(r->lanes) : r.error().to_string();
    });
    if (!outcome) continue;  // fewer CPUs here than the case pins to
    EXPECT_EQ(*outcome, "lanes " + std::to_string(c.lanes)) << c.cpus;
  }
}

TEST(Run, MissingInputCutsTheRunShortWithAWarning) {
  Sequence s;
  // Frame 6 is missing, although frames 7 and 8 exist.
  s.make_frames(1, 5);
  s.make_frames(7, 8);
  RecordingProgress p;
  auto r = run(s.config(1, 10), p);
  ASSERT_TRUE(r) << r.error();
  // The run stops at the first missing frame. Frames 7 and 8 are not matted, and the summary still
  // counts the ten requested.
  EXPECT_EQ(r->truncated_at, 6u);
  EXPECT_EQ(r->matted, 5u);
  EXPECT_EQ(r->requested, 10u);
  EXPECT_EQ(
      p.with_prefix("warn input"),
      (std::vector<std::string>{"warn input frame 00006 is missing; matting 1..5 instead of the requested 1..10"}));
  EXPECT_EQ(mattes_on_disk(s, 1, 10), range(1, 5));
  EXPECT_TRUE(
      p.with_prefix("say1 frames:")[0].starts_with("say1 frames:  5 of 10 matted (input truncated at 00006), "));
}

TEST(Run, ArgumentErrorsBeforeLoading) {
  Sequence s;
  s.make_frames(2, 3);
  const struct {
    std::string prefix;
    std::uint32_t start, end;
    std::string want;
  } cases[] = {
      {"frame.png", 2, 3,
       "-p \"frame.png\" is not a usable frame pattern: pattern \"frame.png\" has no frame-number "
       "slot; expected something like 46CA1E60D9_PNG_%05d.png"},
      {"shot_%04d.tif", 2, 3, "-p \"shot_%04d.tif\" names a \"tif\" sequence; expected .png, .jpg or .exr"},
      {"shot_%04dpng", 2, 3, "-p \"shot_%04dpng\" names a \"\" sequence; expected .png, .jpg or .exr"},
      {"shot_%04d.png", 10, 5, "--startFrame 10 is after --endFrame 5; the range is inclusive at both ends"},
      {"shot_%04d.png", 1, 3,
       "no input frame at " + (s.video / "shot_0001.png").string() +
           " \u2014 the sequence does not start where --startFrame says"},
  };
  for (const auto& c : cases) {
    // The output folder is removed before each case, so the check after the loop shows the run
    // created it again.
    std::filesystem::remove_all(s.out);
    RunConfig config = s.config(c.start, c.end);
    config.prefix = c.prefix;
    RecordingProgress p;
    auto r = run(config, p);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().to_string(), c.want);
    // Every argument error ends the run before anything past the load stage's start is reported.
    EXPECT_EQ(p.calls, std::vector<std::string>{"begin 1/3 load"});
  }
  // The output directory is created before the plan looks at the frames.
  EXPECT_TRUE(std::filesystem::is_directory(s.out));
}

TEST(Run, UppercaseExtensionIsAcceptedAsPng) {
  Sequence s;
  testing::write_rgb_png(s.video / "f_01.PNG", 9, 4);
  RunConfig c = s.config(1, 1);
  // "%02d" makes f_01.PNG, and the uppercase extension still counts as PNG.
  c.prefix = "f_%02d.PNG";
  RecordingProgress p;
  ASSERT_TRUE(run(c, p));
  EXPECT_TRUE(std::filesystem::exists(s.matte(1)));
}

TEST(Run, OutputDirectoryThatCannotBeCreated) {
  Sequence s;
  s.make_frames(0, 0);
  // A plain file at "blocker", so no folder can be created under it.
  testing::touch(s.dir / "blocker");
  RunConfig c = s.config(0, 0);
  c.outputdir = s.dir / "blocker" / "out";
  RecordingProgress p;
  auto r = run(c, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().top(), "--outputdir " + c.outputdir.string() + " could not be created");
  // The context line above the file system's own error.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(Run, VocabularyRefusalAndLoaderFailuresAreTheRunsError) {
  Sequence s;
  s.make_frames(0, 1);
  {
    RunDeps deps;
    bool opened = false;
    // If the opener were called it would set opened and fail. opened staying false shows the
    // vocabulary refusal came first.
    deps.open_engine = [&](EngineOptions) -> EngineResult<std::unique_ptr<EnginePort>> {
      opened = true;
      return fail(EngineError(EngineError::Inference{"never"}));
    };
    deps.check_vocabulary = [](const EngineOptions&) -> EngineResult<void> {
      return fail(EngineError(EngineError::Tokenizer{"/m/tokenizer.json", "bad"}));
    };
    RecordingProgress p;
    auto r = run(s.config(0, 1), p, deps);
    ASSERT_FALSE(r);
    // The tokenizer error is the run's whole message, with no context added.
    EXPECT_EQ(r.error().to_string(), "/m/tokenizer.json: could not load the tokenizer: bad");
    EXPECT_FALSE(opened);
  }
  {
    RunDeps deps;
    deps.open_engine = [](EngineOptions) -> EngineResult<std::unique_ptr<EnginePort>> {
      return fail(EngineError(EngineError::BackendUnavailable{"tensorrt"}));
    };
    RecordingProgress p;
    auto r = run(s.config(0, 1, Backend::Cpu), p, deps);
    ASSERT_FALSE(r);
    // A loader failure is passed on as the engine's own message, bare.
    EXPECT_EQ(r.error().to_string(), EngineError(EngineError::BackendUnavailable{"tensorrt"}).message());
    EXPECT_FALSE(r.error().has_context());
  }
  {
    RunDeps deps;
    deps.open_engine = [](EngineOptions) -> EngineResult<std::unique_ptr<EnginePort>> {
      // An exception from the opener, which runs on the model loader thread, turns into a
      // "panicked" error with its text.
      throw std::runtime_error("loader bug");
    };
    RecordingProgress p;
    auto r = run(s.config(0, 1, Backend::Cpu), p, deps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the model loader thread panicked: loader bug");
  }
}

// A prefix that makes the mattes' names longer than their folder takes would fail at
// the first matte, after the models loaded: it is refused before the engine opens,
// naming the limit. A prefix one byte shorter is matted.
TEST(Run, MatteNamesPastTheFoldersLimitAreRefusedBeforeTheEngineOpens) {
  Sequence s;
  s.make_frames(0, 1);
  std::filesystem::create_directories(s.out);
  // The byte limit the output folder's file system sets for a single name.
  const std::size_t name_max = name_max_in(s.out);
  // fitting plus the unprefixed name is exactly name_max bytes, and one more "w" goes one byte
  // over. With a 255-byte limit, for example, the two names come to 255 and 256 bytes.
  const std::string fitting(name_max - matte_file_name("", 0).size(), 'w');
  for (const std::string& wprefix : {fitting + "w", fitting}) {
    SCOPED_TRACE(wprefix.size());
    bool opened = false;
    RunDeps deps;
    // The opener fails, so the run fails in both cases. opened tells whether the name check let
    // the run reach the engine.
    deps.open_engine = [&](EngineOptions) -> EngineResult<std::unique_ptr<EnginePort>> {
      opened = true;
      return fail(EngineError(EngineError::Inference{"opened"}));
    };
    deps.check_vocabulary = [](const EngineOptions&) -> EngineResult<void> { return {}; };
    RunConfig c = s.config(0, 1, Backend::Cpu);
    c.wprefix = wprefix;
    RecordingProgress p;
    auto r = run(c, p, deps);
    ASSERT_FALSE(r);
    if (wprefix == fitting) {
      EXPECT_TRUE(opened);
      continue;
    }
    EXPECT_EQ(r.error().to_string(), "matte " + (s.out / matte_file_name(wprefix, 0)).string() + " has a name of " +
                                         std::to_string(name_max + 1) + " bytes, longer than the " +
                                         std::to_string(name_max) +
                                         " bytes its folder allows; choose a shorter --wprefix");
    EXPECT_FALSE(opened);
    // A refused name stops the run before anything past the load stage's start is reported.
    EXPECT_EQ(p.calls, std::vector<std::string>{"begin 1/3 load"});
  }
}

// The mattes' path counts too: a deep --outputdir that leaves a matte's path, under its
// temporary name, past the system's limit would fail at the first matte; it is refused
// before the engine opens. A folder one byte shallower, at the limit exactly, is matted.
TEST(Run, MattePathsPastTheSystemsLimitAreRefusedBeforeTheEngineOpensAndOneAtItIsMatted) {
  // A matte is first written under a temporary name: one byte, the token and ".part" added to its
  // final name.
  const std::size_t temp_extra = 1 + temp_name_token().size() + std::string_view(".part").size();
  // PATH_MAX counts the terminating null byte, hence the minus one. What is left is the longest
  // final path whose temporary path still fits.
  const std::size_t fitting_path = PATH_MAX - 1 - temp_extra;  // the matte's, at the limit
  for (const std::size_t over : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(over);
    Sequence s;
    s.make_frames(0, 0);
    // Folders of 200 bytes down to the depth that leaves the matte's path `over` past it.
    const std::string name = matte_file_name("frame_", 0);
    std::filesystem::path out = s.dir.path();
    while (out.native().size() + 1 + 201 + 1 + name.size() < fitting_path + over) out /= std::string(200, 'd');
    // The 2 covers the separators before the last folder and before the matte's name.
    out /= std::string(fitting_path + over - out.native().size() - 2 - name.size(), 'e');
    std::filesystem::create_directories(out);
    RunConfig c = s.config(0, 0);
    c.outputdir = out;
    // The construction has to hit the target length exactly, or the test would prove nothing.
    ASSERT_EQ((out / name).native().size(), fitting_path + over);
    RecordingProgress p;
    auto r = run(c, p);
    if (over == 0) {
      ASSERT_TRUE(r) << r.error();
      // Only the matte is in its folder, with no temporary file left behind.
      EXPECT_EQ(test::names_in(out), std::set<std::string>{name});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "matte " + (out / name).string() + " has a path of " +
                                         std::to_string(fitting_path + 1) + " bytes, longer than the " +
                                         std::to_string(fitting_path) +
                                         " bytes the system takes for a matte's path; choose a shorter --outputdir or "
                                         "--wprefix");
    EXPECT_EQ(p.calls, std::vector<std::string>{"begin 1/3 load"});
  }
}

TEST(Run, SlowLoadShowsWaitingNotices) {
  Sequence s;
  s.make_frames(0, 0);
  auto log = std::make_shared<FakeLog>();
  RunDeps deps = with_fake({}, log);
  test::ManualClock time;
  // The run reads loading time from this manual clock, and the opener waits on the same clock.
  deps.loading_clock = time.clock();
  EngineOpener inner = deps.open_engine;
  // Holds the load until the manual clock reads 2.6 s, so the run's waiting notice comes before
  // loading ends.
  deps.open_engine = [inner, time](EngineOptions o) {
    while (time.elapsed() < std::chrono::milliseconds(2600)) std::this_thread::yield();
    return inner(std::move(o));
  };
  RunConfig c = s.config(0, 0, Backend::Cpu);
  RecordingProgress p;
  ASSERT_TRUE(run(c, p, deps));
  const auto notices = p.with_prefix("status ");
  ASSERT_FALSE(notices.empty());
  // The first notice reports 2 s so far against the 30 s estimate.
  EXPECT_EQ(notices[0],
            "status encoding 1 new concept \u2014 2s so far, about 30s. This happens once per prompt; it is cached "
            "afterwards.");
}

// Deletes one matte after the matte stage, as another process might.
class DeletingProgress : public RecordingProgress {
 public:
  std::filesystem::path victim;
  void end_stage(std::uint8_t step, std::uint8_t steps, std::string_view label, double s) override {
    RecordingProgress::end_stage(step, steps, label, s);
    // Step 2 is the matte stage, so the matte goes after every matte is written and before the
    // finish stage checks the disk.
    if (step == 2) std::filesystem::remove(victim);
  }
};

TEST(Run, MatteMissingAfterTheRunFailsTheFinishStage) {
  Sequence s;
  s.make_frames(0, 3);
  DeletingProgress p;
  p.victim = s.matte(2);
  auto r = run(s.config(0, 3), p);
  ASSERT_FALSE(r);
  // The finish check counts the missing mattes and names the first one.
  EXPECT_EQ(r.error().to_string(), "1 of 4 mattes are not on disk after the run, starting with " + s.matte(2).string());
  // The finish stage began but did not end.
  EXPECT_EQ(p.last(), "begin 3/3 finish");
}

TEST(LaneCount, Table) {
  using CS = InputColorSpace;
  const struct {
    std::size_t read_lanes, planned;
    CS cs;
    std::optional<std::size_t> cpus;
    std::size_t want;
  } cases[] = {
      {0, 100, CS::Srgb, 8, 3},  {0, 100, CS::Srgb, 4, 2},   {0, 100, CS::Srgb, 2, 1}, {0, 100, CS::Srgb, 0, 1},
      {0, 100, CS::Srgb, {}, 1}, {0, 100, CS::AcesCg, 8, 4}, {0, 1, CS::AcesCg, 8, 1}, {0, 2, CS::AcesCg, 16, 3},
      {6, 3, CS::Srgb, 8, 3},    {6, 100, CS::AcesCg, 8, 6}, {0, 2, CS::Srgb, 64, 2},
  };
  // An explicit count of 6 is cut to 3 planned frames and is otherwise kept. Default sRGB counts
  // fall with the CPUs, to one lane for 2, 0 or unknown CPUs, and AcesCg cases get more lanes than
  // sRGB for the same CPUs.
  for (const auto& c : cases)
    EXPECT_EQ(lane_count(c.read_lanes, c.planned, c.cs, c.cpus), c.want)
        << c.read_lanes << " " << c.planned << " " << (c.cpus ? *c.cpus : 99);
}

}  // namespace
}  // namespace tvx
