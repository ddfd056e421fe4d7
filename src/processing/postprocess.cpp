#include "processing/postprocess.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "processing/f32_lanes.h"
#include "processing/resample.h"

namespace tvx {
namespace {

using namespace lanes;
using i4 = std::int32_t __attribute__((vector_size(16)));

// 1 / (exp(-x) + 1), in this order.
float sigmoid(float x) {
  const float e = std::exp(-x);
  const float d = e + 1.0f;
  return 1.0f / d;
}

EngineError shape(std::string text) { return EngineError{EngineError::Shape{std::move(text)}}; }

std::string dims(std::size_t a, std::size_t b) { return std::to_string(a) + "x" + std::to_string(b); }

// out = a * b; false when the product does not fit in 64 bits.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// One axis of taps laid out flat: tap k of output i at [k * out + i].
struct FlatTaps {
  std::size_t k = 0;
  std::size_t out = 0;
  std::vector<std::size_t> index;
  std::vector<float> weight;

  FlatTaps(const Taps& taps, std::size_t n) : k(taps.tap_count()), out(n) {
    index.reserve(k * n);
    weight.reserve(k * n);
    for (std::size_t t = 0; t < k; ++t) {
      index.insert(index.end(), taps.indices[t].begin(), taps.indices[t].end());
      weight.insert(weight.end(), taps.weights[t].begin(), taps.weights[t].end());
    }
  }
};

Taps make_taps(EdgeFilter edge, std::size_t in, std::size_t out) {
  return edge == EdgeFilter::Bicubic ? Taps::bicubic(in, out) : Taps::bilinear(in, out);
}

// Plate columns [first, first + count) all read the same K grid columns. Enlarging
// gives runs of about width / grid width columns, which are blended with the K source
// values held in lanes and the weights read in order, instead of gathering per column.
struct ColumnRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::array<std::size_t, 4> index{};
};

std::vector<ColumnRun> column_runs(const FlatTaps& cols) {
  std::vector<ColumnRun> runs;
  const std::size_t n = cols.out;
  for (std::size_t x = 0; x < n; ++x) {
    bool same = !runs.empty();
    for (std::size_t c = 0; c < cols.k && same; ++c) same = runs.back().index[c] == cols.index[c * n + x];
    if (same) {
      ++runs.back().count;
      continue;
    }
    ColumnRun run;
    run.first = x;
    run.count = 1;
    for (std::size_t c = 0; c < cols.k; ++c) run.index[c] = cols.index[c * n + x];
    runs.push_back(run);
  }
  return runs;
}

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

// What turns united logits into bytes, read once per call.
struct ByteRule {
  float gain = 0;
  float lowest = 0;   // T[0]: below it the byte is 0
  float highest = 0;  // T[254]: at or above it the byte is 255
  const ByteBuckets* buckets = nullptr;
  // Whether whole blocks may be settled from bounds (a finite positive gain).
  bool settles = false;

  explicit ByteRule(float g)
      : gain(g),
        lowest(LOGIT_THRESHOLDS[0]),
        highest(LOGIT_THRESHOLDS[254]),
        buckets(&byte_buckets()),
        settles(g > 0.0f && g < std::numeric_limits<float>::infinity()) {}

  // The byte of united logit m: how many table entries are <= m * gain.
  std::uint8_t byte(float m) const {
    const float v = m * gain;
    if (!(v >= lowest)) return 0;  // below the table, or NaN
    if (v >= highest) return 255;
    return buckets->byte(v);
  }
};

// The kernels below are templates over the lane vector V: four lanes for any x86-64,
// eight where the processor has AVX2. Each lane operation is the same single f32
// rounding as the scalar one, so both give the same bits. Wide vectors never cross a
// function signature (they are passed by reference and never returned), so code
// built without AVX keeps the default calling convention. A row of at least one
// vector ends with a vector that overlaps the one before it, which only writes the
// same values again.
using f8 = float __attribute__((vector_size(32)));

bool wide_lanes(LaneWidth lanes) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return lanes == LaneWidth::Widest && avx2;
}

