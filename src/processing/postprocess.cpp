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

// The kernels below are templates over the lane vector V: four lanes for any x86-64,
// eight where the processor has AVX2. Each lane operation is the same single f32
// rounding as the scalar one, so both give the same bits. Wide vectors never cross a
// function signature (they are passed by reference and never returned), so code
// built without AVX keeps the default calling convention.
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

// t = t + s[c] * w[c * n .. c * n + lanes), in tap order.
template <class V, std::size_t... C>
[[gnu::always_inline]] inline void add_column_taps(V& t, const V* s, const float* w, std::size_t n,
                                                   std::index_sequence<C...>) {
  V a;
  ((load_lanes(a, w + C * n), t = t + s[C] * a), ...);
}

// The column sums of one grid row for every plate column:
// t = 0; t = t + src[column index c] * column weight c, for c in tap order.
// Runs shorter than a vector go one column at a time; a longer run ends with a vector
// that overlaps the one before it, which only writes the same values again.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void blend_columns_lanes(const float* src, const float* w, std::size_t n,
                                                       const ColumnRun* runs, std::size_t run_count, float* out) {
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

// v = v + rows[r][x .. x + lanes) * w[r], in tap order.
template <class V, std::size_t... R>
[[gnu::always_inline]] inline void add_row_taps(V& v, const float* const* rows, const V* w, std::size_t x,
                                                std::index_sequence<R...>) {
  V a;
  ((load_lanes(a, rows[R] + x), v = v + a * w[R]), ...);
}

// One plate row: m[x] = the largest v over the instances, starting from -infinity, with
// v = 0; v = v + rows[s * K + r][x] * weights[r] in tap order (instance s's blended grid
// row for row tap r). A NaN v never replaces m. A row of at least one vector ends with
// an overlapping vector, which only writes the same values again.
template <std::size_t K, class V>
[[gnu::always_inline]] inline void blend_rows_max_lanes(const float* const* rows, std::size_t instances,
                                                        const float* weights, float* m, std::size_t n) {
  constexpr std::size_t L = kLanes<V>;
  using IV = decltype(V{} > V{});
  const float lowest = -std::numeric_limits<float>::infinity();
  if (n < L) {
    for (std::size_t x = 0; x < n; ++x) {
      float best = lowest;
      for (std::size_t s = 0; s < instances; ++s) {
        float v = 0.0f;
        for (std::size_t r = 0; r < K; ++r) v = v + rows[s * K + r][x] * weights[r];
        if (v > best) best = v;
      }
      m[x] = best;
    }
    return;
  }
  V w[K];
  for (std::size_t r = 0; r < K; ++r) fill_lanes(w[r], weights[r]);
  V start;
  fill_lanes(start, lowest);
  V zero;
  fill_lanes(zero, 0.0f);
  for (std::size_t x = 0;; x += L) {
    if (x + L > n) x = n - L;
    V best = start;
    for (std::size_t s = 0; s < instances; ++s) {
      V v = zero;
      add_row_taps(v, rows + s * K, w, x, std::make_index_sequence<K>{});
      const IV take = v > best;
      best = __builtin_bit_cast(V, (__builtin_bit_cast(IV, v) & take) | (__builtin_bit_cast(IV, best) & ~take));
    }
    std::memcpy(m + x, &best, sizeof best);
    if (x + L == n) break;
  }
}

template <std::size_t K>
void blend_columns_x4(const float* src, const float* w, std::size_t n, const ColumnRun* runs, std::size_t run_count,
                      float* out) {
  blend_columns_lanes<K, f4>(src, w, n, runs, run_count, out);
}

template <std::size_t K>
__attribute__((target("avx2"))) void blend_columns_x8(const float* src, const float* w, std::size_t n,
                                                      const ColumnRun* runs, std::size_t run_count, float* out) {
  blend_columns_lanes<K, f8>(src, w, n, runs, run_count, out);
}

template <std::size_t K>
void blend_columns(bool wide, const float* src, const FlatTaps& cols, std::span<const ColumnRun> runs, float* out) {
  if (wide) {
    blend_columns_x8<K>(src, cols.weight.data(), cols.out, runs.data(), runs.size(), out);
  } else {
    blend_columns_x4<K>(src, cols.weight.data(), cols.out, runs.data(), runs.size(), out);
  }
}

template <std::size_t K>
void blend_rows_max_x4(const float* const* rows, std::size_t instances, const float* weights, float* m, std::size_t n) {
  blend_rows_max_lanes<K, f4>(rows, instances, weights, m, n);
}

template <std::size_t K>
__attribute__((target("avx2"))) void blend_rows_max_x8(const float* const* rows, std::size_t instances,
                                                       const float* weights, float* m, std::size_t n) {
  blend_rows_max_lanes<K, f8>(rows, instances, weights, m, n);
}

template <std::size_t K>
void blend_rows_max(bool wide, const float* const* rows, std::size_t instances, const float* weights, float* m,
                    std::size_t n) {
  if (wide) {
    blend_rows_max_x8<K>(rows, instances, weights, m, n);
  } else {
    blend_rows_max_x4<K>(rows, instances, weights, m, n);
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

  const float* plane(std::size_t s) const { return mask_logits.data() + selected[s].plane * plane_len; }
};

// The column-blended grid rows of every selected instance that the current plate row
// reads. Plate rows read non-decreasing, contiguous runs of grid rows, so K slots per
// instance hold them and every grid row is blended once per instance and band.
template <std::size_t K>
class BlendedRows {
 public:
  explicit BlendedRows(const Resampling& rs)
      : rs_(rs), width_(rs.cols.out), data_(rs.selected.size() * K * width_), tags_(rs.selected.size() * K, kNone) {}

  // Grid row g of instance s; never evicts a row in `needed` (this plate row's rows).
  const float* row(std::size_t s, std::size_t g, const std::size_t* needed) {
    std::size_t* tags = tags_.data() + s * K;
    std::size_t victim = K;
    for (std::size_t k = 0; k < K; ++k) {
      if (tags[k] == g) return slot(s, k);
      if (victim == K && !contains(needed, tags[k])) victim = k;
    }
    // At most K distinct rows are needed and g is not cached, so a victim exists.
    blend_columns<K>(rs_.wide, rs_.plane(s) + g * rs_.grid_w, rs_.cols, rs_.runs, slot(s, victim));
    tags[victim] = g;
    return slot(s, victim);
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static bool contains(const std::size_t* needed, std::size_t tag) {
    for (std::size_t k = 0; k < K; ++k)
      if (needed[k] == tag) return true;
    return false;
  }
  float* slot(std::size_t s, std::size_t k) { return data_.data() + (s * K + k) * width_; }

  const Resampling& rs_;
  std::size_t width_;
  std::vector<float> data_;
  std::vector<std::size_t> tags_;
};

// Calls sink(y, m) for every plate row y in [first, last), m being that row's united
// logits. Only the grid rows these plate rows read are blended.
template <std::size_t K, class Sink>
void unite_rows(const Resampling& rs, std::size_t first, std::size_t last, Sink& sink) {
  const std::size_t height = rs.rows.out;
  const std::size_t instances = rs.selected.size();
  BlendedRows<K> blended(rs);
  std::vector<float> m(rs.cols.out);
  std::vector<const float*> ptrs(instances * K);
  for (std::size_t y = first; y < last; ++y) {
    std::size_t needed[K];
    float weights[K];
    for (std::size_t r = 0; r < K; ++r) {
      needed[r] = rs.rows.index[r * height + y];
      weights[r] = rs.rows.weight[r * height + y];
    }
    for (std::size_t s = 0; s < instances; ++s) {
      for (std::size_t r = 0; r < K; ++r) ptrs[s * K + r] = blended.row(s, needed[r], needed);
    }
    blend_rows_max<K>(rs.wide, ptrs.data(), instances, weights, m.data(), m.size());
    sink(y, m.data());
  }
}

// Bands per thread: enough to even out threads that start late, few enough that the
// grid rows blended again at band edges stay a small share.
constexpr std::size_t kBandsPerThread = 2;

// Runs unite_rows over the whole plate, in bands on the pool's threads when there is
// one. Every row is computed the same way in any band, so the bytes do not depend on
// the split.
template <std::size_t K, class Sink>
void unite_bands(const Resampling& rs, WorkerPool* pool, Sink& sink) {
  const std::size_t height = rs.rows.out;
  const std::size_t threads = pool ? pool->threads() : 1;
  const std::size_t bands = std::min(height, threads > 1 ? threads * kBandsPerThread : 1);
  if (bands <= 1) {
    unite_rows<K>(rs, 0, height, sink);
    return;
  }
  pool->run(bands,
            [&](std::size_t band) { unite_rows<K>(rs, band * height / bands, (band + 1) * height / bands, sink); });
}

// Checks what the resampling reads and runs it with the taps of the edge filter.
template <class Sink>
std::optional<EngineError> unite(std::span<const float> mask_logits, std::size_t grid_h, std::size_t grid_w,
                                 std::span<const SelectedInstance> selected, std::uint32_t width, std::uint32_t height,
                                 EdgeFilter edge, const ResampleRun& run, Sink&& sink) {
  std::size_t plane_len = 0;
  if (grid_h == 0 || grid_w == 0 || !checked_mul(grid_h, grid_w, plane_len)) {
    return shape("a " + dims(grid_w, grid_h) + " mask grid cannot be resampled");
  }
  for (const SelectedInstance& inst : selected) {
    std::size_t end = 0;
    if (inst.plane + 1 == 0 || !checked_mul(inst.plane + 1, plane_len, end) || end > mask_logits.size()) {
      return shape("mask plane " + std::to_string(inst.plane) + " of " + dims(grid_w, grid_h) + " lies outside " +
                   std::to_string(mask_logits.size()) + " mask logits");
    }
  }
  if (width == 0 || height == 0) return std::nullopt;
  FlatTaps rows(make_taps(edge, grid_h, height), height);
  FlatTaps cols(make_taps(edge, grid_w, width), width);
  std::vector<ColumnRun> runs = column_runs(cols);
  const Resampling rs{mask_logits,     grid_w,          plane_len,       selected,
                      std::move(rows), std::move(cols), std::move(runs), wide_lanes(run.lanes)};
  if (rs.rows.k == 4) {
    unite_bands<4>(rs, run.pool, sink);
  } else {
    unite_bands<2>(rs, run.pool, sink);
  }
  return std::nullopt;
}

// A bucket index over [T[0], T[254]): buckets are narrower than the closest two
// entries (about 1/64 apart around 0), so a bucket holds at most one entry and the
// byte is the count at the bucket's lower edge, plus one when m reaches that entry.
// The result is checked against its two neighbouring entries; a logit that rounding
// put in the bucket next to its own takes the plain search, so the byte is always the
// exact count.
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

// The byte of one logit: how many table entries are <= v.
std::uint8_t count_entries(float v, float lowest, float highest, const ByteBuckets& buckets) {
  if (!(v >= lowest)) return 0;  // below the table, or NaN
  if (v >= highest) return 255;
  return buckets.byte(v);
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

// Bytes of one plate row: the count of table entries <= m * gain. Most of a matte lies
// far inside or far outside the table, so whole vectors below or above it are written
// at once and only the others are counted lane by lane. A row of at least one vector
// ends with an overlapping vector, which only writes the same bytes again.
template <class V>
[[gnu::always_inline]] inline void quantise_row_lanes(const float* m, float gain, std::uint8_t* out, std::size_t n) {
  constexpr std::size_t L = kLanes<V>;
  using IV = decltype(V{} > V{});
  const std::array<float, 255>& t = LOGIT_THRESHOLDS.table();
  const ByteBuckets& buckets = byte_buckets();
  const float lowest = t[0];
  const float highest = t[254];
  if (n < L) {
    for (std::size_t x = 0; x < n; ++x) out[x] = count_entries(m[x] * gain, lowest, highest, buckets);
    return;
  }
  V gains, low, high;
  fill_lanes(gains, gain);
  fill_lanes(low, lowest);
  fill_lanes(high, highest);
  for (std::size_t x = 0;; x += L) {
    if (x + L > n) x = n - L;
    V v;
    load_lanes(v, m + x);
    v = v * gains;
    const IV below = v < low;
    const IV above = v >= high;
    if (all_lanes(below)) {
      std::memset(out + x, 0, L);
    } else if (all_lanes(above)) {
      std::memset(out + x, 255, L);
    } else {
      for (std::size_t q = 0; q < L; ++q) out[x + q] = count_entries(v[q], lowest, highest, buckets);
    }
    if (x + L == n) break;
  }
}

void quantise_row_x4(const float* m, float gain, std::uint8_t* out, std::size_t n) {
  quantise_row_lanes<f4>(m, gain, out, n);
}

__attribute__((target("avx2"))) void quantise_row_x8(const float* m, float gain, std::uint8_t* out, std::size_t n) {
  quantise_row_lanes<f8>(m, gain, out, n);
}

void quantise_row(bool wide, const float* m, float gain, std::uint8_t* out, std::size_t n) {
  if (wide) {
    quantise_row_x8(m, gain, out, n);
  } else {
    quantise_row_x4(m, gain, out, n);
  }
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
  const auto error = unite(mask_logits, grid_h, grid_w, selected, width, height, edge, run,
                           [&](std::size_t y, const float* m) { std::copy(m, m + width, plate.data() + y * width); });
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
  return unite(mask_logits, grid_h, grid_w, selected, width, height, edge, run,
               [&](std::size_t y, const float* m) { quantise_row(wide, m, gain, bytes.data() + y * width, width); });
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
