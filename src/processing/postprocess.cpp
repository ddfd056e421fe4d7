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

// The column sums of one grid row for every plate column:
// t = 0; t = t + src[column index c] * column weight c, for c in tap order.
template <std::size_t... C>
float column_sum(const float* src, const std::size_t* idx, const float* w, std::size_t n, std::size_t x,
                 std::index_sequence<C...>) {
  float t = 0.0f;
  ((t = t + src[idx[C * n + x]] * w[C * n + x]), ...);
  return t;
}

template <std::size_t K>
void blend_columns(const float* src, const FlatTaps& cols, float* out) {
  const std::size_t n = cols.out;
  for (std::size_t x = 0; x < n; ++x) {
    out[x] = column_sum(src, cols.index.data(), cols.weight.data(), n, x, std::make_index_sequence<K>{});
  }
}

// v = 0; v = v + rows[r][x] * weight r, in tap order.
template <std::size_t... R>
f4 row_sum4(const float* const* rows, const f4* w, std::size_t x, std::index_sequence<R...>) {
  f4 v = splat(0.0f);
  ((v = v + load4(rows[R] + x) * w[R]), ...);
  return v;
}
template <std::size_t... R>
float row_sum(const float* const* rows, const float* w, std::size_t x, std::index_sequence<R...>) {
  float v = 0.0f;
  ((v = v + rows[R][x] * w[R]), ...);
  return v;
}

// One plate row of one instance into the running maximum m, which a NaN v never
// replaces.
template <std::size_t K>
void blend_rows_max(const float* const* rows, const float* weights, float* m, std::size_t n) {
  f4 w4[K];
  for (std::size_t r = 0; r < K; ++r) w4[r] = splat(weights[r]);
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const f4 v = row_sum4(rows, w4, x, std::make_index_sequence<K>{});
    const f4 cur = load4(m + x);
    const i4 take = v > cur;
    const i4 bits = (std::bit_cast<i4>(v) & take) | (std::bit_cast<i4>(cur) & ~take);
    store4(m + x, std::bit_cast<f4>(bits));
  }
  for (; x < n; ++x) {
    const float v = row_sum(rows, weights, x, std::make_index_sequence<K>{});
    if (v > m[x]) m[x] = v;
  }
}

// The column-blended grid rows of every selected instance that the current plate row
// reads. Plate rows read non-decreasing, contiguous runs of grid rows, so K slots per
// instance hold them and every grid row is blended once per instance.
template <std::size_t K>
class BlendedRows {
 public:
  BlendedRows(std::size_t instances, std::size_t width)
      : width_(width), data_(instances * K * width), tags_(instances * K, kNone) {}

