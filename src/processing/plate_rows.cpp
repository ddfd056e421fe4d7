#include "processing/plate_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "processing/f32_lanes.h"

namespace tvx::plate_rows {
namespace {

using lanes::f4;

// The byte rule. A bucket index over [T[0], T[254]): buckets are narrower than the
// closest two entries (about 1/64 apart around 0), so a bucket holds at most one entry
// and the byte is the count at the bucket's lower edge, plus one when m reaches that
// entry. The result is checked against its two neighbouring entries; a logit that
// rounding put in the bucket next to its own takes the plain search, so the byte is
// always the exact count.
class ByteBuckets {
 public:
  static constexpr std::size_t kCount = 2048;

  explicit ByteBuckets(const std::array<float, 255>& t)
      : low_(t[0]), scale_(static_cast<float>(kCount) / (t[254] - t[0])) {
    bounds_[0] = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < 255; ++i) bounds_[i + 1] = t[i];
    bounds_[256] = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < kCount; ++k) {
      const float edge = low_ + static_cast<float>(k) / scale_;
      std::size_t b = 0;
      while (b < 255 && t[b] <= edge) ++b;
      base_[k] = static_cast<std::uint8_t>(b);
    }
  }

  // The number of entries <= m, for m in [T[0], T[254]).
  std::uint8_t byte(float m) const {
    const float f = (m - low_) * scale_;
    // f >= 0 here; the comparison also keeps the conversion defined.
    const std::size_t k = f < static_cast<float>(kCount - 1) ? static_cast<std::size_t>(f) : kCount - 1;
    std::size_t b = base_[k];
    b += bounds_[b + 1] <= m ? 1 : 0;
    // bounds_[b] is entry b - 1: exact when entry b - 1 <= m < entry b.
    if (bounds_[b] <= m && m < bounds_[b + 1]) [[likely]]
      return static_cast<std::uint8_t>(b);
    return quantise_logit(m);
  }

 private:
  float low_;
  float scale_;
  std::array<float, 257> bounds_{};  // -inf, the 255 entries, +inf
  std::array<std::uint8_t, kCount> base_{};
};

const ByteBuckets& byte_buckets() {
  static const ByteBuckets buckets(LOGIT_THRESHOLDS.table());
  return buckets;
}

// The byte of united logit m under the rule.
std::uint8_t rule_byte(const ByteRule& rule, const ByteBuckets& buckets, float m) {
  const float v = m * rule.gain;
  if (!(v >= rule.lowest)) return 0;  // below the table, or NaN
  if (v >= rule.highest) return 255;
  return buckets.byte(v);
}

// The kernels below are templates over the lane vector V: four lanes for any x86-64,
// eight where the processor has AVX2. Each lane operation is the same single f32
// rounding as the scalar one, so both give the same bits. Wide vectors never cross a
// function signature (they are passed by reference and never returned), so code
// built without AVX keeps the default calling convention. A row of at least one
// vector ends with a vector that overlaps the one before it, which only writes the
// same values again.
using f8 = float __attribute__((vector_size(32)));

template <class V>
inline constexpr std::size_t kLanes = sizeof(V) / sizeof(float);

// Every lane of v set to x: lane 0, then shuffled to all (GCC builds a vector from
// eight copies of a scalar lane by lane in code inlined into an AVX2 function).
template <class V, std::size_t... I>
[[gnu::always_inline]] inline void fill_lanes(V& v, float x, std::index_sequence<I...>) {
  V first{};
  first[0] = x;
  v = __builtin_shufflevector(first, first, (I * 0)...);
}
template <class V>
[[gnu::always_inline]] inline void fill_lanes(V& v, float x) {
  fill_lanes(v, x, std::make_index_sequence<kLanes<V>>{});
}

template <class V>
[[gnu::always_inline]] inline void load_lanes(V& v, const float* p) {
  std::memcpy(&v, p, sizeof v);
}

// a where `take` is set, else b.
template <class V, class IV>
[[gnu::always_inline]] inline void select_lanes(V& out, const IV& take, const V& a, const V& b) {
  out = __builtin_bit_cast(V, (__builtin_bit_cast(IV, a) & take) | (__builtin_bit_cast(IV, b) & ~take));
}

// True when every lane of a comparison result is set.
template <class IV>
[[gnu::always_inline]] inline bool all_lanes(const IV& k) {
  std::uint64_t words[sizeof(IV) / sizeof(std::uint64_t)];
  std::memcpy(words, &k, sizeof k);
  std::uint64_t all = ~std::uint64_t{0};
  for (std::uint64_t w : words) all &= w;
  return all == ~std::uint64_t{0};
}

