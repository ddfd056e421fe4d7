#include "io/matte_png.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "io/matte_deflate.h"
#include "platform/own_temp_file.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {
namespace {

constexpr std::uint32_t kMaxChunk = 2'147'483'647;  // PNG's chunk-length and dimension limit

enum FilterType : std::uint8_t { kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Score of a filtered byte: its value read as signed, taken absolute.
inline unsigned score_of(std::uint8_t b) { return b < 128 ? b : 256u - b; }

inline std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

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
  return static_cast<std::uint8_t>(cur[x] - paeth(left(cur, x), prev[x], left(prev, x)));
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

std::uint64_t filter_average(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  __m128i acc = _mm_setzero_si128();
  std::uint64_t s = filter_bytes<average_at>(cur, prev, out, 0, 1);
  std::size_t x = 1;
  for (; x + 16 <= w; x += 16) {
    const __m128i v = load(cur + x);
    const __m128i a = load(cur + x - 1);
    const __m128i b = load(prev + x);
    if (flat(v, a, b, load(prev + x - 1))) {
      store(out + x, _mm_setzero_si128());
      continue;
    }
    const __m128i f = _mm_sub_epi8(v, floor_average(a, b));
    store(out + x, f);
    acc = add_score(acc, f);
  }
  return s + lanes_sum(acc) + filter_bytes<average_at>(cur, prev, out, x, w);
}

std::uint64_t filter_paeth(const std::uint8_t* cur, const std::uint8_t* prev, std::uint8_t* out, std::size_t w) {
  __m128i acc = _mm_setzero_si128();
  std::uint64_t s = filter_bytes<paeth_at>(cur, prev, out, 0, 1);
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
    const __m128i f = _mm_sub_epi8(v, paeth_predict(a, b, c));
    store(out + x, f);
    acc = add_score(acc, f);
  }
  return s + lanes_sum(acc) + filter_bytes<paeth_at>(cur, prev, out, x, w);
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

// Adaptive filtering of row `cur` under row `prev` (all zeros above the first row):
// Up, Sub, Average, Paeth in that order, lowest score wins, a later filter wins a
// tie, and a zero score ends the search. Writes the filter-type byte and the
// filtered bytes to `dst` (width + 1 bytes).
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t width, std::uint8_t* dst) {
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

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Adler-32 as zlib defines it; the vector form sums 16 bytes a step (the plain and
// weighted sums), folding modulo 65521 every 5552 bytes as zlib does.
std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  constexpr std::uint32_t kBase = 65521;
  constexpr std::size_t kNmax = 5552;
  std::uint64_t a = adler & 0xffff;
  std::uint64_t b = adler >> 16;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    const std::size_t len = std::min(n, kNmax) & ~std::size_t{15};
    __m128i vs1 = zero, vs1_before = zero, vs2 = zero;
    for (std::size_t i = 0; i < len; i += 16) {
      const __m128i v = load(p + i);
      vs1_before = _mm_add_epi32(vs1_before, vs1);
      vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(v, zero));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
    }
    alignas(16) std::uint32_t s1[4], s1b[4], s2[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(s1), vs1);
    _mm_store_si128(reinterpret_cast<__m128i*>(s1b), vs1_before);
    _mm_store_si128(reinterpret_cast<__m128i*>(s2), vs2);
    b += a * len + 16 * (std::uint64_t{s1b[0]} + s1b[1] + s1b[2] + s1b[3]) +
         (std::uint64_t{s2[0]} + s2[1] + s2[2] + s2[3]);
    a += std::uint64_t{s1[0]} + s1[1] + s1[2] + s1[3];
    a %= kBase;
    b %= kBase;
    p += len;
    n -= len;
  }
#endif
  while (n > 0) {
    const std::size_t len = std::min(n, kNmax);
    for (std::size_t i = 0; i < len; ++i) {
      a += p[i];
      b += a;
    }
    a %= kBase;
    b %= kBase;
    p += len;
    n -= len;
  }
  return static_cast<std::uint32_t>((b << 16) | a);
}

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  uLong c = crc;
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    c = crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<std::uint32_t>(c);
}

// Writes a chunk at `p`: length, type, data, CRC over type and data; returns its end.
std::uint8_t* put_chunk(std::uint8_t* p, const char* type, const std::uint8_t* data, std::size_t n) {
  put_be32(p, static_cast<std::uint32_t>(n));
  std::memcpy(p + 4, type, 4);
  if (n) std::memcpy(p + 8, data, n);
  put_be32(p + 8 + n, crc_of(p + 4, n + 4));
  return p + 12 + n;
}

