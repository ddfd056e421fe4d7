#include "processing/preprocess.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "processing/f32_lanes.h"
#include "processing/resample.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {
namespace {

using namespace lanes;

// The four bytes at p as exact floats.
f4 pixel4(const std::uint8_t* p) {
#if defined(__SSE2__)
  std::int32_t word;
  std::memcpy(&word, p, sizeof word);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(word);
  const __m128i ints = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
  return std::bit_cast<f4>(_mm_cvtepi32_ps(ints));
#else
  using u8x4 = std::uint8_t __attribute__((vector_size(4)));
  u8x4 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, f4);
#endif
}

// Column taps of the output, with source indices already turned into byte offsets.
struct ColumnTaps {
  std::vector<std::size_t> off0;
  std::vector<std::size_t> off1;
  std::vector<float> g;  // weight0
  std::vector<float> f;  // weight1
};

// The horizontal blend of one source row, kept for the (at most two) rows the
// current output row reads. Output rows read non-decreasing source rows, so a row
// is blended once and reused by every output row that reads it.
class RowCache {
 public:
  RowCache(std::size_t size, std::size_t rows) : size_(size), rows_(rows), data_(std::size_t{2} * 3 * size) {}

  // The three channel planes of source row y, blended; never evicts row `keep`.
  const float* row(const std::uint8_t* rgb, std::size_t stride, const ColumnTaps& cols, std::size_t y,
                   std::size_t keep) {
    for (int s = 0; s < 2; ++s)
      if (tag_[s] == y) return slot(s);
    const int s = tag_[0] == keep ? 1 : 0;
    blend(rgb + y * stride, cols, y + 1 < rows_, slot(s));
    tag_[s] = y;
    return slot(s);
  }

 private:
  float* slot(int s) { return data_.data() + static_cast<std::size_t>(s) * 3 * size_; }

  // Columns four at a time: each pixel's R, G, B (and one byte beyond, unused) as one
  // vector, blended in all lanes at once, then turned into the three channel planes.
  // The four-byte read needs one byte after the pixel, which every row but the
  // frame's last has; the last row reads its three bytes one by one.
  void blend(const std::uint8_t* src, const ColumnTaps& cols, bool wide_reads, float* out) const {
    float* r = out;
    float* g = out + size_;
    float* b = out + 2 * size_;
    std::size_t j = 0;
    if (wide_reads) {
      for (; j + 4 <= size_; j += 4) {
        f4 h[4];
        for (std::size_t q = 0; q < 4; ++q) {
          const f4 p0 = pixel4(src + cols.off0[j + q]);
          const f4 p1 = pixel4(src + cols.off1[j + q]);
          h[q] = p1 * splat(cols.f[j + q]) + p0 * splat(cols.g[j + q]);
        }
        const f4 t0 = __builtin_shufflevector(h[0], h[1], 0, 4, 1, 5);
        const f4 t1 = __builtin_shufflevector(h[2], h[3], 0, 4, 1, 5);
        const f4 t2 = __builtin_shufflevector(h[0], h[1], 2, 6, 3, 7);
        const f4 t3 = __builtin_shufflevector(h[2], h[3], 2, 6, 3, 7);
        store4(r + j, __builtin_shufflevector(t0, t1, 0, 1, 4, 5));
        store4(g + j, __builtin_shufflevector(t0, t1, 2, 3, 6, 7));
        store4(b + j, __builtin_shufflevector(t2, t3, 0, 1, 4, 5));
      }
    }
    for (; j < size_; ++j) {
      const std::uint8_t* p0 = src + cols.off0[j];
      const std::uint8_t* p1 = src + cols.off1[j];
      const float fx = cols.f[j];
      const float gx = cols.g[j];
      // p01 * fx + p00 * gx: two products, then their sum.
      r[j] = static_cast<float>(p1[0]) * fx + static_cast<float>(p0[0]) * gx;
      g[j] = static_cast<float>(p1[1]) * fx + static_cast<float>(p0[1]) * gx;
      b[j] = static_cast<float>(p1[2]) * fx + static_cast<float>(p0[2]) * gx;
    }
  }

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t size_;
  std::size_t rows_;  // source rows in the frame
  std::vector<float> data_;
  std::size_t tag_[2] = {kNone, kNone};
};