  // Grid row g of instance s; never evicts a row in `needed` (this plate row's rows).
  const float* row(std::size_t s, std::size_t g, const std::size_t* needed, const float* plane, std::size_t grid_w,
                   const FlatTaps& cols) {
    std::size_t* tags = tags_.data() + s * K;
    std::size_t victim = K;
    for (std::size_t k = 0; k < K; ++k) {
      if (tags[k] == g) return slot(s, k);
      if (victim == K && !contains(needed, tags[k])) victim = k;
    }
    // At most K distinct rows are needed and g is not cached, so a victim exists.
    blend_columns<K>(plane + g * grid_w, cols, slot(s, victim));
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

  std::size_t width_;
  std::vector<float> data_;
  std::vector<std::size_t> tags_;
};

// Calls sink(y, m) for every plate row y, m being that row's united logits.
template <std::size_t K, class Sink>
void unite_rows(std::span<const float> mask_logits, std::size_t grid_h, std::size_t grid_w,
                std::span<const SelectedInstance> selected, const FlatTaps& rows, const FlatTaps& cols, Sink&& sink) {
  const std::size_t width = cols.out;
  const std::size_t height = rows.out;
  const std::size_t plane_len = grid_h * grid_w;
  BlendedRows<K> blended(selected.size(), width);
  std::vector<float> m(width);
  for (std::size_t y = 0; y < height; ++y) {
    std::size_t needed[K];
    float weights[K];
    for (std::size_t r = 0; r < K; ++r) {
      needed[r] = rows.index[r * height + y];
      weights[r] = rows.weight[r * height + y];
    }
    std::fill(m.begin(), m.end(), -std::numeric_limits<float>::infinity());
    for (std::size_t s = 0; s < selected.size(); ++s) {
      const float* plane = mask_logits.data() + selected[s].plane * plane_len;
      const float* ptrs[K];
      for (std::size_t r = 0; r < K; ++r) ptrs[r] = blended.row(s, needed[r], needed, plane, grid_w, cols);
      blend_rows_max<K>(ptrs, weights, m.data(), width);
    }
    sink(y, m.data());
  }
}

// Checks what the resampling reads and runs it with the taps of the edge filter.
template <class Sink>
std::optional<EngineError> unite(std::span<const float> mask_logits, std::size_t grid_h, std::size_t grid_w,
                                 std::span<const SelectedInstance> selected, std::uint32_t width, std::uint32_t height,
                                 EdgeFilter edge, Sink&& sink) {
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
  const FlatTaps rows(make_taps(edge, grid_h, height), height);
  const FlatTaps cols(make_taps(edge, grid_w, width), width);
  if (rows.k == 4) {
    unite_rows<4>(mask_logits, grid_h, grid_w, selected, rows, cols, sink);
  } else {
    unite_rows<2>(mask_logits, grid_h, grid_w, selected, rows, cols, sink);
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

// Bytes of one plate row: the count of table entries <= m * gain.
void quantise_row(const float* m, float gain, std::uint8_t* out, std::size_t n) {
  const std::array<float, 255>& t = LOGIT_THRESHOLDS.table();
  const ByteBuckets& buckets = byte_buckets();
  const float lowest = t[0];
  const float highest = t[254];
  const f4 gain4 = splat(gain);
  const f4 low4 = splat(lowest);
  const f4 high4 = splat(highest);
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const f4 v = load4(m + x) * gain4;
    // Most of a matte lies far inside or far outside the table.
    const i4 below = v < low4;
    const i4 above = v >= high4;
    if ((below[0] & below[1] & below[2] & below[3]) != 0) {
      std::memset(out + x, 0, 4);
    } else if ((above[0] & above[1] & above[2] & above[3]) != 0) {
      std::memset(out + x, 255, 4);
    } else {
      for (std::size_t q = 0; q < 4; ++q) out[x + q] = count_entries(v[q], lowest, highest, buckets);
    }
  }
  for (; x < n; ++x) out[x] = count_entries(m[x] * gain, lowest, highest, buckets);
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

EngineResult<std::vector<float>> resampled_union(std::span<const float> mask_logits, std::size_t grid_h,
                                                 std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                 std::uint32_t width, std::uint32_t height, EdgeFilter edge) {
  const std::size_t pixels = std::size_t{width} * height;
  std::vector<float> plate(pixels, -std::numeric_limits<float>::infinity());
  if (selected.empty()) return plate;
  const auto error = unite(mask_logits, grid_h, grid_w, selected, width, height, edge,
                           [&](std::size_t y, const float* m) { std::copy(m, m + width, plate.data() + y * width); });
  if (error) return fail(*error);
  return plate;
}

EngineResult<std::vector<std::uint8_t>> masks_to_matte(std::span<const float> mask_logits, std::size_t grid_h,
                                                       std::size_t grid_w, std::span<const SelectedInstance> selected,
                                                       std::uint32_t width, std::uint32_t height, float gain,
                                                       EdgeFilter edge) {
  const std::size_t pixels = std::size_t{width} * height;
  if (selected.empty()) return std::vector<std::uint8_t>(pixels, 0);
  std::vector<std::uint8_t> bytes(pixels);
  const auto error =
      unite(mask_logits, grid_h, grid_w, selected, width, height, edge,
            [&](std::size_t y, const float* m) { quantise_row(m, gain, bytes.data() + y * width, width); });
  if (error) return fail(*error);
  return bytes;
}

EngineResult<Matte> postprocess_to_matte(const FrameOutput& output, float threshold, float gain, EdgeFilter edge,
                                         std::uint32_t width, std::uint32_t height) {
  if (output.device_matte) {
    const Matte& dm = *output.device_matte;
    if (dm.pixels.size() != std::uint64_t{dm.width} * dm.height) {
      return fail(shape("a " + dims(dm.width, dm.height) + " device matte holds " + std::to_string(dm.pixels.size()) +
                        " bytes"));
    }
    return dm;
  }
  std::size_t plane_len = 0;
  std::size_t needed = 0;
  if (!checked_mul(output.grid_h, output.grid_w, plane_len) ||
      !checked_mul(output.instance_logits.size(), plane_len, needed) || output.mask_logits.size() < needed) {
    return fail(shape(std::to_string(output.mask_logits.size()) + " mask logits cannot hold " +
                      std::to_string(output.instance_logits.size()) + " planes of " +
                      dims(output.grid_w, output.grid_h)));
  }
  const std::vector<SelectedInstance> kept = kept_instances(output, threshold);
  auto bytes = masks_to_matte(output.mask_logits, output.grid_h, output.grid_w, kept, width, height, gain, edge);
  if (!bytes) return fail(bytes.error());
  return Matte{std::move(*bytes), width, height};
}

}  // namespace tvx
