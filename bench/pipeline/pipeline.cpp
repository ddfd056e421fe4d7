// Whole runs of the pipeline over photo-like frames (a soft-edged subject on a graded
// background, with grain): reader lanes decoding (and resizing), the device loop and
// the writer.
//   BM_NullRun1080p       200 frames, the null backend, mid-grey mattes; fps per
//                         reader-lane count.
//   BM_FixedCostRun/H/D   100 frames, an engine that takes 30 ms a frame and returns
//                         candidates at the real decoder's sizes (fixed_cost_engine.h),
//                         at 1080p or 2160p, taking pixels (D=1, as a GPU engine
//                         resizes on the device) or the lanes' resize (D=0). Does the
//                         host keep up?
//                           ideal:   fps / (1000 / 30), 1.0 when the engine sets the pace
//                           overlap: matte-stage wall / max(read / lanes, engine,
//                                    postprocess + write), 1.0 when the stages run fully
//                                    in parallel and the slowest one sets the pace
//                           copy_ms: of the engine's time, putting the candidates into
//                                    fresh host memory (the rest is its sleep)
// Run with --benchmark_repetitions=3: every figure then has its median, min and max.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/paired.h"
#include "fixed_cost_engine.h"
#include "io/fixtures.h"         // tests/io: the JPEG writer
#include "pipeline/png_files.h"  // tests/pipeline: the PNG writer
#include "pipeline/progress.h"
#include "pipeline/run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFrames = 200;
// The first frames of a run map their buffers afresh (about 0.6 s once on a VM where a
// page fault is dear), so a fixed-cost run is long enough for that to weigh little.
constexpr std::uint32_t kFixedCostFrames = 600;
constexpr std::uint32_t kSequenceFrames = std::max(kFrames, kFixedCostFrames);
constexpr std::uint32_t kLooks = 4;  // distinct frames, repeated through the sequence
constexpr std::chrono::microseconds kEngineCost{30'000};

// Says nothing; keeps how long the matte stage took.
class SilentProgress : public tvx::Progress {
 public:
  void begin_stage(std::uint8_t, std::uint8_t, std::string_view) override {}
  void progress(std::uint64_t, std::uint64_t) override {}
  void status(std::string_view) override {}
  void end_stage(std::uint8_t index, std::uint8_t, std::string_view, double seconds) override {
    if (index == 2) matte_seconds = seconds;
  }
  void say(std::uint8_t, std::string_view) override {}
  void warn(std::string_view) override {}
  double matte_seconds = 0;
};

// A frame a camera might give: a bright disc with a soft edge on a dim vertical
// gradient, and grain of about +-6 levels from a hash of the pixel, so that neither
// the decoder nor the compressor sees runs of equal bytes.
std::vector<std::uint8_t> photo_frame(std::uint32_t w, std::uint32_t h, std::uint32_t look) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  const double cx = w * (0.3 + 0.1 * look);
  const double cy = h * 0.5;
  const double r = std::min(w, h) * 0.3;
  const double soft = std::min(w, h) * 0.01;
  const double subject[3] = {225, 70, 50};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      const double a = std::clamp((r - d) / soft + 0.5, 0.0, 1.0);
      const double back = 40.0 + 50.0 * y / h;
      std::uint32_t hash = (x * 73856093u) ^ (y * 19349663u) ^ (look * 83492791u);
      hash = (hash ^ (hash >> 13)) * 0x5bd1e995u;
      for (int c = 0; c < 3; ++c) {
        const double grain = static_cast<double>((hash >> (8 * c)) & 15u) - 7.5;
        const double v = std::clamp(a * subject[c] + (1 - a) * back + grain * 0.8, 0.0, 255.0);
        rgb[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  return rgb;
}

// A sequence written once per process and size, as PNG and as JPEG: kLooks frames
// encoded, the rest hard links to them, all removed at exit.
class Sequence {
 public:
  Sequence(std::uint32_t w, std::uint32_t h)
      : root_(fs::temp_directory_path() / ("tvx_bench_pipe_" + std::to_string(::getpid()) + "_" + std::to_string(h))) {
    fs::create_directories(root_ / "in");
    for (std::uint32_t look = 0; look < kLooks; ++look) {
      const auto rgb = photo_frame(w, h, look);
      tvx::testing::write_rgb_png(frame(look, "png"), w, h, rgb);
      tvx::fixtures::write_file(frame(look, "jpg"), tvx::fixtures::make_rgb_jpeg(w, h, rgb, 92));
    }
    for (const char* ext : {"png", "jpg"})
      for (std::uint32_t n = kLooks; n < kSequenceFrames; ++n) {
        std::error_code ec;
        fs::create_hard_link(frame(n % kLooks, ext), frame(n, ext), ec);
        if (ec) fs::copy_file(frame(n % kLooks, ext), frame(n, ext), fs::copy_options::overwrite_existing);
      }
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;
  ~Sequence() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path frame(std::uint32_t n, const char* ext) const {
    char name[32];
    std::snprintf(name, sizeof name, "f_%05u.%s", n, ext);
    return root_ / "in" / name;
  }
  fs::path root_;
};

Sequence& sequence(std::uint32_t height) {
  static std::map<std::uint32_t, std::unique_ptr<Sequence>> made;
  auto& s = made[height];
  if (!s) s = std::make_unique<Sequence>(height * 16 / 9, height);
  return *s;
}

tvx::RunConfig config_for(const Sequence& s, std::uint32_t frames, tvx::Backend backend, std::size_t lanes,
                          bool jpeg = false) {
  tvx::RunConfig c;
  c.video = s.root() / "in";
  c.prefix = jpeg ? "f_%05d.jpg" : "f_%05d.png";
  c.outputdir = s.root() / "out";
  c.start_frame = 0;
  c.end_frame = frames - 1;
  c.engine.models_dir = s.root() / "models";
  c.engine.engine_cache_dir = s.root() / "cache";
  c.engine.backend = backend;
  c.read_lanes = lanes;
  return c;
}

using tvx::bench::with_range;

void BM_NullRun1080p(benchmark::State& state) {
  const tvx::RunConfig c =
      config_for(sequence(1080), kFrames, tvx::Backend::Null, static_cast<std::size_t>(state.range(0)));
  double read_s = 0, write_s = 0, post_s = 0;
  for (auto _ : state) {
    SilentProgress p;
    auto r = tvx::run(c, p);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    read_s += r->read_seconds;
    write_s += r->write_seconds;
    post_s += r->stage_times.postprocess_s;
  }
  // Per-frame milliseconds of each stage (read summed over lanes).
  const double frames = static_cast<double>(kFrames) * static_cast<double>(state.iterations());
  state.counters["read_ms"] = read_s * 1000 / frames;
  state.counters["write_ms"] = write_s * 1000 / frames;
  state.counters["fill_ms"] = post_s * 1000 / frames;
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

// 0 is the automatic lane count of this machine.
BENCHMARK(BM_NullRun1080p)->Arg(1)->Arg(2)->Arg(3)->Arg(0)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_FixedCostRun(benchmark::State& state) {
  const auto height = static_cast<std::uint32_t>(state.range(0));
  tvx::bench::FixedCost cost;
  cost.per_frame = kEngineCost;
  cost.resizes_on_device = state.range(1) != 0;
  const tvx::RunConfig c = config_for(sequence(height), kFixedCostFrames, cost.backend,
                                      static_cast<std::size_t>(state.range(2)), state.range(3) != 0);
  tvx::RunDeps deps;
  deps.open_engine = tvx::bench::fixed_cost_opener(cost);
  deps.check_vocabulary = [](const tvx::EngineOptions&) -> tvx::EngineResult<void> { return {}; };

  double stage_s = 0, bound_s = 0, read_s = 0, engine_s = 0, copy_s = 0, post_s = 0, write_s = 0;
  for (auto _ : state) {
    SilentProgress p;
    auto r = tvx::run(c, p, deps);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    const double lane_read = r->read_seconds / static_cast<double>(std::max<std::size_t>(r->lanes, 1));
    const double post_write = r->stage_times.postprocess_s + r->write_seconds;
    stage_s += p.matte_seconds;
    bound_s += std::max({lane_read, r->compute_seconds, post_write});
    read_s += lane_read;
    engine_s += r->compute_seconds;
    copy_s += r->totals.masks_copy_s;
    post_s += r->stage_times.postprocess_s;
    write_s += r->write_seconds;
  }
  const double frames = static_cast<double>(kFixedCostFrames) * static_cast<double>(state.iterations());
  const double ideal_fps = 1e6 / static_cast<double>(kEngineCost.count());
  state.counters["fps"] = frames / stage_s;
  state.counters["ideal"] = frames / stage_s / ideal_fps;
  state.counters["overlap"] = stage_s / bound_s;
  state.counters["read_ms"] = read_s * 1000 / frames;  // per lane's share of the clock
  state.counters["engine_ms"] = engine_s * 1000 / frames;
  state.counters["copy_ms"] = copy_s * 1000 / frames;
  state.counters["post_ms"] = post_s * 1000 / frames;
  state.counters["write_ms"] = write_s * 1000 / frames;
}

BENCHMARK(BM_FixedCostRun)
    ->Apply([](benchmark::internal::Benchmark* b) { with_range(b); })
    ->ArgNames({"height", "device_resize", "lanes", "jpeg"})  // lanes 0: the automatic count
    ->Args({1080, 1, 0, 0})
    ->Args({1080, 1, 0, 1})
    ->Args({2160, 1, 0, 0})
    ->Args({2160, 1, 6, 0})
    ->Args({2160, 1, 0, 1})
    ->Args({2160, 0, 0, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
