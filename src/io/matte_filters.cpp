#include "io/matte_filters.h"

#include <array>

#include "io/paeth.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {
namespace {

enum FilterType : std::uint8_t { kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Score of a filtered byte: its value read as signed, taken absolute.
inline unsigned score_of(std::uint8_t b) { return b < 128 ? b : 256u - b; }

// The byte left of column x; left of the first column counts as 0.
inline std::uint8_t left(const std::uint8_t* row, std::size_t x) { return x ? row[x - 1] : 0; }

// One filtered byte of each filter, at column x of row `cur` under row `prev`.
inline std::uint8_t up_at(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t x) {
  return static_cast<std::uint8_t>(cur[x] - prev[x]);
}
inline std::uint8_t sub_at(const std::uint8_t* cur, const std::uint8_t*, std::size_t x) {
  return static_cast<std::uint8_t>(cur[x] - left(cur, x));
}
inline std::uint8_t average_at(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t x) {
  return static_cast<std::uint8_t>(cur[x] - ((left(cur, x) + prev[x]) >> 1));
}
inline std::uint8_t paeth_at(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t x) {
  return static_cast<std::uint8_t>(cur[x] - paeth_predictor(left(cur, x), prev[x], left(prev, x)));
}

// Filters columns [from, to) of a row one byte at a time; returns their score.
template <std::uint8_t (*At)(const std::uint8_t*, const std::uint8_t*, std::size_t)>
std::uint64_t filter_bytes(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t from,
                           std::size_t to) {
  std::uint64_t s = 0;
  for (std::size_t x = from; x < to; ++x) s += score_of(out[x] = At(cur, prev, x));
  return s;
}

// Each filter writes width bytes to `out` and returns the row's score. The vector
// forms take column 0 byte by byte, so that every load of a left neighbour, at
// x - 1, stays inside the row.
using Filter = std::uint64_t (*)(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out,
                                 std::size_t width);

#if defined(__SSE2__)

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// True when 16 bytes and their left, upper and upper-left neighbours are all one
// value: every filter leaves zeros there, and most of a matte is such blocks.
inline bool flat(__m128i v, __m128i a, __m128i b, __m128i c) {
  const __m128i same = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)), _mm_cmpeq_epi8(v, c));
  return _mm_movemask_epi8(same) == 0xFFFF;
}

// Sum of score_of over 16 bytes, added into two 64-bit lanes.
inline __m128i add_score(__m128i acc, __m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mag = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
  return _mm_add_epi64(acc, _mm_sad_epu8(mag, zero));
}

inline std::uint64_t lanes_sum(__m128i acc) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

// Floor of (a + b) / 2: avg_epu8 rounds up, so the odd bit comes back off.
inline __m128i floor_average(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Paeth predictor on eight 16-bit lanes.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
  const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
  const __m128i abc = _mm_add_epi16(ac, bc);
  const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
  // take a when pa <= pb and pa <= pc; else b when pb <= pc; else c
  const __m128i take_a =
      _mm_andnot_si128(_mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc)), _mm_set1_epi16(-1));
  const __m128i take_b = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), _mm_set1_epi16(-1));
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
  return _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, b_or_c));
}

inline __m128i paeth_predict(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
  const __m128i hi = paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
  return _mm_packus_epi16(lo, hi);
}

std::uint64_t filter_up(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  __m128i acc = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m128i v = _mm_sub_epi8(load(cur + x), load(prev + x));
    store(out + x, v);
    acc = add_score(acc, v);
  }
  return lanes_sum(acc) + filter_bytes<up_at>(cur, prev, out, x, w);
}

std::uint64_t filter_sub(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  __m128i acc = _mm_setzero_si128();
  std::uint64_t s = filter_bytes<sub_at>(cur, prev, out, 0, 1);
  std::size_t x = 1;
  for (; x + 16 <= w; x += 16) {
    const __m128i v = _mm_sub_epi8(load(cur + x), load(cur + x - 1));
    store(out + x, v);
    acc = add_score(acc, v);
  }
  return s + lanes_sum(acc) + filter_bytes<sub_at>(cur, prev, out, x, w);
}