template <class V>
inline constexpr std::size_t kLanes = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline void fill_lanes(V& v, float x) {
  static_assert(kLanes<V> == 4 || kLanes<V> == 8);
  if constexpr (kLanes<V> == 4) {
    v = V{x, x, x, x};
  } else {
    v = V{x, x, x, x, x, x, x, x};
  }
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

// t = t + s[c] * w[c * n .. c * n + lanes), in tap order.
template <class V, std::size_t... C>
[[gnu::always_inline]] inline void add_column_taps(V& t, const V* s, const float* w, std::size_t n,
                                                   std::index_sequence<C...>) {
  V a;
  ((load_lanes(a, w + C * n), t = t + s[C] * a), ...);
}

// The column sums of one grid row for every plate column:
// t = 0; t = t + src[column index c] * column weight c, for c in tap order.
// Runs shorter than a vector go one column at a time.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void blend_columns_lanes(const float* src, const float* w,
                                                       std::size_t n, const ColumnRun* runs,
                                                       std::size_t run_count, float* out) {
  constexpr std::size_t L = kLanes<V>;
  V zero;
  fill_lanes(zero, 0.0f);
  for (const ColumnRun* run = runs; run != runs + run_count; ++run) {
    const std::size_t end = run->first + run->count;
    if (run->count < L) {
      for (std::size_t x = run->first; x < end; ++x) {
        float t = 0.0f;
        for (std::size_t c = 0; c < K; ++c) t = t + src[run->index[c]] * w[c * n + x];
        out[x] = t;
      }
      continue;
    }
    V s[K];
    for (std::size_t c = 0; c < K; ++c) fill_lanes(s[c], src[run->index[c]]);
    for (std::size_t x = run->first;; x += L) {
      if (x + L > end) x = end - L;
      V t = zero;
      add_column_taps(t, s, w + x, n, std::make_index_sequence<K>{});
      std::memcpy(out + x, &t, sizeof t);
      if (x + L == end) break;
    }
  }
}

// Plate columns per block: the unit whose bytes may be settled without resampling.
constexpr std::size_t kBlock = 64;

// Blended values beyond this size could overflow a sum of taps (and infinities could
// make it NaN); a block holding one, an infinity or a NaN draws no bounds.
constexpr float kBoundedValue = 1e30f;

// For every block of a blended grid row, its least and largest value; both NaN when
// a value of the block is not finite within kBoundedValue, so no bound comes of it.
template <class V>
[[gnu::always_inline]] inline void block_bounds_lanes(const float* t, std::size_t n, float* lo,
                                                      float* hi) {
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
[[gnu::always_inline]] inline void settle_blocks(const float* const* lo, const float* const* hi,
                                                 std::size_t instances, const V* w, const V& gain,
                                                 const V& lowest, const V& highest, std::size_t b,
                                                 std::uint8_t* state) {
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
  for (std::size_t q = 0; q < kLanes<V>; ++q)
    state[q] = full[q] ? kAllFull : all_zero[q] ? kAllZero : kResample;
}

// v = v + rows[r][x .. x + lanes) * w[r], in tap order.
template <class V, std::size_t... R>
[[gnu::always_inline]] inline void add_row_taps(V& v, const float* const* rows, const V* w,
                                                std::size_t x, std::index_sequence<R...>) {
  V a;
  ((load_lanes(a, rows[R] + x), v = v + a * w[R]), ...);
}

// The united logits of plate columns [x, x + lanes): the largest v over the instances,
// starting from -infinity, with v = 0; v = v + rows[s * K + r][x] * w[r] in tap order.
// A NaN v never replaces the maximum.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void unite_lanes(V& best, const float* const* rows,
                                               std::size_t instances, const V* w, const V& start,
                                               const V& zero, std::size_t x) {
  best = start;
  for (std::size_t s = 0; s < instances; ++s) {
    V v = zero;
    add_row_taps(v, rows + s * K, w, x, std::make_index_sequence<K>{});
    select_lanes(best, v > best, v, best);
  }
}

