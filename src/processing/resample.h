// The one resampling rule of the tool: half-pixel centres, source position clamped
// at 0, taps clamped to the last sample. The host resizes and the in-memory graphs
// both read their indices and weights from here, so they compute the same numbers.
// All arithmetic is strict f32, one rounding per operation, in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvx {

static_assert(sizeof(std::size_t) == 8, "tap indices are handed to int64 tensors bit for bit");

// Two-tap linear resampling of one axis; four parallel vectors of `out` entries.
struct LinearTaps {
  std::vector<std::size_t> index0;  // lower source index
  std::vector<std::size_t> index1;  // upper source index, min(index0 + 1, in - 1)
  std::vector<float> weight0;       // 1 - t
  std::vector<float> weight1;       // t
};

// Precondition of every constructor: in >= 1 (a zero `in` is a broken invariant and
// stops the program). out = 0 gives empty vectors.
LinearTaps linear_taps(std::size_t in, std::size_t out);

// Taps of one axis: indices[k][i] and weights[k][i] are what tap k reads and weighs
// for output position i. Output i = sum over k of source[indices[k][i]] * weights[k][i];
// each consumer fixes the order of that sum.
struct Taps {
  std::vector<std::vector<std::size_t>> indices;
  std::vector<std::vector<float>> weights;

  // Two taps: (index0, weight0) and (index1, weight1) of linear_taps(in, out).
  static Taps bilinear(std::size_t in, std::size_t out);
  // Four taps at offsets -1, 0, +1, +2 around floor(s), Keys' cubic kernel with
  // a = -0.5; indices clamped to [0, in - 1], weights not renormalised.
  static Taps bicubic(std::size_t in, std::size_t out);

  std::size_t tap_count() const { return indices.size(); }
};

// The taps of one output position at a time, for a consumer that needs a few
// positions at once and not a table of every output: entry i of Taps::bilinear or
// Taps::bicubic(in, out), bit for bit. Same precondition, in >= 1.
class TapRule {
 public:
  static constexpr std::size_t kMaxTaps = 4;
  static TapRule bilinear(std::size_t in, std::size_t out) { return TapRule(in, out, 2); }
  static TapRule bicubic(std::size_t in, std::size_t out) { return TapRule(in, out, 4); }

  std::size_t tap_count() const { return taps_; }
  // index[k] and weight[k] for k < tap_count().
  void at(std::size_t i, std::size_t* index, float* weight) const;

 private:
  TapRule(std::size_t in, std::size_t out, std::size_t taps);
  std::size_t in_;
  float scale_;
  std::size_t taps_;
};

// How a weight vector of length n is shaped so that it broadcasts along one axis.
enum class TapAxis : std::uint8_t {
  HwcX,   // [1, n, 1]
  HwcY,   // [n, 1, 1]
  NchwX,  // [1, 1, 1, n]
  NchwY,  // [1, 1, n, 1]
};

// The tensor shape of a weight vector of length n laid along `axis`.
std::vector<std::int64_t> tap_axis_shape(TapAxis axis, std::size_t n);

// Tap indices as the int64 values an index tensor holds (never above in - 1, so the
// reinterpretation cannot change a value).
inline std::span<const std::int64_t> index_values(const std::vector<std::size_t>& indices) {
  return {reinterpret_cast<const std::int64_t*>(indices.data()), indices.size()};
}

// The shared source position of output i: ((f32(i) + 0.5) * scale) + (-0.5), then
// max(., 0) with NaN going to 0. scale = f32(in) / f32(out).
inline float source_position(std::size_t i, float scale) {
  float p = static_cast<float>(i) + 0.5f;
  p = p * scale;
  p = p + (-0.5f);
  return p > 0.0f ? p : 0.0f;
}

// Written-out float to integer conversions (C++ leaves out-of-range casts undefined):
// truncate toward zero, NaN gives 0, out-of-range values saturate.
std::uint64_t saturating_u64(float v);
std::int64_t saturating_i64(float v);

}  // namespace tvx