// Average and Paeth: the row minus a prediction from the left (a), upper (b) and
// upper-left (c) neighbours, with flat blocks written as zeros without predicting.
template <std::uint8_t (*At)(const std::uint8_t*, const std::uint8_t*, std::size_t), typename Predict>
std::uint64_t filter_predicted(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w,
                               Predict predict) {
  __m128i acc = _mm_setzero_si128();
  std::uint64_t s = filter_bytes<At>(cur, prev, out, 0, 1);
  std::size_t x = 1;
  for (; x + 16 <= w; x += 16) {
    const __m128i v = load(cur + x);
    const __m128i a = load(cur + x - 1);
    const __m128i b = load(prev + x);
    const __m128i c = load(prev + x - 1);
    if (flat(v, a, b, c)) {
      store(out + x, _mm_setzero_si128());
      continue;
    }
    const __m128i f = _mm_sub_epi8(v, predict(a, b, c));
    store(out + x, f);
    acc = add_score(acc, f);
  }
  return s + lanes_sum(acc) + filter_bytes<At>(cur, prev, out, x, w);
}

std::uint64_t filter_average(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  return filter_predicted<average_at>(cur, prev, out, w,
                                      [](__m128i a, __m128i b, __m128i) { return floor_average(a, b); });
}

std::uint64_t filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  return filter_predicted<paeth_at>(cur, prev, out, w,
                                    [](__m128i a, __m128i b, __m128i c) { return paeth_predict(a, b, c); });
}

// The four scores of a row in one pass, without writing anything: Up, Sub, Average,
// Paeth in that order.
std::array<std::uint64_t, 4> score_all(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t w) {
  const __m128i zero = _mm_setzero_si128();
  __m128i up = zero, sub = zero, avg = zero, pth = zero;
  std::array<std::uint64_t, 4> s = {score_of(up_at(cur, prev, 0)), score_of(sub_at(cur, prev, 0)),
                                    score_of(average_at(cur, prev, 0)), score_of(paeth_at(cur, prev, 0))};
  std::size_t x = 1;
  for (; x + 16 <= w; x += 16) {
    const __m128i v = load(cur + x);
    const __m128i a = load(cur + x - 1);
    const __m128i b = load(prev + x);
    const __m128i c = load(prev + x - 1);
    if (flat(v, a, b, c)) continue;  // scores 0 under every filter
    up = add_score(up, _mm_sub_epi8(v, b));
    sub = add_score(sub, _mm_sub_epi8(v, a));
    avg = add_score(avg, _mm_sub_epi8(v, floor_average(a, b)));
    pth = add_score(pth, _mm_sub_epi8(v, paeth_predict(a, b, c)));
  }
  s[0] += lanes_sum(up);
  s[1] += lanes_sum(sub);
  s[2] += lanes_sum(avg);
  s[3] += lanes_sum(pth);
  for (; x < w; ++x) {
    s[0] += score_of(up_at(cur, prev, x));
    s[1] += score_of(sub_at(cur, prev, x));
    s[2] += score_of(average_at(cur, prev, x));
    s[3] += score_of(paeth_at(cur, prev, x));
  }
  return s;
}

#else  // portable

std::uint64_t filter_up(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  return filter_bytes<up_at>(cur, prev, out, 0, w);
}
std::uint64_t filter_sub(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  return filter_bytes<sub_at>(cur, prev, out, 0, w);
}
std::uint64_t filter_average(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  return filter_bytes<average_at>(cur, prev, out, 0, w);
}
std::uint64_t filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  return filter_bytes<paeth_at>(cur, prev, out, 0, w);
}

std::array<std::uint64_t, 4> score_all(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t w) {
  std::array<std::uint64_t, 4> s{};
  for (std::size_t x = 0; x < w; ++x) {
    s[0] += score_of(up_at(cur, prev, x));
    s[1] += score_of(sub_at(cur, prev, x));
    s[2] += score_of(average_at(cur, prev, x));
    s[3] += score_of(paeth_at(cur, prev, x));
  }
  return s;
}

#endif

}  // namespace

void filter_matte_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t width, std::uint8_t* dst) {
  // Scores first, in one pass; then only the chosen filter writes the row. The
  // choice is the one a filter-by-filter search with its early stop would make.
  const auto scores = score_all(cur, prev, width);
  static constexpr FilterType kOrder[4] = {kUp, kSub, kAverage, kPaeth};
  static constexpr Filter kRun[4] = {filter_up, filter_sub, filter_average, filter_paeth};
  std::size_t best = 0;
  for (std::size_t i = 1; i < 4 && scores[best] != 0; ++i) {
    if (scores[i] <= scores[best]) best = i;
    if (scores[i] == 0) break;
  }
  dst[0] = kOrder[best];
  kRun[best](cur, prev, dst + 1, width);
}

}  // namespace tvx
