/*
 * Turns one frame's raw candidates into an 8-bit matte of the requested size. kept_instances
 * scores each candidate as sigmoid(instance) * sigmoid(presence) within its concept and keeps
 * those at or above the threshold. resampled_union scales each kept grid plane to the plate with
 * separable bilinear or bicubic taps and keeps the per-pixel maximum logit. masks_to_matte
 * multiplies that union by the gain and maps it to bytes through a table of logit thresholds,
 * which gives the same byte as logit_byte. A device matte in the output bypasses all of this after
 * a size check.
 */
#include "engine/postprocess.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/resample.h"

namespace tvx {
namespace {

using f4 = float __attribute__((vector_size(16)));
using i4 = std::int32_t __attribute__((vector_size(16)));

// memcpy lets these accept float pointers at any alignment, such as a row offset x that is not a
// multiple of four.
f4 load4(const float* p) {
  f4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store4(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }
f4 splat(float x) { return f4{x, x, x, x}; }

// 1 / (exp(-x) + 1), in this order.
float sigmoid(float x) {
  // logit_byte repeats these same three steps, so the scores here and the bytes there rest on the
  // same float arithmetic.
  const float e = std::exp(-x);
  const float d = e + 1.0f;
  return 1.0f / d;
}

EngineError shape(std::string text) { return EngineError{EngineError::Shape{std::move(text)}}; }

std::string dims(std::size_t a, std::size_t b) {
  return std::to_string(a) + "x" + std::to_string(b);
}

// a * b, or nothing when it does not fit in 64 bits.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// One axis of taps laid out flat: tap k of output i at [k * out + i].
struct FlatTaps {
  std::size_t k = 0;
  std::size_t out = 0;
  std::vector<std::size_t> index;
  std::vector<float> weight;

  // Assumes every tap row in taps holds n entries. For example, k = 2 and n = 3 gives index = [t0
  // o0, t0 o1, t0 o2, t1 o0, t1 o1, t1 o2].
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
  // Any filter other than Bicubic gets bilinear taps.
  return edge == EdgeFilter::Bicubic ? Taps::bicubic(in, out) : Taps::bilinear(in, out);
}

// The column sums of one grid row for every plate column:
// t = 0; t = t + src[col index c] * col weight c, for c in tap order.
template <std::size_t K>
void blend_columns(const float* src, const FlatTaps& cols, float* out) {
  const std::size_t n = cols.out;
  const std::size_t* idx = cols.index.data();
  const float* w = cols.weight.data();
  for (std::size_t x = 0; x < n; ++x) {
    float t = 0.0f;
    for (std::size_t c = 0; c < K; ++c) t = t + src[idx[c * n + x]] * w[c * n + x];
    out[x] = t;
  }
}

// One plate row: v = 0; v = v + rows[r][x] * weight r, in tap order; then the running
// maximum, which a NaN v never replaces.
template <std::size_t K>
void blend_rows_max(const float* const* rows, const float* weights, float* m, std::size_t n) {
  f4 w4[K];
  for (std::size_t r = 0; r < K; ++r) w4[r] = splat(weights[r]);
  std::size_t x = 0;
  // Sums in the same order as the scalar tail, so four-wide and one-at-a-time lanes accumulate
  // alike. The plate starts at -infinity, so the first real v always replaces it.
  for (; x + 4 <= n; x += 4) {
    f4 v = splat(0.0f);
    for (std::size_t r = 0; r < K; ++r) v = v + load4(rows[r] + x) * w4[r];
    const f4 cur = load4(m + x);
    // Each lane of take is all ones where v > cur and zero otherwise, including where v is NaN, so
    // the bit select keeps cur there.
    const i4 take = v > cur;
    const i4 bits = (std::bit_cast<i4>(v) & take) | (std::bit_cast<i4>(cur) & ~take);
    store4(m + x, std::bit_cast<f4>(bits));
  }
  for (; x < n; ++x) {
    float v = 0.0f;
    for (std::size_t r = 0; r < K; ++r) v = v + rows[r][x] * weights[r];
    if (v > m[x]) m[x] = v;
  }
}

template <std::size_t K>
void resample_union_k(std::span<const float> mask_logits, std::size_t grid_h, std::size_t grid_w,
                      std::span<const SelectedInstance> selected, const FlatTaps& rows,
                      const FlatTaps& cols, float* plate) {
  const std::size_t width = cols.out;
  const std::size_t height = rows.out;
  // Only the grid rows some plate row reads get a column-blended copy.
  constexpr std::size_t kUnused = std::numeric_limits<std::size_t>::max();
  // slot_of maps a grid row to its compact slot in blended, or kUnused. For example, plate rows
  // that read only grid rows 3, 4 and 5 need three blended rows, not grid_h.
  std::vector<std::size_t> slot_of(grid_h, kUnused);
  std::vector<std::size_t> used;
  for (std::size_t g : rows.index) {
    if (slot_of[g] == kUnused) {
      slot_of[g] = used.size();
      used.push_back(g);
    }
  }
  // One buffer is reused for every instance. Each instance overwrites all used slots before any
  // plate row reads them.
  std::vector<float> blended(used.size() * width);
  const std::size_t plane_len = grid_h * grid_w;
  for (const SelectedInstance& inst : selected) {
    const float* base = mask_logits.data() + inst.plane * plane_len;
    for (std::size_t s = 0; s < used.size(); ++s) {
      blend_columns<K>(base + used[s] * grid_w, cols, blended.data() + s * width);
    }
    for (std::size_t y = 0; y < height; ++y) {
      const float* row_ptrs[K];
      float row_weights[K];
      for (std::size_t r = 0; r < K; ++r) {
        row_ptrs[r] = blended.data() + slot_of[rows.index[r * height + y]] * width;
        row_weights[r] = rows.weight[r * height + y];
      }
      blend_rows_max<K>(row_ptrs, row_weights, plate + y * width, width);
    }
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
  // Rounds to nearest by adding 0.5 and truncating. For example, x = 0 gives s = 0.5 and v = 128,
  // so the byte is 128. A NaN passes both comparisons unchanged and clamped_byte turns it into 0.
  float v = s * 255.0f;
  v = v + 0.5f;
  v = 0.0f > v ? 0.0f : v;
  v = 255.0f < v ? 255.0f : v;
  return clamped_byte(v);
}

// table[i] is the lowest logit found whose byte exceeds i. At every step the bisection keeps
// logit_byte(lo) <= i < logit_byte(hi); at the ends, -40 maps to 0 and 40 to 255. It stops when
// mid equals lo or hi, which means lo and hi are adjacent floats.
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
  // Built once, on the first call, as a function-local static.
  static const std::array<float, 255> built = build_logit_thresholds();
  return built;
}

std::uint8_t quantise_logit(float m) {
  const std::array<float, 255>& t = LOGIT_THRESHOLDS.table();
  // Branchless binary search for the last threshold at or below m. It starts at 0 or 127, then
  // adds 64, 32, ... 1, so b + step never passes 254. The result counts the thresholds at or below
  // m: 0 when m < t[0], 255 when m >= t[254].
  std::size_t b = t[127] <= m ? 127 : 0;
  for (std::size_t step = 64; step >= 1; step /= 2) b += t[b + step] <= m ? step : 0;
  return static_cast<std::uint8_t>(b + (t[b] <= m ? 1 : 0));
}

std::vector<std::pair<std::size_t, float>> select_instances(std::span<const float> instance_logits,
                                                            float presence, float threshold) {
  std::vector<std::pair<std::size_t, float>> kept;
  const float p = sigmoid(presence);
  for (std::size_t i = 0; i < instance_logits.size(); ++i) {
    float s = sigmoid(instance_logits[i]);
    s = s * p;
    // A NaN score fails this comparison and is dropped.
    if (s >= threshold) kept.emplace_back(i, s);
  }
  return kept;
}

std::vector<SelectedInstance> kept_instances(const FrameOutput& output, float threshold) {
  std::vector<SelectedInstance> kept;
  const std::size_t concepts = output.presence_logits.size();
  // instance_logits is split evenly among concepts, and any remainder is ignored. For example, 2
  // concepts and 400 logits give n = 200, and candidate 5 of concept 1 becomes plane 205. With no
  // concepts, nothing is kept.
  const std::size_t n = output.instance_logits.size() / (concepts > 1 ? concepts : 1);
  const std::span<const float> logits(output.instance_logits);
  for (std::size_t c = 0; c < concepts; ++c) {
    for (const auto& [i, score] :
         select_instances(logits.subspan(c * n, n), output.presence_logits[c], threshold)) {
      kept.push_back(SelectedInstance{c * n + i, score});
    }
  }
  return kept;
}

EngineResult<std::vector<float>> resampled_union(std::span<const float> mask_logits,
                                                 std::size_t grid_h, std::size_t grid_w,
                                                 std::span<const SelectedInstance> selected,
                                                 std::uint32_t width, std::uint32_t height,
                                                 EdgeFilter edge) {
  const std::size_t pixels = std::size_t{width} * height;
  std::vector<float> plate(pixels, -std::numeric_limits<float>::infinity());
  // With nothing selected, the plate is all -infinity, and the grid is not checked.
  if (selected.empty()) return plate;
  std::size_t plane_len = 0;
  if (grid_h == 0 || grid_w == 0 || !checked_mul(grid_h, grid_w, plane_len)) {
    return fail(shape("a " + dims(grid_w, grid_h) + " mask grid cannot be resampled"));
  }
  for (const SelectedInstance& inst : selected) {
    std::size_t end = 0;
    // inst.plane + 1 == 0 catches a plane of SIZE_MAX, whose + 1 wraps to zero and would otherwise
    // pass the product check.
    if (!checked_mul(inst.plane + 1, plane_len, end) || inst.plane + 1 == 0 ||
        end > mask_logits.size()) {
      return fail(shape("mask plane " + std::to_string(inst.plane) + " of " + dims(grid_w, grid_h) +
                        " lies outside " + std::to_string(mask_logits.size()) + " mask logits"));
    }
  }
  // Plane bounds are still checked for an empty plate before this early return.
  if (pixels == 0) return plate;
  const Taps row_taps = make_taps(edge, grid_h, height);
  const Taps col_taps = make_taps(edge, grid_w, width);
  const FlatTaps rows(row_taps, height);
  const FlatTaps cols(col_taps, width);
  // Four taps per output come from bicubic; any other count is taken as two.
  if (rows.k == 4) {
    resample_union_k<4>(mask_logits, grid_h, grid_w, selected, rows, cols, plate.data());
  } else {
    resample_union_k<2>(mask_logits, grid_h, grid_w, selected, rows, cols, plate.data());
  }
  return plate;
}

EngineResult<std::vector<std::uint8_t>> masks_to_matte(std::span<const float> mask_logits,
                                                       std::size_t grid_h, std::size_t grid_w,
                                                       std::span<const SelectedInstance> selected,
                                                       std::uint32_t width, std::uint32_t height,
                                                       float gain, EdgeFilter edge) {
  const std::size_t pixels = std::size_t{width} * height;
  // An empty selection skips resampled_union and its shape checks.
  if (selected.empty()) return std::vector<std::uint8_t>(pixels, 0);
  auto united = resampled_union(mask_logits, grid_h, grid_w, selected, width, height, edge);
  if (!united) return fail(united.error());
  std::vector<std::uint8_t> bytes(pixels);
  const std::array<float, 255>& t = LOGIT_THRESHOLDS.table();
  const float lowest = t[0];
  const float highest = t[254];
  const float* m = united->data();
  for (std::size_t p = 0; p < pixels; ++p) {
    const float v = m[p] * gain;
    // Most of a matte is far inside or far outside; the search settles the rest.
    if (v < lowest) {
      bytes[p] = 0;
    } else if (v >= highest) {
      bytes[p] = 255;
    } else {
      bytes[p] = quantise_logit(v);
    }
  }
  return bytes;
}

EngineResult<Matte> postprocess_to_matte(const FrameOutput& output, float threshold, float gain,
                                         EdgeFilter edge, std::uint32_t width,
                                         std::uint32_t height) {
  // A device matte is returned as is: threshold, gain, edge, width and height are not applied to
  // it.
  if (output.device_matte) {
    const Matte& dm = *output.device_matte;
    if (dm.pixels.size() != std::uint64_t{dm.width} * dm.height) {
      return fail(shape("a " + dims(dm.width, dm.height) + " device matte holds " +
                        std::to_string(dm.pixels.size()) + " bytes"));
    }
    return dm;
  }
  std::size_t plane_len = 0;
  std::size_t needed = 0;
  // The mask logits must hold one grid plane per instance logit. This bounds every plane index
  // that kept_instances can produce.
  if (!checked_mul(output.grid_h, output.grid_w, plane_len) ||
      !checked_mul(output.instance_logits.size(), plane_len, needed) ||
      output.mask_logits.size() < needed) {
    return fail(shape(std::to_string(output.mask_logits.size()) + " mask logits cannot hold " +
                      std::to_string(output.instance_logits.size()) + " planes of " +
                      dims(output.grid_w, output.grid_h)));
  }
  const std::vector<SelectedInstance> kept = kept_instances(output, threshold);
  auto bytes = masks_to_matte(output.mask_logits, output.grid_h, output.grid_w, kept, width, height,
                              gain, edge);
  if (!bytes) return fail(bytes.error());
  return Matte{std::move(*bytes), width, height};
}

}  // namespace tvx
