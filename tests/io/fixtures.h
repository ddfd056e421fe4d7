// Small image files made on the fly for the frame I/O tests: PNG through libpng,
// JPEG through libjpeg, plus byte-level helpers to damage or patch them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "common/temp_dir.h"

namespace tvx::fixtures {

using Bytes = std::vector<std::uint8_t>;
using test::TempDir;

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---------------------------------------------------------------------------
// PNG

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;  // PALETTE only
  Bytes trns_alpha;                // PALETTE: one alpha per entry
  bool trns_color = false;         // gray/RGB: one transparent colour
  png_color_16 trns_value{};
  // Packed rows as libpng takes them (16-bit samples big-endian).
  Bytes rows;
  int compression = 6;
};

inline void png_fixture_error(png_structp, png_const_charp msg) { throw std::runtime_error(msg); }

inline void png_fixture_write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

inline void png_fixture_flush(png_structp) {}

// libpng reports fixture errors by exception here; these are tests, and the writer
// is given well-formed data, so the throw never crosses a live C frame in practice.
inline Bytes make_png(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fixture_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_fixture_write, png_fixture_flush);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_compression_level(png, s.compression);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns_alpha.empty()) {
    png_set_tRNS(png, info, s.trns_alpha.data(), static_cast<int>(s.trns_alpha.size()), nullptr);
  } else if (s.trns_color) {
    png_set_tRNS(png, info, nullptr, 0, &s.trns_value);
  }
  png_write_info(png, info);
  const std::size_t stride = s.rows.size() / s.height;
  std::vector<png_bytep> rows(s.height);
  for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(s.rows.data() + y * stride);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB PNG of the given pixels.
inline Bytes make_rgb_png(std::uint32_t w, std::uint32_t h, const Bytes& rgb, bool interlace = false) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.rows = rgb;
  s.interlace = interlace;
  return make_png(s);
}

// Recomputes the CRC of the chunk whose length field starts at `offset`.
inline void fix_chunk_crc(Bytes& png, std::size_t offset) {
  const std::uint32_t len = be32(&png[offset]);
  const uLong crc = crc32(0, &png[offset + 4], static_cast<uInt>(len + 4));
  put_be32(&png[offset + 8 + len], static_cast<std::uint32_t>(crc));
}

// Rewrites IHDR's width and height (with a valid CRC).
inline void patch_png_size(Bytes& png, std::uint32_t w, std::uint32_t h) {
  put_be32(&png[16], w);
  put_be32(&png[20], h);
  fix_chunk_crc(png, 8);
}

// PNG files built chunk by chunk, for the cases libpng's writer will not make: rows
// with a chosen filter each, streams with a chosen window, chunks in odd places.

struct PngChunk {
  std::string type;  // four letters
  Bytes data;
};

// The file of these chunks after the signature, each CRC computed (`bad_crc`: the
// chunks at these indexes get a wrong one).
inline Bytes png_file(const std::vector<PngChunk>& chunks, const std::vector<std::size_t>& bad_crc = {}) {
  Bytes out{137, 80, 78, 71, 13, 10, 26, 10};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const PngChunk& c = chunks[i];
    const std::size_t at = out.size();
    out.resize(at + 12 + c.data.size());
    put_be32(&out[at], static_cast<std::uint32_t>(c.data.size()));
    std::memcpy(&out[at + 4], c.type.data(), 4);
    if (!c.data.empty()) std::memcpy(&out[at + 8], c.data.data(), c.data.size());
    fix_chunk_crc(out, at);
    if (std::find(bad_crc.begin(), bad_crc.end(), i) != bad_crc.end()) out[out.size() - 1] ^= 0x01;
  }
  return out;
}

// The chunks of a file (CRCs dropped); throws on a file that does not parse.
inline std::vector<PngChunk> png_chunks(const Bytes& png) {
  std::vector<PngChunk> out;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(&png[at]);
    if (png.size() - at - 12 < len) throw std::runtime_error("chunk past the end");
    out.push_back({std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
                   Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len))});
    at += 12 + len;
  }
  return out;
}

inline PngChunk ihdr_chunk(std::uint32_t w, std::uint32_t h, int depth, int color, int interlace = 0) {
  Bytes d(13, 0);
  put_be32(&d[0], w);
  put_be32(&d[4], h);
  d[8] = static_cast<std::uint8_t>(depth);
  d[9] = static_cast<std::uint8_t>(color);
  d[12] = static_cast<std::uint8_t>(interlace);
  return {"IHDR", d};
}