// t = t + src[index[c]] * w[c * n .. c * n + lanes), in tap order.
template <class V, std::size_t... C>
[[gnu::always_inline]] inline void add_column_taps(V& t, const float* src, const std::size_t* index, const float* w,
                                                   std::size_t n, std::index_sequence<C...>) {
  V s, a;
  ((fill_lanes(s, src[index[C]]), load_lanes(a, w + C * n), t = t + s * a), ...);
}

// The column sums of one grid row for every plate column:
// t = 0; t = t + src[column index c] * column weight c, for c in tap order.
// Each run is written a vector at a time from its first column; the last vector of a
// run reaches into the next run (or the padding), whose own vectors then write the
// right values over it, since runs go in order and each starts a new vector.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void blend_columns_lanes(const float* src, const float* w, std::size_t n,
                                                       const ColumnRun* runs, std::size_t run_count, float* out) {
  constexpr std::size_t L = kLanes<V>;
  V zero;
  fill_lanes(zero, 0.0f);
  for (const ColumnRun* run = runs; run != runs + run_count; ++run) {
    const std::size_t end = run->first + run->count;
    for (std::size_t x = run->first; x < end; x += L) {
      V t = zero;
      add_column_taps(t, src, run->index.data(), w + x, n, std::make_index_sequence<K>{});
      std::memcpy(out + x, &t, sizeof t);
    }
  }
}

// A block holding a NaN or an infinity draws no bounds: a NaN v takes no part in the
// maximum, and infinities can make a sum NaN. Values beyond this size are kept out
// too, so that no sum of taps can overflow.
constexpr float kBoundedValue = 1e30f;

template <class V>
[[gnu::always_inline]] inline void block_bounds_lanes(const float* t, std::size_t n, float* lo, float* hi) {
  constexpr std::size_t L = kLanes<V>;
  using IV = decltype(V{} > V{});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t b = 0, begin = 0; begin < n; ++b, begin += kBlock) {
    const std::size_t end = std::min(begin + kBlock, n);
    float least = inf, largest = -inf;
    bool bounded = true;
    if (end - begin < L) {
      for (std::size_t x = begin; x < end; ++x) {
        bounded = bounded && std::fabs(t[x]) <= kBoundedValue;
        least = std::min(least, t[x]);
        largest = std::max(largest, t[x]);
      }
    } else {
      V vlo, vhi, limit;
      fill_lanes(vlo, inf);
      fill_lanes(vhi, -inf);
      fill_lanes(limit, kBoundedValue);
      IV inside = limit == limit;  // all set
      for (std::size_t x = begin;; x += L) {
        if (x + L > end) x = end - L;
        V a;
        load_lanes(a, t + x);
        const IV magnitude = __builtin_bit_cast(IV, a) & std::numeric_limits<std::int32_t>::max();
        inside = inside & (__builtin_bit_cast(V, magnitude) <= limit);  // false for NaN
        select_lanes(vlo, a < vlo, a, vlo);
        select_lanes(vhi, a > vhi, a, vhi);
        if (x + L == end) break;
      }
      bounded = all_lanes(inside);
      for (std::size_t q = 0; q < L; ++q) {
        least = std::min(least, vlo[q]);
        largest = std::max(largest, vhi[q]);
      }
    }
    lo[b] = bounded ? least : nan;
    hi[b] = bounded ? largest : nan;
  }
}

// What the bounds say about the bytes of a block.
enum BlockState : std::uint8_t { kResample, kAllZero, kAllFull };

// The state of blocks [b, b + lanes) of a plate row. Instance s's
// v = 0; v = v + t_r * w_r for r in tap order (t_r from rows s * K + r) is bounded by
// the same sum over the block bounds, taking for each tap the larger (for the upper
// bound) or smaller (lower) of l * w_r and h * w_r: rounding is monotone, so every
// rounded product and every rounded partial sum stays within its bound's. When one
// instance's lower bound times the gain reaches T[254] in a block, so does the
// maximum: all 255. When every instance's upper bound times the gain is below T[0],
// so is the maximum: all 0. A NaN bound fails every comparison and settles nothing.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void settle_blocks(const float* const* lo, const float* const* hi, std::size_t instances,
                                                 const V* w, const V& gain, const V& lowest, const V& highest,
                                                 std::size_t b, std::uint8_t* state) {
  using IV = decltype(V{} > V{});
  V zero;
  fill_lanes(zero, 0.0f);
  IV full = zero > zero;       // all clear
  IV all_zero = zero == zero;  // all set
  for (std::size_t s = 0; s < instances; ++s) {
    V upper = zero, lower = zero;
    for (std::size_t r = 0; r < K; ++r) {
      V l, h, term;
      load_lanes(l, lo[s * K + r] + b);
      load_lanes(h, hi[s * K + r] + b);
      const V at_l = l * w[r];
      const V at_h = h * w[r];
      select_lanes(term, at_l > at_h, at_l, at_h);
      upper = upper + term;
      select_lanes(term, at_l < at_h, at_l, at_h);
      lower = lower + term;
    }
    full = full | (lower * gain >= highest);
    all_zero = all_zero & (upper * gain < lowest);
  }
  for (std::size_t q = 0; q < kLanes<V>; ++q) state[q] = full[q] ? kAllFull : all_zero[q] ? kAllZero : kResample;
}

