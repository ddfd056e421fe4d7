/*
 * Draws ConsoleProgress's output. The level and the terminal flag are fixed at construction, so
 * each instance uses only one style for its frame progress. Each style throttles by its own
 * timestamp and formats through progress_line. line_shown_ records whether standard error ends in
 * an unfinished live line; begin_stage, end_stage, say and warn erase that line before writing,
 * and the next draw overwrites it.
 */
#include "cli/console_progress.h"

#include <unistd.h>

#include <optional>

namespace tvx {

namespace {
// Carriage return, then the ANSI erase-to-end-of-line sequence: the cursor goes back to column 0
// and the old text is cleared, so a shorter line leaves no tail behind.
constexpr std::string_view kEraseLine = "\r\x1b[K";
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

ConsoleProgress::ConsoleProgress(std::uint8_t level)
    : ConsoleProgress(level, standard_output(), standard_error(), stderr_is_terminal(),
                      [] { return std::chrono::steady_clock::now(); }) {}

ConsoleProgress::ConsoleProgress(std::uint8_t level, OutStream& out, OutStream& err, bool stderr_is_tty, Clock clock)
    : out_(out), err_(err), clock_(std::move(clock)), stderr_is_tty_(stderr_is_tty), level_(level) {
  // All three instants start at one reading, so a progress call within the first interval is
  // skipped unless it is the stage's last update.
  const Instant now = clock_();
  stage_start_ = now;
  last_live_ = now;
  last_plain_ = now;
}

double ConsoleProgress::seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

void ConsoleProgress::erase_live_line() {
  if (!line_shown_) return;
  err_.write(kEraseLine);
  err_.flush();
  line_shown_ = false;
}

void ConsoleProgress::begin_stage(std::uint8_t step, std::uint8_t steps, std::string_view label) {
  erase_live_line();
  step_ = step;
  steps_ = steps;
  label_.assign(label);
  const Instant now = clock_();
  stage_start_ = now;
  last_live_ = now;
  last_plain_ = now;
}

void ConsoleProgress::progress(std::uint64_t done, std::uint64_t total) {
  const bool plain = level_ >= 1 && !stderr_is_tty_;
  const bool live = level_ >= 2 && stderr_is_tty_;
  if (!plain && !live) return;

  const Instant now = clock_();
  // A total of 0 means the total is unknown, so such progress is never forced. With done 100 and
  // total 100 the line is drawn even 0.05 s after the last one.
  const bool forced = total != 0 && done >= total;
  Instant& last = plain ? last_plain_ : last_live_;
  const double interval = plain ? plain_interval_ : live_interval_;
  if (!forced && seconds_between(last, now) < interval) return;
  last = now;

  const double elapsed = seconds_between(stage_start_, clock_());
  std::optional<double> rate;
  std::optional<double> remaining;
  // No rate until a full second has passed and something is done, which also keeps the division
  // off zero. With done 50, total 200 and elapsed 2 s: rate 25/s, remaining 150 × 2 / 50 = 6 s.
  // When done reaches total, remaining stays empty.
  if (done > 0 && elapsed >= 1.0) {
    const auto d = static_cast<double>(done);
    rate = d / elapsed;
    if (done < total) remaining = static_cast<double>(total - done) * elapsed / d;
  }
  const std::string line = progress_line(step_, steps_, label_, done, total, rate, remaining);
  if (plain) {
    out_.write(line);
    out_.write("\n");
    out_.flush();
  } else {
    // Erase and redraw go out in one write, so the line is never seen blank.
    err_.write(std::string(kEraseLine) + line);
    err_.flush();
    line_shown_ = true;
  }
}

void ConsoleProgress::status(std::string_view text) {
  if (level_ == 0) return;
  std::string line = "[";
  line.append(std::to_string(step_)).append("/").append(std::to_string(steps_)).append("] ").append(text);
  // Status lines are not throttled and show from level 1 in both styles, unlike frame progress,
  // which the terminal style shows only from level 2.
  if (!stderr_is_tty_) {
    out_.write(line + "\n");
    out_.flush();
  } else {
    err_.write(std::string(kEraseLine) + line);
    err_.flush();
    line_shown_ = true;
  }
}

// Only clears the live line; nothing of the finished stage is printed here.
void ConsoleProgress::end_stage(std::uint8_t, std::uint8_t, std::string_view, double) { erase_live_line(); }

void ConsoleProgress::say(std::uint8_t level, std::string_view text) {
  if (level_ < level) return;
  erase_live_line();
  out_.write(std::string(text) + "\n");
}

void ConsoleProgress::warn(std::string_view text) {
  erase_live_line();
  err_.write("WARNING: " + std::string(text) + "\n");
}

}  // namespace tvx
