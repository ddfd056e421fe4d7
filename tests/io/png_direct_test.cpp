// The direct PNG decoder against libpng: for every layout and for damaged or unusual
// files, read_frame's decode gives exactly what libpng alone gives (the same bytes, or
// the same error text), and the direct decoder takes the files it is meant for.
#include "io/png_direct.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "fixtures.h"
#include "io/read.h"

namespace tvx {
namespace {

using fixtures::Bytes;
using fixtures::PngChunk;

// Both decoders on the same bytes: the same frame or the same error.
void expect_same_outcome(const Bytes& png) {
  // Both calls get the same name, format and bytes and differ only in the decoder they pick, so
  // any difference in the result comes from the decoder alone.
  const auto direct = decode_frame("f.png", Format::Png, png, PngDecoder::Direct);
  const auto libpng = decode_frame("f.png", Format::Png, png, PngDecoder::Libpng);
  // If only one side has a value, the streamed text is that of the side that failed: libpng's
  // error when the direct decoder succeeded, otherwise the direct one's. The ASSERT returns at
  // once, so the accesses below never touch an empty result.
  ASSERT_EQ(direct.has_value(), libpng.has_value()) << (direct ? libpng.error().message() : direct.error().message());
  // When both fail, the texts must match too, so the error wording counts, not only the fact of
  // failure.
  if (!libpng) {
    EXPECT_EQ(direct.error().message(), libpng.error().message());
    return;
  }
  EXPECT_EQ(direct->width, libpng->width);
  EXPECT_EQ(direct->height, libpng->height);
  EXPECT_EQ(direct->file_bytes, libpng->file_bytes);
  // The pixel buffers are compared whole with == rather than EXPECT_EQ, so a mismatch reports one
  // line instead of printing every byte.
  EXPECT_TRUE(direct->rgb == libpng->rgb) << "pixels differ";
}

// Fresh buffers on every call make the answer depend only on the file. Only success is returned,
// so a decline and a real error look the same here.
bool direct_takes(const Bytes& png) {
  PngDirectBuffers buffers;
  std::vector<std::uint8_t> rgb;
  return decode_png_direct(png, buffers, rgb).has_value();
}

// Samples with smooth runs and grain, so that every filter has work to do.
Bytes grain(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  // The ramp rises by 7 every 5 samples and adds up to 12 of noise. The sum can pass 255 and then
  // wraps in the cast. For example, i = 5 gives 7 plus 0 to 12.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 / 5) % 256 + rng() % 13);
  return out;
}

struct Layout {
  const char* name;
  int color;
  int depth;
  std::uint32_t width, height;
  int palette = 0;  // entries, PALETTE only
  int trns = 0;     // bytes of the tRNS chunk, 0 for none
};

// Samples per pixel by PNG colour type: 2 is RGB, 4 is gray with alpha and 6 is RGBA. Gray (0) and
// palette (3) both fall to 1.
unsigned samples_of(int color) { return color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1; }

// A file of the layout whose rows use the filters None, Sub, Up, Average and Paeth in
// turn; the stream is cut into IDAT chunks of `piece` bytes.
Bytes layout_png(const Layout& l, int level, std::size_t piece, unsigned seed) {
  // Rows are rounded up to whole bytes. Gray 1-bit at width 37 is 37 bits, so each row takes 5
  // bytes.
  const std::size_t bits = std::size_t{l.width} * samples_of(l.color) * static_cast<unsigned>(l.depth);
  const std::size_t row_bytes = (bits + 7) / 8;
  // This is the filter's byte step between pixels. Below 8 bits per pixel the product gives 0, so
  // it is raised to 1. For RGB 16 the step is 3 × 16 / 8 = 6.
  const std::size_t step = std::max<std::size_t>(1, samples_of(l.color) * static_cast<unsigned>(l.depth) / 8);
  const Bytes rows = grain(row_bytes * l.height, seed);
  std::vector<PngChunk> chunks{fixtures::ihdr_chunk(l.width, l.height, l.depth, l.color)};
  // The palette and tRNS use other seeds, so their bytes differ from the rows.
  if (l.palette > 0) chunks.push_back({"PLTE", grain(static_cast<std::size_t>(l.palette) * 3, seed + 1)});
  if (l.trns > 0) chunks.push_back({"tRNS", grain(static_cast<std::size_t>(l.trns), seed + 2)});
  // Row y uses filter y % 5: row 0 None, row 1 Sub, row 4 Paeth, and row 5 None again.
  const Bytes filtered = fixtures::filter_rows(rows, row_bytes, step, [](std::size_t y) { return int(y % 5); });
  // The compressed stream is split into IDAT chunks of `piece` bytes each, the last one shorter.
  for (auto& c : fixtures::idat_chunks(fixtures::zlib_stream(filtered, level), piece)) chunks.push_back(c);
  chunks.push_back({"IEND", {}});
  return fixtures::png_file(chunks);
}

// clang-format off
const Layout kLayouts[] = {
    {"gray 1", 0, 1, 37, 11},          {"gray 2", 0, 2, 37, 11},        {"gray 4", 0, 4, 37, 11},
    {"gray 8", 0, 8, 37, 11},          {"gray 16", 0, 16, 37, 11},      {"gray 8 tRNS", 0, 8, 9, 5, 0, 2},
    {"gray 16 tRNS", 0, 16, 9, 5, 0, 2},
    {"gray+alpha 8", 4, 8, 37, 11},    {"gray+alpha 16", 4, 16, 37, 11},
    {"RGB 8", 2, 8, 37, 11},           {"RGB 16", 2, 16, 37, 11},       {"RGB 8 tRNS", 2, 8, 9, 5, 0, 6},
    {"RGB 8 one column", 2, 8, 1, 40}, {"RGB 8 one row", 2, 8, 300, 1}, {"RGB 8 one pixel", 2, 8, 1, 1},
    {"RGBA 8", 6, 8, 37, 11},          {"RGBA 16", 6, 16, 37, 11},
    {"palette 1", 3, 1, 37, 11, 2},    {"palette 2", 3, 2, 37, 11, 4},  {"palette 4", 3, 4, 37, 11, 16},
    {"palette 8", 3, 8, 37, 11, 256},  {"palette 8 tRNS", 3, 8, 37, 11, 256, 100},
    // Indices past the palette's end read as black.
    {"palette 8 short", 3, 8, 37, 11, 5}, {"palette 2 with 256 entries", 3, 2, 37, 11, 256},
};
// clang-format on

TEST(PngDirect, EveryLayoutMatchesLibpng) {
  for (const Layout& l : kLayouts) {
    // Level 0 stores the rows uncompressed, so stored blocks are covered as well as compressed
    // ones.
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(std::string(l.name) + ", zlib level " + std::to_string(level));
      const Bytes png = layout_png(l, level, 1000, 11);
      // The direct decoder must take each of these layouts rather than pass it on, and its outcome
      // must still match libpng's.
      EXPECT_TRUE(direct_takes(png));
      expect_same_outcome(png);
    }
  }
}

// Uniform noise puts every filter through ties and extremes (a + b - c far outside
// 0..255, equal distances) many thousands of times per image, for every pixel width.
TEST(PngDirect, EveryFilterOnNoiseMatchesLibpng) {
  const Layout layouts[] = {{"gray 8", 0, 8, 301, 64},        {"gray+alpha 8", 4, 8, 301, 64},
                            {"RGB 8", 2, 8, 301, 64},         {"RGBA 8", 6, 8, 301, 64},
                            {"RGB 16", 2, 16, 301, 64},       {"RGBA 16", 6, 16, 301, 64},
                            {"gray+alpha 16", 4, 16, 301, 64}};
  for (const Layout& l : layouts) {
    // Every depth here is 8 or 16 bits, so the row size divides exactly and needs no rounding.
    const std::size_t row_bytes = std::size_t{l.width} * samples_of(l.color) * static_cast<unsigned>(l.depth) / 8;
    const std::size_t step = samples_of(l.color) * static_cast<unsigned>(l.depth) / 8;
    std::mt19937 rng(17);
    Bytes rows(row_bytes * l.height);
    // The fixed seed 17 gives the same noise on every run.
    for (auto& v : rows) v = static_cast<std::uint8_t>(rng());
    for (int filter = 0; filter <= 4; ++filter) {
      SCOPED_TRACE(std::string(l.name) + ", filter " + std::to_string(filter));
      // One filter on every row, so each of the five runs over the whole image.
      const Bytes filtered = fixtures::filter_rows(rows, row_bytes, step, [filter](std::size_t) { return filter; });
      const Bytes png = fixtures::png_file({fixtures::ihdr_chunk(l.width, l.height, l.depth, l.color),
                                            {"IDAT", fixtures::zlib_stream(filtered, 1)},
                                            {"IEND", {}}});
      EXPECT_TRUE(direct_takes(png));
      expect_same_outcome(png);
    }
  }
}

TEST(PngDirect, InterlacedFilesAreLeftToLibpng) {
  fixtures::PngSpec s;
  s.width = 33, s.height = 21, s.interlace = true;
  for (int color : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA}) {
    s.color_type = color;
    s.rows = grain(std::size_t{33} * 21 * samples_of(color), 3);
    const Bytes png = fixtures::make_png(s);
    // The direct decoder declines interlaced files, yet decode_frame's result must still match
    // libpng's.
    EXPECT_FALSE(direct_takes(png));
    expect_same_outcome(png);
  }
}