// v = v + rows[r][x .. x + lanes) * w[r], in tap order.
template <class V, std::size_t... R>
[[gnu::always_inline]] inline void add_row_taps(V& v, const float* const* rows, const V* w, std::size_t x,
                                                std::index_sequence<R...>) {
  V a;
  ((load_lanes(a, rows[R] + x), v = v + a * w[R]), ...);
}

// The united logits of plate columns [x, x + lanes): the largest v over the instances,
// starting from -infinity, with v = 0; v = v + rows[s * K + r][x] * w[r] in tap order.
// A NaN v never replaces the maximum.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void unite_lanes(V& best, const float* const* rows, std::size_t instances, const V* w,
                                               const V& start, const V& zero, std::size_t x) {
  best = start;
  for (std::size_t s = 0; s < instances; ++s) {
    V v = zero;
    add_row_taps(v, rows + s * K, w, x, std::make_index_sequence<K>{});
    select_lanes(best, v > best, v, best);
  }
}

// The same for one plate column.
template <std::size_t K>
float unite_one(const float* const* rows, std::size_t instances, const float* weights, std::size_t x) {
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t s = 0; s < instances; ++s) {
    float v = 0.0f;
    for (std::size_t r = 0; r < K; ++r) v = v + rows[s * K + r][x] * weights[r];
    if (v > best) best = v;
  }
  return best;
}

// One plate row of united logits.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void unite_row_lanes(const RowTaps& taps, float* m, std::size_t n) {
  constexpr std::size_t L = kLanes<V>;
  if (n < L) {
    for (std::size_t x = 0; x < n; ++x) m[x] = unite_one<K>(taps.values, taps.instances, taps.weights, x);
    return;
  }
  V w[K];
  for (std::size_t r = 0; r < K; ++r) fill_lanes(w[r], taps.weights[r]);
  V start, zero, best;
  fill_lanes(start, -std::numeric_limits<float>::infinity());
  fill_lanes(zero, 0.0f);
  for (std::size_t x = 0;; x += L) {
    if (x + L > n) x = n - L;
    unite_lanes<K>(best, taps.values, taps.instances, w, start, zero, x);
    std::memcpy(m + x, &best, sizeof best);
    if (x + L == n) break;
  }
}

// One plate row of matte bytes. Blocks the bounds settle are written at once; in the
// others, vectors wholly below or above the table are, and only the rest is counted
// lane by lane.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void matte_row_lanes(const RowTaps& taps, const ByteRule& rule, std::uint8_t* out,
                                                   std::size_t n) {
  constexpr std::size_t L = kLanes<V>;
  const ByteBuckets& buckets = byte_buckets();
  if (n < L) {
    for (std::size_t x = 0; x < n; ++x)
      out[x] = rule_byte(rule, buckets, unite_one<K>(taps.values, taps.instances, taps.weights, x));
    return;
  }
  V w[K];
  for (std::size_t r = 0; r < K; ++r) fill_lanes(w[r], taps.weights[r]);
  V start, zero, gains, low, high, best;
  fill_lanes(start, -std::numeric_limits<float>::infinity());
  fill_lanes(zero, 0.0f);
  fill_lanes(gains, rule.gain);
  fill_lanes(low, rule.lowest);
  fill_lanes(high, rule.highest);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  if (rule.settles) {
    // The bound tables are padded with NaN to whole vectors of blocks.
    for (std::size_t b = 0; b < blocks; b += L)
      settle_blocks<K>(taps.lo, taps.hi, taps.instances, w, gains, low, high, b, taps.scratch + b);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(begin + kBlock, n);
    if (rule.settles && taps.scratch[b] != kResample) {
      std::memset(out + begin, taps.scratch[b] == kAllFull ? 255 : 0, end - begin);
      continue;
    }
    // The last block may be narrower than a vector: its vector then starts in the
    // block before, whose bytes it writes again.
    for (std::size_t x = end < begin + L ? end - L : begin;; x += L) {
      if (x + L > end) x = end - L;
      unite_lanes<K>(best, taps.values, taps.instances, w, start, zero, x);
      const V v = best * gains;
      if (all_lanes(v < low)) {
        std::memset(out + x, 0, L);
      } else if (all_lanes(v >= high)) {
        std::memset(out + x, 255, L);
      } else {
        for (std::size_t q = 0; q < L; ++q) out[x + q] = rule_byte(rule, buckets, best[q]);
      }
      if (x + L == end) break;
    }
  }
}

