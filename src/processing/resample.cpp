/*
 * Computes, for one axis, which source samples each output sample reads and with what weights, for
 * two-tap linear and four-tap cubic resampling. Every output position goes through
 * source_position, then linear_at or cubic_at. linear_taps and Taps::bicubic fill whole tables
 * from these helpers, while TapRule calls them one position at a time, so tables and single
 * lookups agree bit for bit. Float-to-integer conversions go through the saturating helpers, so no
 * cast is out of range.
 */
#include "processing/resample.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tvx {
namespace {

// A zero source length has no sample to read; every caller checks sizes first, so
// reaching this is a broken invariant, not an input error.
void require_source(std::size_t in) {
  if (in == 0) {
    std::fputs("tovarenix: resampling taps need a source length of at least 1\n", stderr);
    std::abort();
  }
}

float axis_scale(std::size_t in, std::size_t out) { return static_cast<float>(in) / static_cast<float>(out); }

// Keys' cubic convolution kernel, a = -0.5, in a fixed operation order.
float keys_weight(float d) {
  // Horner form of ((1.5d - 2.5)d)d + 1: d = 0 gives 1, and d = 1 gives (1.5 - 2.5) x 1 x 1 + 1 =
  // 0.
  if (d <= 1.0f) {
    float w = d * 1.5f;
    w = w + (-2.5f);
    w = w * d;
    w = w * d;
    return w + 1.0f;
  }
  // At d = 1.5: -0.75 + 2.5 = 1.75, x 1.5 = 2.625, - 4 = -1.375, x 1.5 = -2.0625, + 2 = -0.0625.
  if (d < 2.0f) {
    float w = d * (-0.5f);
    w = w + 2.5f;
    w = w * d;
    w = w + (-4.0f);
    w = w * d;
    return w + 2.0f;
  }
  return 0.0f;  // d >= 2 or NaN
}

std::size_t clamp_offset(std::int64_t base, std::int64_t offset, std::size_t in) {
  const std::int64_t last = static_cast<std::int64_t>(in - 1);
  // Checked before adding so base + offset cannot overflow int64; a sum past the maximum is past
  // the last sample anyway.
  if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return in - 1;
  const std::int64_t j = base + offset;  // base >= 0 here, so no underflow
  if (j < 0) return 0;
  if (j > last) return in - 1;
  return static_cast<std::size_t>(j);
}

void linear_at(std::size_t in, float scale, std::size_t i, std::size_t* index, float* weight) {
  const float s = source_position(i, scale);
  const float f = std::floor(s);
  const std::size_t last = in - 1;
  // f is never negative since source_position clamps at 0, and i0 is capped at the last sample.
  // For in = 2, out = 4, output 3 has s = 1.25, i0 = i1 = 1 and weights 0.75 and 0.25, both on
  // sample 1.
  std::size_t i0 = saturating_u64(f);
  if (i0 > last) i0 = last;
  const std::size_t i1 = i0 + 1 < last ? i0 + 1 : last;
  const float t = s - static_cast<float>(i0);
  index[0] = i0;
  index[1] = i1;
  weight[0] = 1.0f - t;
  weight[1] = t;
}

void cubic_at(std::size_t in, float scale, std::size_t i, std::size_t* index, float* weight) {
  const float s = source_position(i, scale);
  const float f = std::floor(s);
  const std::int64_t b = saturating_i64(f);
  // t lies in [0, 1). At s = 0 the indices are 0, 0, 1, 2 (offset -1 clamped) and distances 1, 0,
  // 1, 2 give weights 0, 1, 0, 0.
  const float t = s - f;
  for (int k = 0; k < 4; ++k) {
    index[k] = clamp_offset(b, k - 1, in);
    const float d = std::fabs(t - static_cast<float>(k - 1));
    weight[k] = keys_weight(d);
  }
}

}  // namespace

std::uint64_t saturating_u64(float v) {
  if (!(v > 0.0f)) return 0;  // NaN, zero and negatives
  // This is 2^64 as a float; every float below it fits in uint64, so the cast below is defined.
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_i64(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

LinearTaps linear_taps(std::size_t in, std::size_t out) {
  require_source(in);
  LinearTaps taps;
  taps.index0.reserve(out);
  taps.index1.reserve(out);
  taps.weight0.reserve(out);
  taps.weight1.reserve(out);
  // For out = 0 the four vectors stay empty and axis_scale is never given a zero divisor.
  if (out == 0) return taps;
  const float scale = axis_scale(in, out);
  for (std::size_t i = 0; i < out; ++i) {
    std::size_t index[2];
    float weight[2];
    linear_at(in, scale, i, index, weight);
    taps.index0.push_back(index[0]);
    taps.index1.push_back(index[1]);
    taps.weight0.push_back(weight[0]);
    taps.weight1.push_back(weight[1]);
  }
  return taps;
}

Taps Taps::bilinear(std::size_t in, std::size_t out) {
  LinearTaps lin = linear_taps(in, out);
  Taps taps;
  taps.indices.reserve(2);
  taps.weights.reserve(2);
  taps.indices.push_back(std::move(lin.index0));
  taps.indices.push_back(std::move(lin.index1));
  taps.weights.push_back(std::move(lin.weight0));
  taps.weights.push_back(std::move(lin.weight1));
  return taps;
}

Taps Taps::bicubic(std::size_t in, std::size_t out) {
  require_source(in);
  Taps taps;
  taps.indices.resize(4);
  taps.weights.resize(4);
  for (int k = 0; k < 4; ++k) {
    taps.indices[k].reserve(out);
    taps.weights[k].reserve(out);
  }
  if (out == 0) return taps;
  const float scale = axis_scale(in, out);
  for (std::size_t i = 0; i < out; ++i) {
    std::size_t index[4];
    float weight[4];
    cubic_at(in, scale, i, index, weight);
    for (int k = 0; k < 4; ++k) {
      taps.indices[k].push_back(index[k]);
      taps.weights[k].push_back(weight[k]);
    }
  }
  return taps;
}

TapRule::TapRule(std::size_t in, std::size_t out, std::size_t taps)
    : in_(in), scale_(out == 0 ? 0.0f : axis_scale(in, out)), taps_(taps) {
  require_source(in);
}

void TapRule::at(std::size_t i, std::size_t* index, float* weight) const {
  // The private constructor is reached only through bilinear and bicubic, giving 2 or 4 taps, so
  // anything but 4 is linear.
  if (taps_ == 4) {
    cubic_at(in_, scale_, i, index, weight);
  } else {
    linear_at(in_, scale_, i, index, weight);
  }
}

std::vector<std::int64_t> tap_axis_shape(TapAxis axis, std::size_t n) {
  const auto len = static_cast<std::int64_t>(n);
  switch (axis) {
    case TapAxis::HwcX: return {1, len, 1};
    case TapAxis::HwcY: return {len, 1, 1};
    case TapAxis::NchwX: return {1, 1, 1, len};
    case TapAxis::NchwY: return {1, 1, len, 1};
  }
  return {};
}

}  // namespace tvx
