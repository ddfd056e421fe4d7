// The self-check's load measurement and its fixed, unpipelined benchmark.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/sam3.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "selfcheck/selfcheck.h"

namespace tvx {

namespace {

// A full-HD frame, the commonest plate size. The first frames pay for first-touch
// allocation (and, on a GPU, the runtime's graph capture) and are not counted; twenty
// timed ones give a median and a p95 while the check stays short on a GPU.
constexpr std::uint32_t kBenchWidth = 1920;
constexpr std::uint32_t kBenchHeight = 1080;
constexpr int kWarmups = 3;
constexpr int kKept = 20;
// Each benchmark run is 3 untimed warm-ups followed by 20 timed frames, so the loop below makes 23
// calls in all.
constexpr int kRuns = kWarmups + kKept;
constexpr double kRunsDivisor = kRuns;  // the engine's totals count the warm-ups too

using Clock = std::chrono::steady_clock;

// std::sort needs a strict weak ordering, and NaN compares false both ways, so a NaN time stops
// the process here instead of reaching the sort.
[[noreturn]] void nan_time() {
  std::fputs("frame times are never NaN\n", stderr);
  std::abort();
}

// Writes four report lines. Stage and copy totals cover all 23 runs, so they are averaged per run:
// a vision_s total of 4.6 s prints as 4.6 * 1000 / 23 = 200.0 ms, and 2.3e9 host-copy bytes print
// as 100.0 MB/frame.
void append_stats(std::string& report, const BenchTimes& times, const FrameStats& totals) {
  const auto& stages = totals.stages;
  const auto& bus = totals.transfer;
  const auto per_frame_ms = [](double seconds) { return seconds * 1000.0 / kRunsDivisor; };
  const double volume_mb = static_cast<double>(bus.host_copy_bytes) / 1e6 / kRunsDivisor;

  report += "bench:    synthetic " + std::to_string(kBenchWidth) + "x" + std::to_string(kBenchHeight) + ", " +
            std::to_string(kKept) + " frames after " + std::to_string(kWarmups) + " warm-ups\n";
  report += "          median " + fixed(times.median_ms, 1) + " ms/frame unpipelined, p95 " + fixed(times.p95_ms, 1) +
            " ms\n";
  report += "          vision " + fixed(per_frame_ms(stages.vision_s), 1) + ", decode " +
            fixed(per_frame_ms(stages.decode_s), 1) + ", preprocess " + fixed(per_frame_ms(stages.preprocess_s), 1) +
            ", postprocess " + fixed(per_frame_ms(stages.postprocess_s), 1) + " ms\n";
  report += "          bus " + fixed(volume_mb, 1) + " MB/frame host-to-host in " +
            fixed(per_frame_ms(bus.host_copy_s), 1) + " ms\n";
}

}  // namespace

// Takes the times by value, so sorting leaves the caller's vector untouched.
BenchTimes bench_times(std::vector<double> times_ms) {
  std::sort(times_ms.begin(), times_ms.end(), [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) nan_time();
    return a < b;
  });
  const std::size_t n = times_ms.size();
  // With the 20 kept times, the median is index 10 (the upper of the two middle values) and p95 is
  // min(19, 19) = 19, the slowest frame. With one time, both are index 0. An empty vector would
  // make n - 1 wrap, hence the precondition.
  return {times_ms[n / 2], times_ms[std::min(n - 1, n * 95 / 100)]};
}

std::vector<std::uint8_t> synthetic_frame(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  // Row-major RGB, 3 bytes per pixel; the size is computed in 64 bits before the cast, so width *
  // height * 3 cannot overflow 32-bit arithmetic.
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w * h * 3), 0);
  // A fixed nonzero seed gives the same frame on every run. Xorshift never leaves a nonzero state,
  // so the noise never sticks at zero.
  std::uint64_t r = 0x2545F4914F6CDD1DULL;
  std::size_t at = 0;
  for (std::uint64_t y = 0; y < h; ++y) {
    // Vertical gradient: with h = 1080 the last row is 1079 * 255 / 1080 = 254, so 255 is never
    // reached.
    const auto green = static_cast<std::uint8_t>(y * 255 / h);
    for (std::uint64_t x = 0; x < w; ++x) {
      r ^= r << 13;
      r ^= r >> 7;
      r ^= r << 17;
      // The top 5 bits give noise in 0..31.
      const auto noise = static_cast<std::uint8_t>(r >> 59);
      // A horizontal gradient plus noise, wrapping modulo 256 in the cast: at x = 1919 the
      // gradient is 254, and adding 31 gives 285, stored as 29.
      frame[at++] = static_cast<std::uint8_t>(x * 255 / w + noise);
      frame[at++] = green;
      // Setting the high bit keeps blue in 128..159.
      frame[at++] = static_cast<std::uint8_t>(noise | 0x80);
    }
  }
  return frame;
}

void selfcheck_bench(std::string& report, const EngineOptions& options) {
  // The load time covers only Engine::open; a failed open adds one "not run" line and no load
  // line.
  const auto load_start = Clock::now();
  auto opened = Engine::open(options);
  if (!opened) {
    report += "bench:    not run \u2014 " + opened.error().message() + "\n";
    return;
  }
  const double load_s = seconds_since(load_start);
  Engine engine = std::move(*opened);
  report += "load:     " + fixed(load_s, 1) + "s on " + std::string(name_of(engine.backend())) + " (" +
            engine.reason() + ")\n";

  const auto frame = synthetic_frame(kBenchWidth, kBenchHeight);
  std::vector<double> kept;
  kept.reserve(kKept);
  // Each timing covers exactly one run_benchmark_frame call; synthesising the frame and opening
  // the engine are outside it.
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    auto matte = engine.run_benchmark_frame(kBenchWidth, kBenchHeight, frame);
    if (!matte) {
      // The frame index counts the warm-ups from 0. No statistics are appended after a failure.
      report += "bench:    failed on frame " + std::to_string(i) + " \u2014 " + matte.error().message() + "\n";
      return;
    }
    if (i >= kWarmups) kept.push_back(seconds_since(start) * 1000.0);
  }
  // Reaching here means all 20 kept times were pushed, so bench_times gets the non-empty vector it
  // requires.
  append_stats(report, bench_times(std::move(kept)), engine.totals());
}

}  // namespace tvx
