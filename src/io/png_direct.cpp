#include "io/png_direct.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "io/byte_counts.h"
#include "io/paeth.h"
#include "io/read.h"
#include "io/rgb8_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {

std::uint8_t* ScratchBytes::reserve(std::size_t n) {
  if (capacity_ < n) {
    data_.reset();  // the old bytes are not needed: free them before the new block
    capacity_ = 0;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    capacity_ = n;
  }
  return data_.get();
}

void PngDirectBuffers::FreeInflater::operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }

namespace {

// Rows are read a few bytes past their end by the vector loops (a three-byte pixel is
// loaded as four); 16 bytes, one SSE2 register, cover any load that starts in the row.
constexpr std::size_t kPad = 16;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint32_t chunk_type(const char (&name)[5]) {
  return (std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8) | static_cast<std::uint8_t>(name[3]);
}
constexpr std::uint32_t kIHDR = chunk_type("IHDR");
constexpr std::uint32_t kPLTE = chunk_type("PLTE");
constexpr std::uint32_t kIDAT = chunk_type("IDAT");
constexpr std::uint32_t ktRNS = chunk_type("tRNS");

constexpr std::array<std::uint8_t, 8> kSignature{137, 80, 78, 71, 13, 10, 26, 10};

enum ColorType : std::uint8_t { Gray = 0, Rgb = 2, Palette = 3, GrayAlpha = 4, Rgba = 6 };

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned depth = 0;
  unsigned color = 0;
  unsigned samples() const {
    switch (color) {
      case Rgb: return 3;
      case GrayAlpha: return 2;
      case Rgba: return 4;
      default: return 1;
    }
  }
  std::uint64_t row_bytes() const { return (std::uint64_t{width} * samples() * depth + 7) / 8; }
  // The byte distance the filters look back: a whole pixel, at least one byte.
  unsigned filter_step() const { return std::max(1u, samples() * depth / 8); }
};

bool valid_depth(unsigned color, unsigned depth) {
  switch (color) {
    case Gray: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case Palette: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case Rgb:
    case GrayAlpha:
    case Rgba: return depth == 8 || depth == 16;
    default: return false;
  }
}

// IHDR as libpng takes it without complaint, non-interlaced only.
std::optional<Header> parse_ihdr(const std::uint8_t* d, std::uint32_t length) {
  if (length != 13) return std::nullopt;
  Header h;
  h.width = be32(d);
  h.height = be32(d + 4);
  h.depth = d[8];
  h.color = d[9];
  const bool in_range = h.width >= 1 && h.width <= 0x7fffffffu && h.height >= 1 && h.height <= 0x7fffffffu;
  if (!in_range || !valid_depth(h.color, h.depth) || d[10] != 0 || d[11] != 0 || d[12] != 0) return std::nullopt;
  return h;
}

struct Chunk {
  std::uint32_t length;
  std::uint32_t type;
  const std::uint8_t* data;
};