// Rows are compressed in pieces of about this many filtered bytes, each on its own.
// The split depends on the image size alone, so the file is the same whatever the
// number of threads; many pieces per thread even out slow and quick bands.
constexpr std::size_t kPieceBytes = std::size_t{128} * 1024;

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Deflate with a 32 KiB window, fastest level, no dictionary: (0x78 << 8 | 0x01) % 31 == 0.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};

}  // namespace

// One piece's compressed rows and what the stream's trailer needs of them.
struct MattePngWriter::Piece {
  ByteBuffer stream;
  std::uint32_t stream_crc = 0;  // CRC-32 of `stream`, for the IDAT chunk's
  std::uint32_t adler = 1;       // Adler-32 of the filtered rows
  std::size_t filtered_bytes = 0;
};

// What one thread needs to compress a piece, kept between mattes.
struct MattePngWriter::Slot {
  std::vector<std::uint8_t> zero_row;  // the row above the first
  std::unique_ptr<std::uint8_t[]> filtered;
  std::size_t capacity = 0;
  MatteDeflater deflater;
};

MattePngWriter::MattePngWriter(unsigned threads, TokenSource temp_token)
    : pool_(std::max(threads, 1u), "matte-png"), temp_token_(std::move(temp_token)) {
  slots_.resize(pool_.threads());
}

MattePngWriter::~MattePngWriter() = default;

void MattePngWriter::compress_piece(std::size_t index, std::size_t slot_index, const Image& image) {
  const std::size_t y0 = index * image.piece_rows;
  const std::size_t y1 = std::min(image.height, y0 + image.piece_rows);
  const std::size_t n = (y1 - y0) * image.stride;
  Slot& slot = slots_[slot_index];
  if (slot.capacity < n) {
    slot.filtered = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    slot.capacity = n;
  }
  const std::size_t width = image.stride - 1;
  if (y0 == 0) slot.zero_row.assign(width, 0);
  const std::uint8_t* above = y0 ? image.pixels + (y0 - 1) * width : slot.zero_row.data();
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* row = image.pixels + y * width;
    filter_row(row, above, width, slot.filtered.get() + (y - y0) * image.stride);
    above = row;
  }

  Piece& piece = pieces_[index];
  piece.adler = adler32_of(1, slot.filtered.get(), n);
  piece.filtered_bytes = n;
  piece.stream.clear();
  slot.deflater.deflate_piece({slot.filtered.get(), n}, y1 == image.height ? PieceEnd::Final : PieceEnd::Flush,
                              piece.stream);
  piece.stream_crc = crc_of(piece.stream.data(), piece.stream.size());
}

Result<void, std::string> MattePngWriter::encode_into(std::uint32_t width, std::uint32_t height,
                                                      std::span<const std::uint8_t> pixels,
                                                      std::vector<std::uint8_t>& file) {
  if (width == 0) return fail(std::string("Zero width not allowed"));
  if (height == 0) return fail(std::string("Zero height not allowed"));
  if (width > kMaxChunk || height > kMaxChunk) return fail(std::string("Image dimensions exceed the PNG limit"));
  if (pixels.size() != std::uint64_t{width} * height) return fail(std::string("Wrong data size"));

  try {
    Image image{pixels.data(), std::size_t{width} + 1, height, 0};
    image.piece_rows = std::max<std::size_t>(1, kPieceBytes / image.stride);
    const std::size_t count = (image.height + image.piece_rows - 1) / image.piece_rows;
    if (pieces_.size() < count) pieces_.resize(count);
    pool_.run(count, [&](std::size_t index, std::size_t slot) { compress_piece(index, slot, image); });
    join_pieces(width, height, count, file);
  } catch (const std::bad_alloc&) {
    return fail(std::string("out of memory"));
  }
  return {};
}

