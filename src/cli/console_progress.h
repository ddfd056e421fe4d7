// ConsoleProgress: the console side of a run's Progress. Terminal style (standard
// error is a terminal): frame progress and waiting notices share one live line on
// standard error, redrawn in place at most every 0.2 s, frame progress from level 2.
// Plain style (standard error is a file or pipe): they are whole lines on standard
// output, frame progress at most every 2.0 s, from level 1. The last update of a stage
// is always drawn. Leveled lines go to standard output, warnings to standard error;
// both first erase a live line that is showing. Used from one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/streams.h"
#include "pipeline/progress.h"
#include "platform/clock.h"

namespace tvx {

// Standard error is a terminal (an invalid descriptor is not one).
bool stderr_is_terminal();

class ConsoleProgress final : public Progress {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Clock = ClockReading;

  // The process's streams, the monotonic clock, and a terminal test of standard error.
  explicit ConsoleProgress(std::uint8_t level);
  ConsoleProgress(std::uint8_t level, OutStream& out, OutStream& err, bool stderr_is_tty, Clock clock);

  void begin_stage(std::uint8_t step, std::uint8_t steps, std::string_view label) override;
  void progress(std::uint64_t done, std::uint64_t total) override;
  void status(std::string_view text) override;
  void end_stage(std::uint8_t step, std::uint8_t steps, std::string_view label, double seconds) override;
  void say(std::uint8_t level, std::string_view text) override;
  void warn(std::string_view text) override;

  bool stderr_is_tty() const { return stderr_is_tty_; }
  bool line_shown() const { return line_shown_; }
  std::uint8_t level() const { return level_; }

 private:
  void erase_live_line();
  static double seconds_between(Instant from, Instant to);

  OutStream& out_;
  OutStream& err_;
  Clock clock_;

  std::uint8_t step_ = 0;
  std::uint8_t steps_ = 0;
  std::string label_;
  // Seconds between redraws of the live line (five a second reads as moving without
  // flooding a slow terminal) and between plain lines, which a log keeps.
  double live_interval_ = 0.2;
  Instant stage_start_;
  Instant last_live_;
  double plain_interval_ = 2.0;
  Instant last_plain_;
  bool line_shown_ = false;
  bool stderr_is_tty_;
  std::uint8_t level_;
};

}  // namespace tvx