// A chunk whose name is four ASCII letters and whose CRC is right, within the bytes.
std::optional<Chunk> read_chunk(std::span<const std::uint8_t> bytes, std::size_t pos) {
  if (bytes.size() - pos < 12) return std::nullopt;
  const std::uint8_t* p = bytes.data() + pos;
  const std::uint32_t length = be32(p);
  if (length > 0x7fffffffu || bytes.size() - pos - 12 < length) return std::nullopt;
  for (int i = 4; i < 8; ++i) {
    const auto c = static_cast<std::uint8_t>(p[i] | 0x20);
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  if (libdeflate_crc32(0, p + 4, std::size_t{length} + 4) != be32(p + 8 + length)) return std::nullopt;
  return Chunk{length, be32(p + 4), p + 8};
}

bool is_critical(std::uint32_t type) { return (type & 0x20000000u) == 0; }

struct Parsed {
  Header header;
  std::array<std::uint8_t, std::size_t{256} * 3> palette{};  // entries past the chunk's stay black
  bool has_trns = false;
  std::vector<Chunk> idat;  // the run of consecutive IDAT chunks
};

bool accept_plte(Parsed& p, const Chunk& c, bool seen) {
  if (p.header.color != Palette || seen || c.length == 0 || c.length > 768 || c.length % 3 != 0) return false;
  const std::size_t entries = std::min<std::size_t>(c.length / 3, std::size_t{1} << p.header.depth);
  std::memcpy(p.palette.data(), c.data, entries * 3);
  return true;
}

bool accept_trns(Parsed& p, const Chunk& c, std::size_t palette_entries) {
  if (p.has_trns) return false;
  p.has_trns = true;
  switch (p.header.color) {
    case Gray: return c.length == 2;
    case Rgb: return c.length == 6;
    case Palette: return palette_entries > 0 && c.length >= 1 && c.length <= palette_entries;
    default: return false;
  }
}

// The chunks from the signature to the end of the first run of IDAT chunks, when
// libpng reads them the same way. What follows that run libpng does not read.
std::optional<Parsed> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) {
    return std::nullopt;
  }
  std::size_t pos = kSignature.size();
  auto first = read_chunk(bytes, pos);
  if (!first || first->type != kIHDR) return std::nullopt;
  Parsed p;
  const auto header = parse_ihdr(first->data, first->length);
  if (!header) return std::nullopt;
  p.header = *header;
  pos += 12 + std::size_t{first->length};
  std::size_t palette_entries = 0;
  for (;;) {
    auto c = read_chunk(bytes, pos);
    if (!c) return std::nullopt;
    pos += 12 + std::size_t{c->length};
    if (c->length > kDecodeBudget) return std::nullopt;  // past libpng's limit for one chunk
    if (c->type == kIDAT) {
      if (p.header.color == Palette && palette_entries == 0) return std::nullopt;
      p.idat.push_back(*c);
      break;
    }
    if (c->type == kPLTE) {
      if (!accept_plte(p, *c, palette_entries != 0)) return std::nullopt;
      palette_entries = std::min<std::size_t>(c->length / 3, std::size_t{1} << p.header.depth);
    } else if (c->type == ktRNS) {
      if (!accept_trns(p, *c, palette_entries)) return std::nullopt;
    } else if (is_critical(c->type)) {
      return std::nullopt;  // IHDR again, IEND before the image, or one libpng does not know
    }
  }
  while (bytes.size() - pos >= 8 && be32(bytes.data() + pos + 4) == kIDAT) {
    auto c = read_chunk(bytes, pos);
    if (!c) return std::nullopt;
    pos += 12 + std::size_t{c->length};
    p.idat.push_back(*c);
  }
  return p;
}

// What libpng holds at its peak for this file (the reader's own count, with an alpha
// channel assumed whenever a tRNS chunk is there): over the budget, libpng refuses it.
std::uint64_t libpng_held(const Header& h, bool trns) {
  unsigned channels = h.samples();
  unsigned bytes_per_sample = h.depth == 16 ? 2 : 1;
  if (h.color == Palette) channels = 3;
  if (trns && (h.color == Gray || h.color == Rgb || h.color == Palette)) ++channels;
  const std::uint64_t frame = mul_sat(std::uint64_t{h.width} * h.height, 3);
  const std::uint64_t row = std::uint64_t{h.width} * channels * bytes_per_sample;
  const bool rgb8 = channels == 3 && bytes_per_sample == 1;
  return add_sat(add_sat(frame, rgb8 ? 0 : row), 2 * (row + 64));  // as png_decode_bytes in png_libpng.cpp
}

// The longest IDAT chunk libpng's length check lets through for this image in any case:
// its limit grows with the image (the rows plus deflate's overhead of a few bytes per
// block, counted per row or per 32566 bytes) and with the decode budget it is given.
std::uint64_t idat_chunk_limit(const Header& h, std::uint64_t filtered, std::uint64_t libpng_bytes) {
  const std::uint64_t row_factor =
      std::min<std::uint64_t>(std::uint64_t{h.width} * h.samples() * (h.depth > 8 ? 2 : 1) + 1, 32566);
  const std::uint64_t by_image = add_sat(filtered, 6 + 5 * (filtered / row_factor + 1));
  return std::min(by_image, budget_left(libpng_bytes));
}