// The same for one plate column.
template <std::size_t K>
float unite_one(const float* const* rows, std::size_t instances, const float* weights,
                std::size_t x) {
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t s = 0; s < instances; ++s) {
    float v = 0.0f;
    for (std::size_t r = 0; r < K; ++r) v = v + rows[s * K + r][x] * weights[r];
    if (v > best) best = v;
  }
  return best;
}

// The blended grid rows one plate row reads (instance s, row tap r at s * K + r), with
// their block bounds when the byte rule uses them, and the plate row's K weights.
struct RowTaps {
  const float* const* values = nullptr;
  const float* const* lo = nullptr;
  const float* const* hi = nullptr;
  const float* weights = nullptr;
  std::size_t instances = 0;
  std::uint8_t* states = nullptr;  // room for the row's BlockState per padded block
};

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
[[gnu::always_inline]] inline void matte_row_lanes(const RowTaps& taps, const ByteRule& rule,
                                                   std::uint8_t* out, std::size_t n) {
  constexpr std::size_t L = kLanes<V>;
  if (n < L) {
    for (std::size_t x = 0; x < n; ++x)
      out[x] = rule.byte(unite_one<K>(taps.values, taps.instances, taps.weights, x));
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
      settle_blocks<K>(taps.lo, taps.hi, taps.instances, w, gains, low, high, b, taps.states + b);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(begin + kBlock, n);
    if (rule.settles && taps.states[b] != kResample) {
      std::memset(out + begin, taps.states[b] == kAllFull ? 255 : 0, end - begin);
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
        for (std::size_t q = 0; q < L; ++q) out[x + q] = rule.byte(best[q]);
      }
      if (x + L == end) break;
    }
  }
}

// Four- and eight-lane entry points of the kernels, and the choice between them.
template <std::size_t K>
void blend_columns_x4(const float* src, const float* w, std::size_t n, const ColumnRun* runs,
                      std::size_t run_count, float* out) {
  blend_columns_lanes<K, f4>(src, w, n, runs, run_count, out);
}
template <std::size_t K>
__attribute__((target("avx2"))) void blend_columns_x8(const float* src, const float* w,
                                                      std::size_t n, const ColumnRun* runs,
                                                      std::size_t run_count, float* out) {
  blend_columns_lanes<K, f8>(src, w, n, runs, run_count, out);
}
template <std::size_t K>
void blend_columns(bool wide, const float* src, const FlatTaps& cols,
                   std::span<const ColumnRun> runs, float* out) {
  if (wide) {
    blend_columns_x8<K>(src, cols.weight.data(), cols.out, runs.data(), runs.size(), out);
  } else {
    blend_columns_x4<K>(src, cols.weight.data(), cols.out, runs.data(), runs.size(), out);
  }
}