// Filters packed rows (`row_bytes` each) with the filter `filter_of(y)` gives each row;
// `step` is the byte distance of one pixel (at least 1).
template <class FilterOf>
Bytes filter_rows(const Bytes& rows, std::size_t row_bytes, std::size_t step, FilterOf filter_of) {
  const std::size_t height = row_bytes ? rows.size() / row_bytes : 0;
  Bytes out;
  out.reserve(height * (row_bytes + 1));
  const Bytes zero(row_bytes, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = &rows[y * row_bytes];
    const std::uint8_t* up = y ? &rows[(y - 1) * row_bytes] : zero.data();
    const int f = filter_of(y);
    out.push_back(static_cast<std::uint8_t>(f));
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int a = i >= step ? cur[i - step] : 0, b = up[i], c = i >= step ? up[i - step] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) / 2;
      if (f == 4) {
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      }
      out.push_back(static_cast<std::uint8_t>(cur[i] - pred));
    }
  }
  return out;
}

// A zlib stream of `data` at `level` with a window of 2^window_bits bytes.
inline Bytes zlib_stream(const Bytes& data, int level = 6, int window_bits = 15) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

// The stream cut into IDAT chunks of at most `piece` bytes.
inline std::vector<PngChunk> idat_chunks(const Bytes& stream, std::size_t piece) {
  std::vector<PngChunk> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    out.push_back({"IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                 stream.begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  return out;
}

// ---------------------------------------------------------------------------
// JPEG

struct JpegSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int components = 3;  // 1 gray, 3 RGB input, 4 CMYK
  J_COLOR_SPACE in_space = JCS_RGB;
  J_COLOR_SPACE jpeg_space = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for in_space
  bool progressive = false;
  bool subsampled = true;             // libjpeg's default sampling; false: every component at full size
  int luma_h = 0, luma_v = 0;         // non-zero: the first component's sampling factors, the others' 1
  std::vector<jpeg_scan_info> scans;  // non-empty: the scan script, instead of libjpeg's
  int quality = 95;
  Bytes pixels;  // width * height * components
};

inline void jpeg_fixture_error(j_common_ptr cinfo) {
  char msg[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, msg);
  throw std::runtime_error(msg);
}

inline Bytes make_jpeg(const JpegSpec& s) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = jpeg_fixture_error;
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  cinfo.input_components = s.components;
  cinfo.in_color_space = s.in_space;
  jpeg_set_defaults(&cinfo);
  if (s.jpeg_space != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, s.jpeg_space);
  if (!s.subsampled) {
    for (int c = 0; c < cinfo.num_components; ++c)
      cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  if (s.luma_h > 0) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = c == 0 ? s.luma_h : 1;
      cinfo.comp_info[c].v_samp_factor = c == 0 ? s.luma_v : 1;
    }
  }
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&cinfo);
  if (!s.scans.empty()) {
    cinfo.scan_info = s.scans.data();
    cinfo.num_scans = static_cast<int>(s.scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{s.width} * static_cast<unsigned>(s.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(s.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

inline Bytes make_rgb_jpeg(std::uint32_t w, std::uint32_t h, const Bytes& rgb, int quality = 95) {
  JpegSpec s;
  s.width = w;
  s.height = h;
  s.pixels = rgb;
  s.quality = quality;
  return make_jpeg(s);
}

// Rewrites the frame size in the first SOFn marker.
inline void patch_jpeg_size(Bytes& jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xCF && jpeg[i + 1] != 0xC4 && jpeg[i + 1] != 0xC8 &&
        jpeg[i + 1] != 0xCC) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return;
    }
  }
  throw std::runtime_error("no SOF marker");
}

// The number of scans (SOS markers) in a JPEG file as libjpeg writes it.
inline std::size_t jpeg_scan_count(const Bytes& jpeg) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) n += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
  return n;
}

// The file with its scan number `index` (from 0; its SOS segment and coded data)
// repeated `times` more times right after it: a decoder only warns about each repeat and
// decodes it again, to the same coefficients, so the image stays the same.
inline Bytes repeat_jpeg_scan(const Bytes& jpeg, std::size_t index, std::size_t times) {
  std::size_t sos = 2;
  for (std::size_t seen = 0;; ++sos) {
    while (sos + 4 <= jpeg.size() && !(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) ++sos;
    if (sos + 4 > jpeg.size()) throw std::runtime_error("no scan to repeat");
    if (seen++ == index) break;
  }
  std::size_t end = sos + 2 + (std::size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
  // The coded data ends at the first marker that is neither a stuffed byte nor a restart.
  while (end + 1 < jpeg.size() &&
         !(jpeg[end] == 0xFF && jpeg[end + 1] != 0x00 && (jpeg[end + 1] < 0xD0 || jpeg[end + 1] > 0xD7)))
    ++end;
  const auto at = [&](std::size_t i) { return jpeg.begin() + static_cast<std::ptrdiff_t>(i); };
  Bytes out(jpeg.begin(), at(end));
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), at(sos), at(end));
  out.insert(out.end(), at(end), jpeg.end());
  return out;
}

inline Bytes repeat_first_jpeg_scan(const Bytes& jpeg, std::size_t times) { return repeat_jpeg_scan(jpeg, 0, times); }

