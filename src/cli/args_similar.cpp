/*
 * Scores how alike two texts are by Jaro similarity over decoded code points, and picks the known
 * name most like a mistyped one for a tip. jaro first pairs equal code points that lie within a
 * window of each other, then counts paired points that appear in a different order. did_you_mean
 * runs jaro against every candidate and keeps the best score above a fixed floor.
 */
#include "cli/args_similar.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace tvx::args {
namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  // The loop ends only because next_code_point moves pos past each code point it reads.
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next_code_point(s, pos));
  return out;
}

}  // namespace

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Matching window: half the longer length, less one. Lengths 4 and 6 give 6/2 = 3, so the window
  // is 2 and a[0] may match only b[0..2].
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size(), false);
  std::vector<bool> b_hit(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  std::size_t j = 0;
  // Walks the matched code points of a and b in order. Both sides hold the same number of matches,
  // so j never runs past the end of b.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // Whole transpositions: an odd count of out-of-order matches rounds down.
  const double t = static_cast<double>(half_transpositions / 2);  // NOLINT(bugprone-integer-division)
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::optional<std::string> did_you_mean(std::string_view given, std::span<const std::string> candidates) {
  // Below this likeness the nearest name is more often another option than a typo of it.
  constexpr double kLeastLikeness = 0.7;
  std::optional<std::string> best;
  double best_score = kLeastLikeness;
  for (const auto& c : candidates) {
    const double score = jaro(given, c);
    // Starting best_score at the floor and comparing with >= lets a later candidate replace an
    // earlier one on an equal score.
    if (score > kLeastLikeness && score >= best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

}  // namespace tvx::args
