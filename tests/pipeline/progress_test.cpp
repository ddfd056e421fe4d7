/*
 * Tests the text helpers behind progress reporting, using tables of inputs and exact outputs.
 * format_duration writes elapsed and remaining times, progress_line writes one stage's counter
 * with an optional rate and time left, and frame_time_stats reduces per-frame times to a median, a
 * 95th percentile and the first time.
 */
#include "pipeline/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tvx {
namespace {

TEST(FormatDuration, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double s;
    const char* want;
  } cases[] = {
      {std::nan(""), "?"}, {inf, "?"},
      {-inf, "?"},         {-0.1, "?"},
      {-0.0, "0s"},        {0.49, "0s"},
      {0.5, "1s"},         {59.49, "59s"},
      {59.5, "1m 00s"},    {61, "1m 01s"},
      {3599.4, "59m 59s"}, {3599.5, "1h 00m"},
      {3661, "1h 01m"},    {1e30, "5124095576030431h 00m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.s), c.want) << c.s;
}

TEST(ProgressLine, Table) {
  const struct {
    std::uint64_t done, total;
    std::optional<double> rate, left;
    const char* want;
  } cases[] = {
      {30, 120, 3.456, 26.2, "[2/3] matte 30/120  25%  3.5 fps \u2014 26s left"},
      {7, 0, {}, {}, "[2/3] matte 7"},
      {0, 120, {}, {}, "[2/3] matte 0/120   0%"},
      {1, 8, {}, {}, "[2/3] matte 1/8  12%"},
      {3, 8, {}, {}, "[2/3] matte 3/8  38%"},
      {120, 120, {}, {}, "[2/3] matte 120/120 100%"},
      {5, 1000, {}, {}, "[2/3] matte 5/1000   0%"},
      {5, 1000, 12.25, {}, "[2/3] matte 5/1000   0%  12.2 fps"},
      {5, 1000, {}, 61, "[2/3] matte 5/1000   0% \u2014 1m 01s left"},
      {9, 4, {}, {}, "[2/3] matte 9/4 225%"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(2, 3, "matte", c.done, c.total, c.rate, c.left), c.want);
}

TEST(FrameTimeStats, Table) {
  // The ramp is 500 followed by 1 to 20.
  std::vector<double> ramp{500};
  for (int i = 1; i <= 20; ++i) ramp.push_back(i);
  const struct {
    std::vector<double> times;
    double median, p95, first;
  } cases[] = {
      {{}, 0, 0, 0},       {{100}, 100, 100, 100}, {{100, 20}, 20, 20, 100}, {{100, 30, 10, 20}, 20, 30, 100},
      {ramp, 10, 19, 500},
  };
  for (const auto& c : cases) {
    const std::vector<double> before = c.times;
    const auto s = frame_time_stats(c.times);
    EXPECT_EQ(s.median_ms, c.median);
    EXPECT_EQ(s.p95_ms, c.p95);
    EXPECT_EQ(s.first_ms, c.first);
    // The stats must not reorder the caller's vector.
    EXPECT_EQ(c.times, before);
  }
}

TEST(FrameTimeStatsDeath, NanIsABrokenInvariant) {
  std::vector<double> times{1.0, std::nan(""), 2.0};
  // A NaN time aborts with this message instead of producing a figure.
  EXPECT_DEATH(frame_time_stats(times), "frame times are never NaN");
}

}  // namespace
}  // namespace tvx