// A progressive colour JPEG of `rgb` whose luma is sampled 4x4 and whose components each
// have scans of their own: DC, then AC 1..63. Scan 4, the first chroma AC scan, visits
// an eighteenth of the image's blocks, so it can be repeated hundreds of times cheaply.
inline constexpr std::size_t kSmallChromaScan = 4;
inline Bytes small_chroma_scans_jpeg(std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
  JpegSpec s;
  s.width = w, s.height = h, s.pixels = rgb, s.luma_h = 4, s.luma_v = 4;
  for (int band = 0; band < 2; ++band) {
    for (int c = 0; c < 3; ++c) s.scans.push_back({1, {c}, band ? 1 : 0, band ? 63 : 0, 0, 0});
  }
  return make_jpeg(s);
}

// A grey progressive JPEG that makes a decoder pass over every block once per scan for
// a few bytes a scan: one first AC scan and `refinements` refinement scans of band
// 1..63, each coded as end-of-band runs of up to 32,767 blocks. libjpeg only warns about
// the missing DC scan and the repeated refinements; it decodes to flat grey 128.
inline Bytes jpeg_scan_bomb(std::uint16_t width, std::uint16_t height, std::size_t refinements) {
  Bytes out{0xFF, 0xD8};
  const auto segment = [&](std::uint8_t marker, const Bytes& body) {
    const std::size_t length = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out.insert(out.end(), body.begin(), body.end());
  };
  Bytes quant(65, 1);
  quant[0] = 0;  // table 0, 8-bit entries
  segment(0xDB, quant);
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  segment(0xC2, {8, hi(height), lo(height), hi(width), lo(width), 1, 1, 0x11, 0});
  // AC table 0: EOB14 (runs of 16,384 to 32,767) coded "0", EOB0..EOB13 five bits each.
  Bytes huffman(17, 0);
  huffman[0] = 0x10;
  huffman[1] = 1;
  huffman[5] = 14;
  huffman.push_back(0xE0);
  for (std::uint8_t r = 0; r < 14; ++r) huffman.push_back(static_cast<std::uint8_t>(r << 4));
  segment(0xC4, huffman);

  // Entropy-coded bits, most significant first, a 0xFF byte followed by a stuffed 0.
  std::uint32_t acc = 0;
  int held = 0;
  const auto put_bits = [&](std::uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc = (acc << 1) | ((bits >> i) & 1);
      if (++held == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        if (acc == 0xFF) out.push_back(0);
        acc = 0, held = 0;
      }
    }
  };
  const std::size_t blocks = std::size_t{(width + 7u) / 8u} * ((height + 7u) / 8u);
  for (std::size_t scan = 0; scan <= refinements; ++scan) {
    // First scan: Ah 0, Al 1; refinements: Ah 1, Al 0.
    segment(0xDA, {1, 1, 0x00, 1, 63, static_cast<std::uint8_t>(scan == 0 ? 0x01 : 0x10)});
    for (std::size_t left = blocks; left > 0;) {
      const auto run = static_cast<std::uint32_t>(std::min<std::size_t>(left, 32767));
      int r = 0;
      while ((run >> (r + 1)) != 0) ++r;
      if (r == 14) {
        put_bits(0, 1);
      } else {
        put_bits(16 + static_cast<std::uint32_t>(r), 5);
      }
      put_bits(run - (1u << r), r);
      left -= run;
    }
    if (held > 0) put_bits(0xFF, 8 - held);  // pad the last byte with ones
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// ---------------------------------------------------------------------------
// Pixels

// A smooth, detailed RGB test image: gradients plus a few hard edges.
inline Bytes test_rgb(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) ? 200 : 40);
    }
  }
  return px;
}

// A matte as the engine makes them: large fully transparent and fully opaque areas, a
// soft ramp along the edges of an ellipse and a few smaller blobs, plus a thin hair.
inline Bytes realistic_matte(std::uint32_t w, std::uint32_t h) {
  Bytes m(std::size_t{w} * h);
  struct Blob {
    double cx, cy, rx, ry;
  };
  const Blob blobs[] = {{0.5, 0.6, 0.22, 0.45}, {0.5, 0.18, 0.08, 0.12}, {0.8, 0.75, 0.05, 0.2}};
  const double soft = 6.0;  // pixels of ramp
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      double a = 0;
      for (const Blob& b : blobs) {
        const double dx = (x - b.cx * w) / (b.rx * w), dy = (y - b.cy * h) / (b.ry * h);
        const double d = (std::sqrt(dx * dx + dy * dy) - 1.0) * std::min(b.rx * w, b.ry * h);  // ~pixels outside
        a = std::max(a, std::clamp(0.5 - d / soft, 0.0, 1.0));
      }
      const double hair = std::abs(x - (0.3 * w + 0.1 * w * std::sin(y * 0.02)));
      if (y < h * 0.7 && hair < 1.5) a = std::max(a, 0.6 - hair * 0.3);
      m[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return m;
}

}  // namespace tvx::fixtures