void block_bounds_x4(const float* t, std::size_t n, float* lo, float* hi) {
  block_bounds_lanes<f4>(t, n, lo, hi);
}
__attribute__((target("avx2"))) void block_bounds_x8(const float* t, std::size_t n, float* lo,
                                                     float* hi) {
  block_bounds_lanes<f8>(t, n, lo, hi);
}
void block_bounds(bool wide, const float* t, std::size_t n, float* lo, float* hi) {
  if (wide) {
    block_bounds_x8(t, n, lo, hi);
  } else {
    block_bounds_x4(t, n, lo, hi);
  }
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
void unite_row(bool wide, const RowTaps& taps, float* m, std::size_t n) {
  if (wide) {
    unite_row_x8<K>(taps, m, n);
  } else {
    unite_row_x4<K>(taps, m, n);
  }
}

template <std::size_t K>
void matte_row_x4(const RowTaps& taps, const ByteRule& rule, std::uint8_t* out, std::size_t n) {
  matte_row_lanes<K, f4>(taps, rule, out, n);
}
template <std::size_t K>
__attribute__((target("avx2"))) void matte_row_x8(const RowTaps& taps, const ByteRule& rule,
                                                  std::uint8_t* out, std::size_t n) {
  matte_row_lanes<K, f8>(taps, rule, out, n);
}
template <std::size_t K>
void matte_row(bool wide, const RowTaps& taps, const ByteRule& rule, std::uint8_t* out,
               std::size_t n) {
  if (wide) {
    matte_row_x8<K>(taps, rule, out, n);
  } else {
    matte_row_x4<K>(taps, rule, out, n);
  }
}

// What every band of the plate reads, checked and built once per call.
struct Resampling {
  std::span<const float> mask_logits;
  std::size_t grid_w = 0;
  std::size_t plane_len = 0;  // grid_h * grid_w
  std::span<const SelectedInstance> selected;
  FlatTaps rows;
  FlatTaps cols;
  std::vector<ColumnRun> runs;  // of cols
  bool wide = false;            // eight lanes
  bool bounds = false;          // blended rows keep block bounds

  const float* plane(std::size_t s) const {
    return mask_logits.data() + selected[s].plane * plane_len;
  }
  // Blocks per row, padded to whole vectors of the widest kernel.
  std::size_t padded_blocks() const {
    const std::size_t blocks = (cols.out + kBlock - 1) / kBlock;
    return (blocks + kLanes<f8> - 1) / kLanes<f8> * kLanes<f8>;
  }
};

// The column-blended grid rows of every selected instance that the current plate row
// reads, with their block bounds when those are wanted. Plate rows read
// non-decreasing, contiguous runs of grid rows, so K slots per instance hold them and
// every grid row is blended once per instance and band.
template <std::size_t K>
class BlendedRows {
 public:
  explicit BlendedRows(const Resampling& rs)
      : rs_(rs),
        width_(rs.cols.out),
        blocks_(rs.bounds ? rs.padded_blocks() : 0),
        data_(rs.selected.size() * K * width_),
        lo_(rs.selected.size() * K * blocks_, std::numeric_limits<float>::quiet_NaN()),
        hi_(rs.selected.size() * K * blocks_, std::numeric_limits<float>::quiet_NaN()),
        tags_(rs.selected.size() * K, kNone) {}

  // The slot holding grid row g of instance s; never evicts a row in `needed` (this
  // plate row's rows).
  std::size_t slot(std::size_t s, std::size_t g, const std::size_t* needed) {
    const std::size_t first = s * K;
    std::size_t victim = K;
    for (std::size_t k = 0; k < K; ++k) {
      if (tags_[first + k] == g) return first + k;
      if (victim == K && !contains(needed, tags_[first + k])) victim = k;
    }
    // At most K distinct rows are needed and g is not cached, so a victim exists.
    const std::size_t at = first + victim;
    blend_columns<K>(rs_.wide, rs_.plane(s) + g * rs_.grid_w, rs_.cols, rs_.runs, values(at));
    if (blocks_ > 0) block_bounds(rs_.wide, values(at), width_, lo(at), hi(at));
    tags_[at] = g;
    return at;
  }

  float* values(std::size_t at) { return data_.data() + at * width_; }
  float* lo(std::size_t at) { return lo_.data() + at * blocks_; }
  float* hi(std::size_t at) { return hi_.data() + at * blocks_; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static bool contains(const std::size_t* needed, std::size_t tag) {
    for (std::size_t k = 0; k < K; ++k)
      if (needed[k] == tag) return true;
    return false;
  }

  const Resampling& rs_;
  std::size_t width_;
  std::size_t blocks_;
  std::vector<float> data_;
  std::vector<float> lo_;
  std::vector<float> hi_;
  std::vector<std::size_t> tags_;
};

// Calls emit(y, taps, K) for every plate row y in [first, last), taps being the
// blended rows and weights that row reads. Only the grid rows these plate rows read
// are blended.
template <std::size_t K, class Emit>
void unite_rows(const Resampling& rs, std::size_t first, std::size_t last, Emit& emit) {
  const std::size_t height = rs.rows.out;
  const std::size_t instances = rs.selected.size();
  BlendedRows<K> blended(rs);
  std::vector<const float*> values(instances * K), lo(instances * K), hi(instances * K);
  std::vector<std::uint8_t> states(rs.bounds ? rs.padded_blocks() : 0);
  for (std::size_t y = first; y < last; ++y) {
    std::size_t needed[K];
    float weights[K];
    for (std::size_t r = 0; r < K; ++r) {
      needed[r] = rs.rows.index[r * height + y];
      weights[r] = rs.rows.weight[r * height + y];
    }
    for (std::size_t s = 0; s < instances; ++s) {
      for (std::size_t r = 0; r < K; ++r) {
        const std::size_t at = blended.slot(s, needed[r], needed);
        values[s * K + r] = blended.values(at);
        lo[s * K + r] = blended.lo(at);
        hi[s * K + r] = blended.hi(at);
      }
    }
    const RowTaps taps{values.data(), lo.data(), hi.data(), weights, instances, states.data()};
    emit(y, taps, std::integral_constant<std::size_t, K>{});
  }
}

// Bands per thread: enough to even out threads that start late, few enough that the
// grid rows blended again at band edges stay a small share.
constexpr std::size_t kBandsPerThread = 2;

// Runs unite_rows over the whole plate, in bands on the pool's threads when there is
// one. Every row is computed the same way in any band, so the bytes do not depend on
// the split.
template <std::size_t K, class Emit>
void unite_bands(const Resampling& rs, WorkerPool* pool, Emit& emit) {
  const std::size_t height = rs.rows.out;
  const std::size_t threads = pool ? pool->threads() : 1;
  const std::size_t bands = std::min(height, threads > 1 ? threads * kBandsPerThread : 1);
  if (bands <= 1) {
    unite_rows<K>(rs, 0, height, emit);
    return;
  }
  pool->run(bands, [&](std::size_t band) {
    unite_rows<K>(rs, band * height / bands, (band + 1) * height / bands, emit);
  });
}

// Checks what the resampling reads and runs it with the taps of the edge filter.
template <class Emit>
std::optional<EngineError> unite(std::span<const float> mask_logits, std::size_t grid_h,
                                 std::size_t grid_w, std::span<const SelectedInstance> selected,
                                 std::uint32_t width, std::uint32_t height, EdgeFilter edge,
                                 const ResampleRun& run, bool bounds, Emit&& emit) {
  std::size_t plane_len = 0;
  if (grid_h == 0 || grid_w == 0 || !checked_mul(grid_h, grid_w, plane_len)) {
    return shape("a " + dims(grid_w, grid_h) + " mask grid cannot be resampled");
  }
  for (const SelectedInstance& inst : selected) {
    std::size_t end = 0;
    if (inst.plane + 1 == 0 || !checked_mul(inst.plane + 1, plane_len, end) ||
        end > mask_logits.size()) {
      return shape("mask plane " + std::to_string(inst.plane) + " of " + dims(grid_w, grid_h) +
                   " lies outside " + std::to_string(mask_logits.size()) + " mask logits");
    }
  }
  if (width == 0 || height == 0) return std::nullopt;
  FlatTaps rows(make_taps(edge, grid_h, height), height);
  FlatTaps cols(make_taps(edge, grid_w, width), width);
  std::vector<ColumnRun> runs = column_runs(cols);
  const Resampling rs{mask_logits,     grid_w,          plane_len,       selected,
                      std::move(rows), std::move(cols), std::move(runs), wide_lanes(run.lanes),
                      bounds};
  if (rs.rows.k == 4) {
    unite_bands<4>(rs, run.pool, emit);
  } else {
    unite_bands<2>(rs, run.pool, emit);
  }
  return std::nullopt;
}

std::uint8_t clamped_byte(float v) {
  // v is already within [0, 255] or NaN; truncation toward zero, NaN to 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint8_t logit_byte(float x) {
  const float e = std::exp(-x);
  const float d = e + 1.0f;
  const float s = 1.0f / d;
  float v = s * 255.0f;
  v = v + 0.5f;
  v = 0.0f > v ? 0.0f : v;
  v = 255.0f < v ? 255.0f : v;
  return clamped_byte(v);
}

std::array<float, 255> build_logit_thresholds() {
  std::array<float, 255> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    float lo = -40.0f;
    float hi = 40.0f;
    for (;;) {
      const float mid = (lo + hi) * 0.5f;
      if (mid <= lo || mid >= hi) break;
      if (logit_byte(mid) > i) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    table[i] = hi;
  }
  return table;
}

const std::array<float, 255>& LogitThresholdTable::table() const {
  static const std::array<float, 255> built = build_logit_thresholds();
  return built;
}

std::uint8_t quantise_logit(float m) {
  const std::array<float, 255>& t = LOGIT_THRESHOLDS.table();
  std::size_t b = t[127] <= m ? 127 : 0;
  for (std::size_t step = 64; step >= 1; step /= 2) b += t[b + step] <= m ? step : 0;
  return static_cast<std::uint8_t>(b + (t[b] <= m ? 1 : 0));
}

std::vector<std::pair<std::size_t, float>> select_instances(std::span<const float> instance_logits, float presence,
                                                            float threshold) {
  std::vector<std::pair<std::size_t, float>> kept;
  const float p = sigmoid(presence);
  for (std::size_t i = 0; i < instance_logits.size(); ++i) {
    float s = sigmoid(instance_logits[i]);
    s = s * p;
    if (s >= threshold) kept.emplace_back(i, s);
  }
  return kept;
}

std::vector<SelectedInstance> kept_instances(const FrameOutput& output, float threshold) {
  std::vector<SelectedInstance> kept;
  const std::size_t concepts = output.presence_logits.size();
  const std::size_t n = output.instance_logits.size() / (concepts > 1 ? concepts : 1);
  const std::span<const float> logits(output.instance_logits);
  for (std::size_t c = 0; c < concepts; ++c) {
    for (const auto& [i, score] : select_instances(logits.subspan(c * n, n), output.presence_logits[c], threshold)) {
      kept.push_back(SelectedInstance{c * n + i, score});
    }
  }
  return kept;
}

namespace {

EngineResult<std::vector<float>> union_on(const ResampleRun& run, std::span<const float> mask_logits,
                                          std::size_t grid_h, std::size_t grid_w,
                                          std::span<const SelectedInstance> selected, std::uint32_t width,
                                          std::uint32_t height, EdgeFilter edge) {
  const std::size_t pixels = std::size_t{width} * height;
  std::vector<float> plate(pixels, -std::numeric_limits<float>::infinity());
  if (selected.empty()) return plate;
  const bool wide = wide_lanes(run.lanes);
  const auto error = unite(mask_logits, grid_h, grid_w, selected, width, height, edge, run, false,
                           [&](std::size_t y, const RowTaps& taps, auto k) {
                             unite_row<decltype(k)::value>(wide, taps, plate.data() + y * width, width);
                           });
  if (error) return fail(*error);
  return plate;
}

// The matte bytes into `bytes`, resized to width * height; a buffer of that size is
// reused as it is, since every byte is written.
std::optional<EngineError> matte_into(const ResampleRun& run, std::span<const float> mask_logits, std::size_t grid_h,
                                      std::size_t grid_w, std::span<const SelectedInstance> selected,
                                      std::uint32_t width, std::uint32_t height, float gain, EdgeFilter edge,
                                      std::vector<std::uint8_t>& bytes) {
  const std::size_t pixels = std::size_t{width} * height;
  if (selected.empty()) {
    bytes.assign(pixels, 0);
    return std::nullopt;
  }
  bytes.resize(pixels);
  const bool wide = wide_lanes(run.lanes);
  const ByteRule rule(gain);
  return unite(mask_logits, grid_h, grid_w, selected, width, height, edge, run, rule.settles,
               [&](std::size_t y, const RowTaps& taps, auto k) {
                 matte_row<decltype(k)::value>(wide, taps, rule, bytes.data() + y * width, width);
               });
}

EngineResult<std::vector<std::uint8_t>> matte_on(const ResampleRun& run, std::span<const float> mask_logits,
                                                 std::size_t grid_h, std::size_t grid_w,
                                                 std::span<const SelectedInstance> selected, std::uint32_t width,
                                                 std::uint32_t height, float gain, EdgeFilter edge) {
  std::vector<std::uint8_t> bytes;
  const auto error = matte_into(run, mask_logits, grid_h, grid_w, selected, width, height, gain, edge, bytes);
  if (error) return fail(*error);
  return bytes;
}

std::optional<EngineError> postprocess_on(const ResampleRun& run, const FrameOutput& output, float threshold,
                                          float gain, EdgeFilter edge, std::uint32_t width, std::uint32_t height,
                                          Matte& matte) {
  if (output.device_matte) {
    const Matte& dm = *output.device_matte;
    if (dm.pixels.size() != std::uint64_t{dm.width} * dm.height) {
      return shape("a " + dims(dm.width, dm.height) + " device matte holds " + std::to_string(dm.pixels.size()) +
                   " bytes");
    }
    matte.pixels.assign(dm.pixels.begin(), dm.pixels.end());
    matte.width = dm.width;
    matte.height = dm.height;
    return std::nullopt;
  }
  std::size_t plane_len = 0;
  std::size_t needed = 0;
  if (!checked_mul(output.grid_h, output.grid_w, plane_len) ||
      !checked_mul(output.instance_logits.size(), plane_len, needed) || output.mask_logits.size() < needed) {
    return shape(std::to_string(output.mask_logits.size()) + " mask logits cannot hold " +
                 std::to_string(output.instance_logits.size()) + " planes of " + dims(output.grid_w, output.grid_h));
  }
  const std::vector<SelectedInstance> kept = kept_instances(output, threshold);
  if (auto error = matte_into(run, output.mask_logits, output.grid_h, output.grid_w, kept, width, height, gain, edge,
                              matte.pixels)) {
    return error;
  }
  matte.width = width;
  matte.height = height;
  return std::nullopt;
}

}  // namespace

EngineResult<std::vector<float>> resampled_union(std::span<const float> mask_logits, std::size_t grid_h,
                                                 std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                 std::uint32_t width, std::uint32_t height, EdgeFilter edge,
                                                 const ResampleRun& run) {
  return union_on(run, mask_logits, grid_h, grid_w, selected, width, height, edge);
}

EngineResult<std::vector<std::uint8_t>> masks_to_matte(std::span<const float> mask_logits, std::size_t grid_h,
                                                       std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                       std::uint32_t width, std::uint32_t height, float gain,
                                                       EdgeFilter edge, const ResampleRun& run) {
  return matte_on(run, mask_logits, grid_h, grid_w, selected, width, height, gain, edge);
}

EngineResult<Matte> postprocess_to_matte(const FrameOutput& output, float threshold, float gain, EdgeFilter edge,
                                         std::uint32_t width, std::uint32_t height) {
  Matte matte;
  if (auto error = postprocess_on({}, output, threshold, gain, edge, width, height, matte)) return fail(*error);
  return matte;
}

EngineResult<void> postprocess_into(const FrameOutput& output, float threshold, float gain, EdgeFilter edge,
                                    std::uint32_t width, std::uint32_t height, WorkerPool& pool, Matte& matte) {
  const ResampleRun run{&pool};
  if (auto error = postprocess_on(run, output, threshold, gain, edge, width, height, matte)) return fail(*error);
  return {};
}

}  // namespace tvx