void MattePngWriter::join_pieces(std::uint32_t width, std::uint32_t height, std::size_t count,
                                 std::vector<std::uint8_t>& file) const {
  // The zlib stream: header, the pieces in order, Adler-32 of all filtered rows.
  // With one IDAT chunk, its CRC comes from the pieces' own, taken on their threads.
  std::uint32_t adler = 1;
  std::uint32_t crc = crc_of(kZlibHeader, 2, crc_of(reinterpret_cast<const std::uint8_t*>("IDAT"), 4));
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(count + 2);
  parts.emplace_back(kZlibHeader, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& piece = pieces_[i];
    adler = static_cast<std::uint32_t>(adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filtered_bytes)));
    crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.stream_crc, static_cast<z_off_t>(piece.stream.size())));
    parts.emplace_back(piece.stream.data(), piece.stream.size());
  }
  std::uint8_t trailer[4];
  put_be32(trailer, adler);
  crc = crc_of(trailer, 4, crc);
  parts.emplace_back(trailer, 4);
  std::size_t zlen = 0;
  for (const auto& part : parts) zlen += part.size();

  const std::size_t idat_chunks = (zlen + kMaxChunk - 1) / kMaxChunk;
  file.resize(8 + 25 + 12 * idat_chunks + zlen + 12);
  std::memcpy(file.data(), kSignature, 8);
  std::uint8_t ihdr[13];
  put_be32(ihdr, width);
  put_be32(ihdr + 4, height);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 0;   // grayscale
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // no interlace
  std::uint8_t* p = put_chunk(file.data() + 8, "IHDR", ihdr, sizeof ihdr);
  // The stream goes straight from the pieces into the IDAT chunks.
  std::size_t part = 0, part_at = 0;
  for (std::size_t remaining = zlen; remaining > 0;) {
    const std::size_t n = std::min<std::size_t>(kMaxChunk, remaining);
    put_be32(p, static_cast<std::uint32_t>(n));
    std::memcpy(p + 4, "IDAT", 4);  // NOLINT(bugprone-not-null-terminated-result): a chunk type, not a string
    std::uint8_t* dst = p + 8;
    for (std::size_t want = n; want > 0;) {
      const std::size_t take = std::min(want, parts[part].size() - part_at);
      if (take) std::memcpy(dst, parts[part].data() + part_at, take);
      dst += take;
      want -= take;
      part_at += take;
      if (part_at == parts[part].size()) {
        ++part;
        part_at = 0;
      }
    }
    put_be32(dst, idat_chunks == 1 ? crc : crc_of(p + 4, n + 4));
    p = dst + 4;
    remaining -= n;
  }
  put_chunk(p, "IEND", nullptr, 0);
}

Result<std::vector<std::uint8_t>, std::string> MattePngWriter::encode(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> pixels) {
  std::vector<std::uint8_t> file;
  auto done = encode_into(width, height, pixels, file);
  if (!done) return fail(std::move(done.error()));
  return file;
}

FrameResult<std::uint64_t> MattePngWriter::write(const std::filesystem::path& path, std::uint32_t width,
                                                 std::uint32_t height, std::span<const std::uint8_t> pixels) {
  const std::uint64_t want = std::uint64_t{width} * height;
  if (pixels.size() != want) return fail(FrameError(FrameError::MatteSize{path, width, height, pixels.size(), want}));

  const std::size_t name_max = name_max_in(path.parent_path());
  auto created = OwnTempFile::create([&](int) { return matte_temp_path(path, temp_token_(), name_max); });
  if (!created) return fail(io_error_at(created.error().path, OsError::from_errno(created.error().error)));
  OwnTempFile& temp = *created;

  auto encoded = encode_into(width, height, pixels, file_);
  if (!encoded) return fail(FrameError(FrameError::Decode{temp.path(), "PNG", std::move(encoded.error())}));
  if (const int err = temp.write_all(file_.data(), file_.size()))
    return fail(io_error_at(temp.path(), OsError::from_errno(err)));

  struct stat st {};
  if (::fstat(temp.fd(), &st) != 0) return fail(io_error_at(temp.path(), OsError::last()));
  if (const int err = temp.close()) return fail(io_error_at(temp.path(), OsError::from_errno(err)));
  if (const int err = temp.rename_onto(path)) return fail(io_error_at(path, OsError::from_errno(err)));
  return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path matte_temp_path(const std::filesystem::path& path, std::string_view token, std::size_t name_max) {
  std::filesystem::path png = path;
  png.replace_extension("png");
  return png.parent_path() / fitted_temp_name(png.filename().native(), "." + std::string(token) + ".part", name_max);
}

Result<std::vector<std::uint8_t>, std::string> encode_matte_png(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> pixels) {
  return MattePngWriter(1).encode(width, height, pixels);
}

FrameResult<std::uint64_t> write_matte_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels) {
  return MattePngWriter(1).write(path, width, height, pixels);
}

}  // namespace tvx