// v = top * gy + bottom * fy; v / 127.5; + (-1).
void blend_vertical(const float* top, const float* bottom, float gy, float fy, float* out, std::size_t n) {
  std::size_t j = 0;
  const f4 gy4 = {gy, gy, gy, gy};
  const f4 fy4 = {fy, fy, fy, fy};
  const f4 rescale = {127.5f, 127.5f, 127.5f, 127.5f};
  const f4 minus_one = {-1.0f, -1.0f, -1.0f, -1.0f};
  for (; j + 4 <= n; j += 4) {
    f4 v = load4(top + j) * gy4 + load4(bottom + j) * fy4;
    v = v / rescale;
    store4(out + j, v + minus_one);
  }
  for (; j < n; ++j) {
    float v = top[j] * gy + bottom[j] * fy;
    v = v / 127.5f;
    out[j] = v + (-1.0f);
  }
}

// Why a frame cannot be resized to a model input of side `size`, if it cannot.
std::optional<EngineError> frame_fault(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                       std::size_t size) {
  if (width == 0 || height == 0) {
    return EngineError{EngineError::Shape{"a " + std::to_string(width) + "x" + std::to_string(height) +
                                          " frame has no pixels to resize"}};
  }
  const std::uint64_t want = std::uint64_t{width} * height * 3;
  if (rgb.size() != want) return EngineError{EngineError::FrameSize{width, height, rgb.size(), want}};
  const std::size_t max_side = 1u << 20;  // far beyond any model input; keeps 3 * size^2 finite
  if (size > max_side) {
    return EngineError{EngineError::Shape{"a model input of side " + std::to_string(size) + " is too large"}};
  }
  return std::nullopt;
}

}  // namespace

EngineResult<void> preprocess_frame_into(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                         std::size_t size, std::vector<float>& out) {
  if (auto fault = frame_fault(width, height, rgb, size)) {
    out.clear();
    return fail(std::move(*fault));
  }
  const std::size_t plane = size * size;
  // Every value is written below, so a buffer of the right size is used as it is
  // (resize would zero it first, a wasted pass over 12 MB per frame).
  if (out.size() != 3 * plane) {
    out.clear();
    out.resize(3 * plane);
  }
  if (size == 0) return {};

  const LinearTaps xt = linear_taps(width, size);
  const LinearTaps yt = linear_taps(height, size);
  ColumnTaps cols;
  cols.off0.resize(size);
  cols.off1.resize(size);
  for (std::size_t j = 0; j < size; ++j) {
    cols.off0[j] = xt.index0[j] * 3;
    cols.off1[j] = xt.index1[j] * 3;
  }
  cols.g = xt.weight0;
  cols.f = xt.weight1;

  const std::size_t stride = std::size_t{width} * 3;
  RowCache cache(size, height);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t y0 = yt.index0[i];
    const std::size_t y1 = yt.index1[i];
    const float* top = cache.row(rgb.data(), stride, cols, y0, y1);
    const float* bottom = cache.row(rgb.data(), stride, cols, y1, y0);
    for (std::size_t c = 0; c < 3; ++c) {
      blend_vertical(top + c * size, bottom + c * size, yt.weight0[i], yt.weight1[i], out.data() + c * plane + i * size,
                     size);
    }
  }
  return {};
}

EngineResult<std::vector<float>> preprocess_frame(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgb, std::size_t size) {
  std::vector<float> out;
  auto done = preprocess_frame_into(width, height, rgb, size, out);
  if (!done) return fail(std::move(done.error()));
  return out;
}

}  // namespace tvx