// zlib checks distances against the window the stream's header names; libdeflate does
// not. A stream is taken when no distance can reach past that window.
bool window_covers(std::uint8_t cmf, std::uint64_t filtered) {
  const unsigned cinfo = cmf >> 4;
  return (cmf & 0x0f) == 8 && cinfo <= 7 && (cinfo == 7 || filtered <= (std::uint64_t{1} << (cinfo + 8)));
}

// ---------------------------------------------------------------------------
// Unfiltering. `prev` is the row above, unfiltered (zeros above the first row); `out`
// may be `in`. A three-byte pixel is loaded as four bytes, so `in` and `prev` are
// followed by at least one readable byte (the next row, or padding).

void unfilter_up(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(x, b));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
}

void unfilter_scalar(unsigned filter, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out,
                     std::size_t n, unsigned step) {
  const std::size_t lead = std::min<std::size_t>(step, n);
  switch (filter) {
    case 1:
      for (std::size_t i = 0; i < lead; ++i) out[i] = in[i];
      for (std::size_t i = lead; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - step]);
      return;
    case 3:
      for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(in[i] + (prev[i] >> 1));
      for (std::size_t i = lead; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(in[i] + ((out[i - step] + prev[i]) >> 1));
      }
      return;
    default:
      for (std::size_t i = 0; i < lead; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
      for (std::size_t i = lead; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(in[i] + paeth_predictor(out[i - step], prev[i], prev[i - step]));
      }
      return;
  }
}

#if defined(__SSE2__)
// Three- and four-byte pixels, one pixel per step with its channels side by side: the
// chain from pixel to pixel is what limits these filters.
template <unsigned Step>
__m128i load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);  // for three-byte pixels, one byte more (within the padding)
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <unsigned Step>
void store_pixel(std::uint8_t* p, __m128i v) {
  const auto bits = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &bits, Step);
}

template <unsigned Step>
void unfilter_sub_sse2(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  __m128i a = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += Step) {
    a = _mm_add_epi8(load_pixel<Step>(in + i), a);
    store_pixel<Step>(out + i, a);
  }
}

// Works on complements, where the floored mean of a and b is the complement of the
// rounded-up mean of ~a and ~b: the chain from pixel to pixel is then one mean and one
// subtraction (~a' = mean(~a, ~b) - x).
template <unsigned Step>
void unfilter_avg_sse2(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
  const __m128i ones = _mm_set1_epi8(-1);
  __m128i not_a = ones;
  for (std::size_t i = 0; i < n; i += Step) {
    const __m128i not_b = _mm_xor_si128(load_pixel<Step>(prev + i), ones);
    not_a = _mm_sub_epi8(_mm_avg_epu8(not_a, not_b), load_pixel<Step>(in + i));
    store_pixel<Step>(out + i, _mm_xor_si128(not_a, ones));
  }
}

// Paeth picks a (left), b (above) or c (above left), whichever is nearest to
// a + b - c, preferring a, then b. With d = b - c that choice is a comparison of a with
// bounds made of b and c alone: a when a >= max(b, 3c - 2b) or a <= min(b, 3c - 2b);
// otherwise b or c by which side of (3c - b) / 2 a lies on (which side means b depends
// on the sign of d). Everything but those comparisons is worked out before the left
// pixel is known, which keeps the chain from pixel to pixel short. 16-bit lanes.
template <unsigned Step>
void unfilter_paeth_sse2(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xff);
  const __m128i one = _mm_set1_epi16(1);
  __m128i a = zero;
  __m128i c = zero;
  for (std::size_t i = 0; i < n; i += Step) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel<Step>(prev + i), zero);
    const __m128i x = _mm_unpacklo_epi8(load_pixel<Step>(in + i), zero);
    const __m128i d = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(c, _mm_add_epi16(d, d));  // 3c - 2b
    const __m128i a_above = _mm_sub_epi16(_mm_max_epi16(b, q), one);
    const __m128i a_below = _mm_add_epi16(_mm_min_epi16(b, q), one);
    const __m128i d_negative = _mm_cmpgt_epi16(zero, d);
    const __m128i r = _mm_sub_epi16(_mm_add_epi16(c, _mm_add_epi16(c, c)), b);  // 3c - b
    // a > half  <=>  2a > r - 1 when d >= 0, 2a > r when d < 0
    const __m128i half = _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(r, one), d_negative), 1);
    const __m128i xb = _mm_and_si128(_mm_add_epi16(x, b), low);
    const __m128i xc = _mm_and_si128(_mm_add_epi16(x, c), low);
    const __m128i b_or_c = _mm_xor_si128(xb, xc);
    const __m128i at_or_below = _mm_xor_si128(xc, _mm_and_si128(b_or_c, d_negative));  // a <= half
    // the chain
    const __m128i take_a = _mm_or_si128(_mm_cmpgt_epi16(a, a_above), _mm_cmpgt_epi16(a_below, a));
    const __m128i other = _mm_xor_si128(at_or_below, _mm_and_si128(b_or_c, _mm_cmpgt_epi16(a, half)));
    const __m128i xa = _mm_and_si128(_mm_add_epi16(x, a), low);
    a = _mm_or_si128(_mm_and_si128(take_a, xa), _mm_andnot_si128(take_a, other));
    store_pixel<Step>(out + i, _mm_packus_epi16(a, a));
    c = b;
  }
}

