// Whole null-backend runs over 200 frames at 1920x1080: reader lanes decoding and
// resizing, the device loop, and the writer encoding mid-grey mattes. Reports frames
// per second for each reader-lane count.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/progress.h"
#include "pipeline/run.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFrames = 200;
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

class SilentProgress : public tvx::Progress {
 public:
  void begin_stage(std::uint8_t, std::uint8_t, std::string_view) override {}
  void progress(std::uint64_t, std::uint64_t) override {}
  void status(std::string_view) override {}
  void end_stage(std::uint8_t, std::uint8_t, std::string_view, double) override {}
  void say(std::uint8_t, std::string_view) override {}
  void warn(std::string_view) override {}
};

// A 1080p sequence written once per process (one encode, then copies) and removed
// at exit.
struct Sequence {
  fs::path root = fs::temp_directory_path() / ("tvx_bench_pipe_" + std::to_string(::getpid()));
  Sequence() {
    fs::create_directories(root / "in");
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
        p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
        p[2] = static_cast<std::uint8_t>(((x / 32 + y / 32) % 2) ? 200 : 40);
      }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    const fs::path first = root / "in" / "f_00000.png";
    if (!png_image_write_to_file(&image, first.c_str(), 0, rgb.data(), 0, nullptr))
      throw std::runtime_error("cannot write the bench frame");
    for (std::uint32_t n = 1; n < kFrames; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "f_%05u.png", n);
      fs::copy_file(first, root / "in" / name, fs::copy_options::overwrite_existing);
    }
  }
  ~Sequence() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Sequence& sequence() {
  static Sequence s;
  return s;
}

void BM_NullRun1080p(benchmark::State& state) {
  Sequence& s = sequence();
  tvx::RunConfig c;
  c.video = s.root / "in";
  c.prefix = "f_%05d.png";
  c.outputdir = s.root / "out";
  c.start_frame = 0;
  c.end_frame = kFrames - 1;
  c.models = s.root / "models";
  c.enginecache = s.root / "cache";
  c.backend = tvx::Backend::Null;
  c.read_lanes = static_cast<std::size_t>(state.range(0));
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
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// 0 is the automatic lane count of this machine.
BENCHMARK(BM_NullRun1080p)->Arg(1)->Arg(2)->Arg(3)->Arg(0)->Unit(benchmark::kSecond)
    ->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
