/*
 * Renders progress lines and durations as text, and summarises per-frame engine times.
 * format_duration is shared by progress_line and by loading notices elsewhere. frame_time_stats
 * sorts a copy of the times and picks percentiles by nearest rank.
 */
#include "pipeline/progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "pipeline/text_format.h"

namespace tvx {

std::string progress_line(std::uint8_t step, std::uint8_t steps, std::string_view label, std::uint64_t done,
                          std::uint64_t total, std::optional<double> rate, std::optional<double> remaining_s) {
  std::string out = "[";
  out.append(std::to_string(step)).append("/").append(std::to_string(steps)).append("] ");
  out.append(label).append(" ").append(std::to_string(done));
  if (total != 0) {
    // A `done` above `total` gives a percentage over 100; nothing clamps it.
    const double pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
    std::string p = fixed(pct, 0);
    // Left-pads to width 3, so 5% prints as "  5%" and the columns stay aligned.
    if (p.size() < 3) p.insert(0, 3 - p.size(), ' ');
    out.append("/").append(std::to_string(total)).append(" ").append(p).append("%");
  }
  if (rate) out += "  " + fixed(*rate, 1) + " fps";
  if (remaining_s) out += " \u2014 " + format_duration(*remaining_s) + " left";
  return out;
}

std::string format_duration(double seconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) return "?";
  const double r = std::round(seconds);  // halves away from zero
  constexpr double kTwo64 = 18446744073709551616.0;
  // Clamps huge values before the cast, because converting a double of 2^64 or more to uint64 is
  // undefined.
  const std::uint64_t s = r >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
  char buf[64];
  // Worked examples: 65 gives "1m 05s", and 7380 gives "2h 03m", since seconds are dropped once an
  // hour is reached.
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llum %02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lluh %02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s % 3600) / 60));
  }
  return buf;
}

namespace {

double nearest_rank(const std::vector<double>& sorted, double fraction) {
  const double m = static_cast<double>(sorted.size());
  // For 4 sorted values, 0.5 gives rank 2 and 0.95 gives ceil(3.8) = 4. The clamp keeps the rank
  // between 1 and the sample size.
  double pos = std::ceil(fraction * m);
  pos = std::clamp(pos, 1.0, m);
  return sorted[static_cast<std::size_t>(pos) - 1];
}

}  // namespace

FrameTimeStats frame_time_stats(std::span<const double> times_ms) {
  FrameTimeStats out;
  if (times_ms.empty()) return out;
  out.first_ms = times_ms.front();
  // The first time is dropped unless it is the only one; a single time is then the median, the p95
  // and the first time.
  std::vector<double> sample(times_ms.size() >= 2 ? times_ms.begin() + 1 : times_ms.begin(), times_ms.end());
  for (double t : sample)
    if (std::isnan(t)) fatal_stop("frame times are never NaN");
  std::sort(sample.begin(), sample.end());
  out.median_ms = nearest_rank(sample, 0.5);
  out.p95_ms = nearest_rank(sample, 0.95);
  return out;
}

}  // namespace tvx
