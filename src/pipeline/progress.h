// Progress: how a run tells the user what it is doing. The run only calls it, always
// from the thread that called run(), so an implementation needs no locking. Also the
// pure text helpers of progress and timing shared by the run and the console reporter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tvx {

class Progress {
 public:
  virtual ~Progress() = default;

  // Stage `step` of `steps`, named `label`, begins and becomes the current stage.
  virtual void begin_stage(std::uint8_t step, std::uint8_t steps, std::string_view label) = 0;
  // `done` of `total` frames are finished in the current stage.
  virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
  // A transient notice about the current stage (what the run waits for).
  virtual void status(std::string_view text) = 0;
  // The stage ended after `seconds` of wall-clock time.
  virtual void end_stage(std::uint8_t step, std::uint8_t steps, std::string_view label, double seconds) = 0;
  // One line for verbosity `level` and above (1 shown by default, 2 from one --verbose).
  virtual void say(std::uint8_t level, std::string_view text) = 0;
  // A warning, shown at every verbosity level.
  virtual void warn(std::string_view text) = 0;
};

// "[2/3] matte 30/120  25%  3.5 fps — 26s left": the count and percentage only when
// total is not 0, the rate and the remaining time only when given.
std::string progress_line(std::uint8_t step, std::uint8_t steps, std::string_view label, std::uint64_t done,
                          std::uint64_t total, std::optional<double> rate, std::optional<double> remaining_s);

// Whole seconds "42s", "1m 05s", "2h 03m"; "?" for NaN, infinite or negative.
std::string format_duration(double seconds);

struct FrameTimeStats {
  double median_ms = 0;
  double p95_ms = 0;
  double first_ms = 0;
};

// Nearest-rank median and p95 of the times after the first (the first frame carries
// the warm-up), and the first time on its own.
FrameTimeStats frame_time_stats(std::span<const double> times_ms);

}  // namespace tvx