// Files libpng's writer does not make: unusual chunk layouts, damage at every level, and
// streams that zlib and libdeflate would judge differently. Whether the direct decoder
// takes a file or not, the outcome is libpng's.
TEST(PngDirect, UnusualAndDamagedFilesGiveLibpngsOutcome) {
  // 37 RGB8 pixels make 111 bytes per row, over 23 rows.
  const std::size_t row_bytes = 37 * 3;
  const Bytes rows = grain(row_bytes * 23, 5);
  // filter(f) rebuilds the filtered rows with the single filter type f on every row.
  const auto filter = [&](int f) { return fixtures::filter_rows(rows, row_bytes, 3, [f](std::size_t) { return f; }); };
  const Bytes filtered = fixtures::filter_rows(rows, row_bytes, 3, [](std::size_t y) { return int(y % 5); });
  const Bytes stream = fixtures::zlib_stream(filtered);
  const PngChunk ihdr = fixtures::ihdr_chunk(37, 23, 8, 2);
  const PngChunk iend{"IEND", {}};
  const PngChunk text{"tEXt", {'a', 0, 'b'}};
  // file() always puts IHDR first, so a bad_crc index counts IHDR as chunk 0 and the given middle
  // chunks from 1.
  const auto file = [&](std::vector<PngChunk> middle, std::vector<std::size_t> bad_crc = {}) {
    std::vector<PngChunk> all{ihdr};
    all.insert(all.end(), middle.begin(), middle.end());
    return fixtures::png_file(all, bad_crc);
  };
  // with_stream cuts the stream into 300-byte IDAT chunks and ends with IEND unless other tail
  // chunks are given.
  const auto with_stream = [&](const Bytes& s, std::vector<PngChunk> after = {PngChunk{"IEND", {}}}) {
    std::vector<PngChunk> middle = fixtures::idat_chunks(s, 300);
    middle.insert(middle.end(), after.begin(), after.end());
    return file(middle);
  };
  const Bytes plain = with_stream(stream);
  Bytes bad_adler = stream;
  // The last four bytes of a zlib stream hold its Adler-32, so flipping one bit of the last byte
  // damages only the checksum.
  bad_adler.back() ^= 0x40;
  Bytes longer = stream;
  // Three bytes follow the stream's own end: the stream is complete, but the IDAT data runs on
  // past it.
  longer.insert(longer.end(), {1, 2, 3});
  // A stream that reaches 32 KB back but whose header claims a 256-byte window.
  const Bytes far_rows = [&] {
    Bytes r = grain(std::size_t{600} * 3 * 40, 9);
    // Rows are 600 × 3 = 1800 bytes. With filter None each filtered row is 1801 bytes, so the
    // repeat at row 3 lies 3 × 1801 = 5403 bytes back, far past a 256-byte window.
    std::copy(r.begin(), r.begin() + 1800, r.begin() + 3 * 1800);  // the fourth row repeats the first
    return r;
  }();
  Bytes far_stream = fixtures::zlib_stream(fixtures::filter_rows(far_rows, 1800, 3, [](std::size_t) { return 0; }), 9);
  // The first header byte gets the window code in its top four bits and method 8 (deflate) below.
  // The second keeps its top three bits, and its five check bits are reset so the two bytes, read
  // big-endian, are a multiple of 31. Example: cinfo 0 gives 0x08; with 0x80 kept, 0x0880 is 2176,
  // 2176 % 31 is 6, so 25 is added and the byte becomes 0x99.
  const auto claim_window = [](Bytes s, unsigned cinfo) {
    s[0] = static_cast<std::uint8_t>((cinfo << 4) | 8);
    s[1] = static_cast<std::uint8_t>(s[1] & 0xe0);
    s[1] = static_cast<std::uint8_t>(s[1] + (31 - ((s[0] << 8) | s[1]) % 31) % 31);
    return s;
  };
  const auto far_file = [&](const Bytes& s) {
    // The IHDR is 600 × 40 RGB8 to match far_rows, with the whole stream in one IDAT.
    return fixtures::png_file({fixtures::ihdr_chunk(600, 40, 8, 2), PngChunk{"IDAT", s}, iend});
  };
  // Valid, but a block for every byte: several times the rows' size, past what libpng
  // lets one IDAT chunk hold.
  const auto flushed_stream = [](const Bytes& data) {
    z_stream z{};
    deflateInit(&z, 6);
    // The buffer allows 16 output bytes per input byte plus 64, since every byte is followed by a
    // full flush.
    Bytes out(data.size() * 16 + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      z.next_in = const_cast<Bytef*>(&data[i]);
      z.avail_in = 1;
      // Each call passes one byte and flushes fully, so every input byte ends a block. The last
      // byte finishes the stream instead.
      deflate(&z, i + 1 == data.size() ? Z_FINISH : Z_FULL_FLUSH);
    }
    // total_out counts the bytes actually written, and the buffer is cut to that size.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const Bytes small_rows = grain(3 * 4 * 8, 2);  // 8 rows of 4 pixels: 104 filtered bytes
  const Bytes small_filtered = fixtures::filter_rows(small_rows, 12, 3, [](std::size_t y) { return int(y % 5); });

  const struct {
    const char* name;
    Bytes png;
    // direct says whether the direct decoder should take the file; libpng's outcome is required
    // either way.
    bool direct;
  } cases[] = {
      {"plain", plain, true},
      {"one IDAT chunk", file({{"IDAT", stream}, iend}), true},
      {"one-byte IDAT chunks",
       [&] {
         std::vector<PngChunk> m = fixtures::idat_chunks(stream, 1);
         m.push_back(iend);
         return file(m);
       }(),
       true},
      {"empty IDAT chunks around the data", file({{"IDAT", {}}, {"IDAT", stream}, {"IDAT", {}}, iend}), true},
      {"ancillary chunks before and after the image",
       file({text, {"gAMA", {0, 0, 0xb1, 0x8f}}, {"IDAT", stream}, text, iend}), true},
      {"gAMA of the wrong length", file({{"gAMA", {1}}, {"IDAT", stream}, iend}), true},
      {"ancillary chunk with a bad CRC", file({text, {"IDAT", stream}, iend}, {1}), false},
      {"IDAT with a bad CRC", file({{"IDAT", stream}, iend}, {1}), false},
      {"last of several IDATs with a bad CRC",
       [&] {
         std::vector<PngChunk> m = fixtures::idat_chunks(stream, 300);
         // This is read before IEND is pushed. The last IDAT is m[m.size() - 1], which sits at
         // index m.size() in file()'s list because IHDR comes first.
         const std::size_t last = m.size();
         m.push_back(iend);
         return file(m, {last});
       }(),
       false},
      {"IEND with a bad CRC", file({{"IDAT", stream}, iend}, {2}), true},
      {"no IEND", file({{"IDAT", stream}}), true},
      {"bytes after the IDAT chunks",
       [&] {
         Bytes b = file({{"IDAT", stream}});
         // Appends a chunk length field of 9 followed by only two type bytes, so a chunk is cut
         // short after the image data.
         b.insert(b.end(), {0, 0, 0, 9, 'x', 'y'});
         return b;
       }(),
       true},
      {"wrong Adler-32", with_stream(bad_adler), false},
      {"bytes past the end of the stream", with_stream(longer), false},
      {"a second stream's IDAT after the first", file({{"IDAT", stream}, {"IDAT", stream}, iend}), false},
      {"stream one row short", with_stream(fixtures::zlib_stream(Bytes(filtered.begin(), filtered.end() - 112))),
       false},
      {"stream one byte long", with_stream(fixtures::zlib_stream([&] {
         Bytes f = filtered;
         // One zero byte past the rows' data, inside the compressed stream.
         f.push_back(0);
         return f;
       }())),
       false},
      {"stream cut short", with_stream(Bytes(stream.begin(), stream.end() - 10)), false},
      {"filter type 5", with_stream(fixtures::zlib_stream([&] {
         Bytes f = filtered;
         // Each row is 1 filter byte plus 111 data bytes, so 112 × 7 is row 7's filter byte. Only
         // types 0 to 4 exist.
         f[112 * 7] = 5;
         return f;
       }())),
       false},
      {"every row Sub", with_stream(fixtures::zlib_stream(filter(1))), true},
      {"every row Average", with_stream(fixtures::zlib_stream(filter(3))), true},
      {"every row Paeth", with_stream(fixtures::zlib_stream(filter(4))), true},
      {"unknown critical chunk before the image", file({{"ZZZZ", {1}}, {"IDAT", stream}, iend}), false},
      {"unknown critical chunk after the image", file({{"IDAT", stream}, {"ZZZZ", {1}}, iend}), true},
      {"chunk name with a digit", file({{"tE5t", {1}}, {"IDAT", stream}, iend}), false},
      {"IHDR twice", file({ihdr, {"IDAT", stream}, iend}), false},
      {"IEND before the image", file({iend, {"IDAT", stream}, iend}), false},
      {"IHDR not first", fixtures::png_file({text, ihdr, {"IDAT", stream}, iend}), false},
      {"no IDAT", file({iend}), false},
      {"PLTE in an RGB file", file({{"PLTE", {1, 2, 3}}, {"IDAT", stream}, iend}), false},
      {"tRNS of the wrong length", file({{"tRNS", {0, 1}}, {"IDAT", stream}, iend}), false},
      {"interlace method 2", fixtures::png_file({fixtures::ihdr_chunk(37, 23, 8, 2, 2), {"IDAT", stream}, iend}),
       false},
      {"bit depth 4 for RGB", fixtures::png_file({fixtures::ihdr_chunk(37, 23, 4, 2), {"IDAT", stream}, iend}), false},
      {"width 0", fixtures::png_file({fixtures::ihdr_chunk(0, 23, 8, 2), {"IDAT", stream}, iend}), false},
      {"a window shorter than the distances used", far_file(claim_window(far_stream, 0)), false},
      {"the full window", far_file(far_stream), true},
      {"a small window that holds the whole image",
       fixtures::png_file(
           {fixtures::ihdr_chunk(4, 8, 8, 2), {"IDAT", fixtures::zlib_stream(small_filtered, 6, 8)}, iend}),
       true},
      {"preset dictionary flag", with_stream([&] {
         Bytes s = stream;
         // 0x20 is the preset dictionary flag in the second header byte. claim_window keeps it
         // while it resets the check bits, so the flag is the only thing wrong.
         s[1] = static_cast<std::uint8_t>(s[1] | 0x20);
         return claim_window(s, 7);
       }()),
       false},
      {"header check bits wrong", with_stream([&] {
         Bytes s = stream;
         // Flipping the lowest bit means the two header bytes are no longer a multiple of 31.
         s[1] = static_cast<std::uint8_t>(s[1] ^ 0x01);
         return s;
       }()),
       false},
      {"a stream many times its rows' size", file({{"IDAT", {}}, {"IDAT", flushed_stream(filtered)}, iend}), false},
      {"oversized dimensions",
       [&] {
         Bytes b = plain;
         // patch_png_size rewrites only the IHDR size of an otherwise valid file.
         fixtures::patch_png_size(b, 20000, 20000);
         return b;
       }(),
       false},
      {"bad signature",
       [&] {
         Bytes b = plain;
         // Damages the second byte of the PNG signature.
         b[1] = 'Q';
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(direct_takes(c.png), c.direct);
    expect_same_outcome(c.png);
  }
  // libdeflate would inflate it; zlib, fed row by row, finds the distances too far back.
  EXPECT_FALSE(decode_frame("f.png", Format::Png, far_file(claim_window(far_stream, 0)), PngDecoder::Libpng));
}

TEST(PngDirect, PalettesMissingOrOutOfOrderGiveLibpngsOutcome) {
  // Each row holds 8 one-byte palette indices, over 4 rows. Any byte value is in range of the
  // palette below, which has 768 bytes, or 256 × 3 entries.
  const Bytes filtered = fixtures::filter_rows(grain(8 * 4, 1), 8, 1, [](std::size_t y) { return int(y % 5); });
  const Bytes stream = fixtures::zlib_stream(filtered);
  const PngChunk ihdr = fixtures::ihdr_chunk(8, 4, 8, 3);
  const PngChunk plte{"PLTE", grain(768, 4)};
  const PngChunk idat{"IDAT", stream};
  const PngChunk iend{"IEND", {}};
  const struct {
    const char* name;
    std::vector<PngChunk> chunks;
    bool direct;
  } cases[] = {
      {"no PLTE", {ihdr, idat, iend}, false},
      {"PLTE after the image", {ihdr, idat, plte, iend}, false},
      {"PLTE twice", {ihdr, plte, plte, idat, iend}, false},
      {"empty PLTE", {ihdr, {"PLTE", {}}, idat, iend}, false},
      {"PLTE not a multiple of three", {ihdr, {"PLTE", {1, 2, 3, 4}}, idat, iend}, false},
      {"tRNS before PLTE", {ihdr, {"tRNS", {1}}, plte, idat, iend}, false},
      {"tRNS longer than the palette", {ihdr, {"PLTE", {1, 2, 3}}, {"tRNS", {1, 2}}, idat, iend}, false},
      {"tRNS after the image", {ihdr, plte, idat, {"tRNS", {1}}, iend}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes png = fixtures::png_file(c.chunks);
    EXPECT_EQ(direct_takes(png), c.direct);
    expect_same_outcome(png);
  }
}

// Every way of cutting a file short.
TEST(PngDirect, TruncatedFilesGiveLibpngsError) {
  const Bytes png = layout_png({"RGBA 8", 6, 8, 20, 9}, 6, 200, 8);
  // Every prefix from the empty file up to one byte short of the whole, so each chunk boundary and
  // each cut inside a chunk is covered.
  for (std::size_t keep = 0; keep < png.size(); ++keep) {
    SCOPED_TRACE(keep);
    expect_same_outcome(Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(keep)));
  }
}

// The direct decoder holds the inflated rows as well as the frame: where that passes
// the budget and libpng's row-by-row decode does not, libpng reads the file.
TEST(PngDirect, FileOverTheDirectBudgetIsReadByLibpng) {
  const std::uint32_t side = 9472;  // 2 x 3 x side^2 is over the budget, 3 x side^2 is not
  const std::size_t row_bytes = std::size_t{side} * 3;
  // Each row is a filter byte of 0 (None) followed by 3 × side zero bytes, so the rows are the
  // pixels unchanged.
  Bytes filtered(std::size_t{side} * (row_bytes + 1), 0);
  // Skips y rows of row_bytes + 1 bytes, then the filter byte, then 3y bytes, to reach the red
  // sample of column y on every 97th row.
  for (std::size_t y = 0; y < side; y += 97) filtered[y * (row_bytes + 1) + 1 + 3 * y] = 200;  // pixel (y, y) red
  const Bytes png = fixtures::png_file(
      {fixtures::ihdr_chunk(side, side, 8, 2), {"IDAT", fixtures::zlib_stream(filtered, 1)}, {"IEND", {}}});
  filtered = {};
  EXPECT_FALSE(direct_takes(png));
  // No decoder is named here, so decode_frame's own choice is used, and the file must still
  // decode.
  const auto f = decode_frame("big.png", Format::Png, png);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Pixel (97, 97) was set red, while the red byte of its right neighbour stays 0.
  EXPECT_EQ(f->rgb[(std::size_t{97} * side + 97) * 3], 200);
  EXPECT_EQ(f->rgb[(std::size_t{97} * side + 98) * 3], 0);
}

// A reader's buffers carried from file to file, across layouts and sizes and through
// files the direct decoder declines, give what fresh buffers give.
TEST(PngDirect, ReusedBuffersGiveWhatFreshOnesGive) {
  PngDirectBuffers buffers;
  std::vector<std::uint8_t> rgb;
  const Bytes big = layout_png({"RGB 8", 2, 8, 300, 200}, 1, 8192, 1);
  const Bytes small = layout_png({"RGBA 16", 6, 16, 17, 5}, 6, 100, 2);
  // The three files differ in layout, size and IDAT piece size (8192, 100 and 100000 bytes).
  const Bytes pal = layout_png({"palette 4", 3, 4, 99, 31, 16}, 6, 100000, 3);
  Bytes bad = big;
  // Flipping a byte in the middle gives the one file whose direct decode must fail.
  bad[bad.size() / 2] ^= 0xff;
  // The order returns to each file after larger and smaller ones and after the failed one, so
  // stale buffer contents would show up.
  for (const Bytes* png : std::vector<const Bytes*>{&big, &small, &bad, &pal, &big, &small, &pal}) {
    auto fresh = decode_frame("f.png", Format::Png, *png, PngDecoder::Libpng);
    auto got = decode_png_direct(*png, buffers, rgb);
    ASSERT_EQ(got.has_value(), png != &bad);
    if (!got) continue;
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(got->rgb == fresh->rgb);
    // The frame's pixels are moved back into rgb, so the next call decodes into storage that was
    // already used.
    rgb = std::move(got->rgb);
  }
}

}  // namespace
}  // namespace tvx