// Four- and eight-lane entry points of the kernels.
template <std::size_t K>
void blend_columns_x4(const float* src, const float* w, std::size_t n, std::span<const ColumnRun> runs, float* out) {
  blend_columns_lanes<K, f4>(src, w, n, runs.data(), runs.size(), out);
}
template <std::size_t K>
__attribute__((target("avx2"))) void blend_columns_x8(const float* src, const float* w, std::size_t n,
                                                      std::span<const ColumnRun> runs, float* out) {
  blend_columns_lanes<K, f8>(src, w, n, runs.data(), runs.size(), out);
}

void block_bounds_x4(const float* t, std::size_t n, float* lo, float* hi) { block_bounds_lanes<f4>(t, n, lo, hi); }
__attribute__((target("avx2"))) void block_bounds_x8(const float* t, std::size_t n, float* lo, float* hi) {
  block_bounds_lanes<f8>(t, n, lo, hi);
}

template <std::size_t K>
void unite_row_x4(const RowTaps& taps, float* m, std::size_t n) {
  unite_row_lanes<K, f4>(taps, m, n);
}
template <std::size_t K>
__attribute__((target("avx2"))) void unite_row_x8(const RowTaps& taps, float* m, std::size_t n) {
  unite_row_lanes<K, f8>(taps, m, n);
}

template <std::size_t K>
void matte_row_x4(const RowTaps& taps, const ByteRule& rule, std::uint8_t* out, std::size_t n) {
  matte_row_lanes<K, f4>(taps, rule, out, n);
}
template <std::size_t K>
__attribute__((target("avx2"))) void matte_row_x8(const RowTaps& taps, const ByteRule& rule, std::uint8_t* out,
                                                  std::size_t n) {
  matte_row_lanes<K, f8>(taps, rule, out, n);
}

// Calls kernel(integral_constant<4>) for four taps, else kernel(integral_constant<2>).
template <class Kernel>
void with_taps(std::size_t taps, Kernel&& kernel) {
  if (taps == 4) {
    kernel(std::integral_constant<std::size_t, 4>{});
  } else {
    kernel(std::integral_constant<std::size_t, 2>{});
  }
}

}  // namespace

bool wide_lanes(LaneWidth lanes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return lanes == LaneWidth::Widest && avx2;
}

std::vector<ColumnRun> column_runs(const std::size_t* index, std::size_t taps, std::size_t n) {
  std::vector<ColumnRun> runs;
  for (std::size_t x = 0; x < n; ++x) {
    bool same = !runs.empty();
    for (std::size_t c = 0; c < taps && same; ++c) same = runs.back().index[c] == index[c * n + x];
    if (same) {
      ++runs.back().count;
      continue;
    }
    ColumnRun run;
    run.first = x;
    run.count = 1;
    for (std::size_t c = 0; c < taps; ++c) run.index[c] = index[c * n + x];
    runs.push_back(run);
  }
  return runs;
}

void blend_columns(bool wide, std::size_t taps, const float* src, const float* weight, std::size_t n,
                   std::span<const ColumnRun> runs, float* out) {
  with_taps(taps, [&](auto k) {
    if (wide) {
      blend_columns_x8<decltype(k)::value>(src, weight, n, runs, out);
    } else {
      blend_columns_x4<decltype(k)::value>(src, weight, n, runs, out);
    }
  });
}

std::size_t padded_blocks(std::size_t width) {
  const std::size_t blocks = (width + kBlock - 1) / kBlock;
  return (blocks + kLanes<f8> - 1) / kLanes<f8> * kLanes<f8>;
}

void block_bounds(bool wide, const float* t, std::size_t n, float* lo, float* hi) {
  if (wide) {
    block_bounds_x8(t, n, lo, hi);
  } else {
    block_bounds_x4(t, n, lo, hi);
  }
}

ByteRule::ByteRule(float g)
    : gain(g),
      lowest(LOGIT_THRESHOLDS[0]),
      highest(LOGIT_THRESHOLDS[254]),
      settles(g > 0.0f && g < std::numeric_limits<float>::infinity()) {}

void unite_row(bool wide, std::size_t taps, const RowTaps& rows, float* m, std::size_t n) {
  with_taps(taps, [&](auto k) {
    if (wide) {
      unite_row_x8<decltype(k)::value>(rows, m, n);
    } else {
      unite_row_x4<decltype(k)::value>(rows, m, n);
    }
  });
}

void matte_row(bool wide, std::size_t taps, const RowTaps& rows, const ByteRule& rule, std::uint8_t* out,
               std::size_t n) {
  with_taps(taps, [&](auto k) {
    if (wide) {
      matte_row_x8<decltype(k)::value>(rows, rule, out, n);
    } else {
      matte_row_x4<decltype(k)::value>(rows, rule, out, n);
    }
  });
}

}  // namespace tvx::plate_rows