template <unsigned Step>
void unfilter_pixels_sse2(unsigned filter, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out,
                          std::size_t n) {
  switch (filter) {
    case 1: unfilter_sub_sse2<Step>(in, out, n); return;
    case 3: unfilter_avg_sse2<Step>(in, prev, out, n); return;
    default: unfilter_paeth_sse2<Step>(in, prev, out, n); return;
  }
}
#endif

// Reverses one row's filter; false for a filter type PNG does not define.
bool unfilter_row(unsigned filter, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n,
                  unsigned step) {
  switch (filter) {
    case 0:
      if (out != in) std::memcpy(out, in, n);
      return true;
    case 2: unfilter_up(in, prev, out, n); return true;
    case 1:
    case 3:
    case 4:
#if defined(__SSE2__)
      if (step == 3) {
        unfilter_pixels_sse2<3>(filter, in, prev, out, n);
        return true;
      }
      if (step == 4) {
        unfilter_pixels_sse2<4>(filter, in, prev, out, n);
        return true;
      }
#endif
      unfilter_scalar(filter, in, prev, out, n, step);
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// One unfiltered row into RGB8, by the libpng reader's rules.

void convert_row(const Parsed& p, const std::uint8_t* src, std::uint8_t* dst) {
  const Header& h = p.header;
  const std::uint32_t w = h.width;
  if (h.color == Palette || (h.color == Gray && h.depth < 8)) {
    const unsigned depth = h.depth;
    const unsigned mask = (1u << depth) - 1;
    const unsigned per_byte = 8 / depth;
    const unsigned scale = 255 / mask;  // 255, 85, 17 or 1
    for (std::uint32_t x = 0; x < w; ++x, dst += 3) {
      const unsigned shift = 8 - depth * (x % per_byte + 1);
      const unsigned v = (src[x / per_byte] >> shift) & mask;
      if (h.color == Palette) {
        std::memcpy(dst, &p.palette[std::size_t{v} * 3], 3);
      } else {
        dst[0] = dst[1] = dst[2] = static_cast<std::uint8_t>(v * scale);
      }
    }
    return;
  }
  row_to_rgb8(src, dst, w, h.samples(), h.depth / 8);
}

// The stream of the IDAT run in one piece: in place when one chunk (`whole`) holds all
// of it.
std::span<const std::uint8_t> gather_stream(const Parsed& p, const Chunk* whole, std::uint64_t total,
                                            ScratchBytes& idat) {
  if (whole) return {whole->data, whole->length};
  std::uint8_t* out = idat.reserve(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (const Chunk& c : p.idat) {
    std::memcpy(out + at, c.data, c.length);
    at += c.length;
  }
  return {out, at};
}

// Unfilters every row and converts it into `rgb`. The 8-bit RGB rows are unfiltered
// straight into the frame (the row above is the frame's); the rest in place first.
bool unfilter_image(const Parsed& p, std::uint8_t* filtered, std::uint8_t* zero_row, std::uint8_t* rgb) {
  const Header& h = p.header;
  const auto row_bytes = static_cast<std::size_t>(h.row_bytes());
  const std::size_t frame_stride = std::size_t{h.width} * 3;
  const unsigned step = h.filter_step();
  const bool direct = h.color == Rgb && h.depth == 8;
  const std::uint8_t* prev = zero_row;
  for (std::uint32_t y = 0; y < h.height; ++y) {
    std::uint8_t* row = filtered + std::size_t{y} * (row_bytes + 1);
    std::uint8_t* dst = rgb + std::size_t{y} * frame_stride;
    std::uint8_t* out = direct ? dst : row + 1;
    if (!unfilter_row(row[0], row + 1, prev, out, row_bytes, step)) return false;
    if (!direct) convert_row(p, out, dst);
    prev = out;
  }
  return true;
}

std::optional<Frame> decode(std::span<const std::uint8_t> bytes, PngDirectBuffers& buffers,
                            std::vector<std::uint8_t>& rgb) {
  auto parsed = parse(bytes);
  if (!parsed) return std::nullopt;
  const Parsed& p = *parsed;
  const Header& h = p.header;
  const std::uint64_t row_bytes = h.row_bytes();
  const std::uint64_t filtered = mul_sat(row_bytes + 1, h.height);
  const std::uint64_t libpng_bytes = libpng_held(h, p.has_trns);
  if (libpng_bytes > kDecodeBudget) return std::nullopt;

  std::uint64_t stream_bytes = 0;
  const std::uint64_t chunk_limit = idat_chunk_limit(h, filtered, libpng_bytes);
  for (const Chunk& c : p.idat) {
    if (c.length > chunk_limit) return std::nullopt;
    stream_bytes += c.length;
  }
  const Chunk* whole = nullptr;  // the chunk that holds the whole stream, if one does
  for (const Chunk& c : p.idat) {
    if (c.length == stream_bytes) whole = &c;
  }
  const bool one_chunk = whole != nullptr;
  const std::uint64_t frame = mul_sat(std::uint64_t{h.width} * h.height, 3);
  const std::uint64_t held =
      add_sat(add_sat(frame, add_sat(filtered, kPad)), add_sat(one_chunk ? 0 : stream_bytes, row_bytes + kPad));
  if (held > kDecodeBudget || stream_bytes < 2) return std::nullopt;

  const std::span<const std::uint8_t> stream = gather_stream(p, whole, stream_bytes, buffers.idat);
  if (!window_covers(stream[0], filtered)) return std::nullopt;
  if (!buffers.inflater) {
    buffers.inflater.reset(libdeflate_alloc_decompressor());
    if (!buffers.inflater) return std::nullopt;
  }
  const auto filtered_size = static_cast<std::size_t>(filtered);
  std::uint8_t* rows = buffers.filtered.reserve(filtered_size + kPad + static_cast<std::size_t>(row_bytes) + kPad);
  std::size_t used = 0;
  const libdeflate_result r = libdeflate_zlib_decompress_ex(buffers.inflater.get(), stream.data(), stream.size(), rows,
                                                            filtered_size, &used, nullptr);
  if (r != LIBDEFLATE_SUCCESS || used != stream.size()) return std::nullopt;
  std::memset(rows + filtered_size, 0, kPad);
  std::uint8_t* zero_row = rows + filtered_size + kPad;
  std::memset(zero_row, 0, static_cast<std::size_t>(row_bytes) + kPad);

  // Growing never moves the buffer; old bytes too few to hold the frame are not copied.
  const auto frame_size = static_cast<std::size_t>(frame);
  if (rgb.capacity() < frame_size) {
    rgb.clear();
    rgb.reserve(frame_size);
  }
  rgb.resize(frame_size);
  if (!unfilter_image(p, rows, zero_row, rgb.data())) return std::nullopt;
  Frame f;
  f.rgb = std::move(rgb);
  f.width = h.width;
  f.height = h.height;
  f.file_bytes = bytes.size();
  return f;
}

}  // namespace

std::optional<Frame> decode_png_direct(std::span<const std::uint8_t> bytes, PngDirectBuffers& buffers,
                                       std::vector<std::uint8_t>& rgb) {
  try {
    return decode(bytes, buffers, rgb);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tvx
