#include "io/png_libpng.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "io/byte_counts.h"
#include "io/frame_decode.h"
#include "io/rgb8_rows.h"

namespace tvx {
namespace {

// A decoded row's layout, before its conversion to RGB8.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;  // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  unsigned bytes_per_sample = 1;
  std::size_t row_bytes() const { return std::size_t{width} * channels * bytes_per_sample; }
};

// Errors leave libpng by longjmp, so the functions holding setjmp keep only trivially
// destructible locals; every C++ object lives in the caller.

struct PngContext {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char error[200];  // libpng's messages hold at most 196 bytes of text after a chunk's name
  std::jmp_buf jump;
};

extern "C" void png_on_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message ? message : "unknown error");
  std::longjmp(ctx->jump, 1);
}

extern "C" void png_on_warning(png_structp, png_const_charp) {}

extern "C" void png_on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (length > ctx->size - ctx->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, ctx->data + ctx->pos, length);
  ctx->pos += length;
}

class PngReader {
 public:
  explicit PngReader(PngContext* ctx) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, png_on_error, png_on_warning);
    if (png_) info_ = png_create_info_struct(png_);
    if (png_ && info_) png_set_read_fn(png_, ctx, png_on_read);
  }
  ~PngReader() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The decoder's output layout after expansion, from the header alone: palette to RGB,
// low-bit gray to 8 bits, tRNS to an alpha channel; 16-bit samples stay 16-bit.
Layout png_output_layout(png_structp png, png_infop info) {
  Layout l;
  l.width = png_get_image_width(png, info);
  l.height = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  l.bytes_per_sample = png_get_bit_depth(png, info) == 16 ? 2 : 1;
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: l.channels = trns ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: l.channels = 2; break;
    case PNG_COLOR_TYPE_RGB: l.channels = trns ? 4 : 3; break;
    case PNG_COLOR_TYPE_PALETTE:
      l.channels = trns ? 4 : 3;
      l.bytes_per_sample = 1;
      break;
    default: l.channels = 4; break;
  }
  return l;
}

// Reads the header up to the first image data; fills `layout` with the output layout.
bool png_read_header(PngContext* ctx, png_structp png, png_infop info, Layout* layout, bool* interlaced) {
  if (setjmp(ctx->jump)) return false;
  // The pixel budget is ours; libpng's own caps (1,000,000 pixels per side) would
  // refuse frames the budget allows.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(kDecodeBudget));
  // Only the critical chunks and tRNS shape the pixels; colour chunks are not applied,
  // so nothing else is parsed.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  *layout = png_output_layout(png, info);
  *interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  return true;
}

bool is_rgb8(const Layout& l) { return l.channels == 3 && l.bytes_per_sample == 1; }

// What a PNG decode holds at its peak: the RGB8 frame; the decoded rows before their
// conversion (the whole image with its row table when interlaced, since every pass
// lands before any row is complete; else one row, none when the decoded layout already
// is RGB8); and libpng's own current and previous row, a little padding included.
std::uint64_t png_decode_bytes(const Layout& l, bool interlaced) {
  const std::uint64_t row = l.row_bytes();
  std::uint64_t decoded = 0;
  if (interlaced) {
    decoded = add_sat(mul_sat(row, l.height), mul_sat(l.height, sizeof(png_bytep)));
  } else if (!is_rgb8(l)) {
    decoded = row;
  }
  // libpng's two row buffers: each the row, its filter byte, a spare pixel (8 bytes at
  // most) and 48 bytes for alignment, so the row and under 64 bytes more.
  return add_sat(add_sat(frame_bytes(l.width, l.height), decoded), 2 * (row + 64));
}

// Sets up the expansion (this allocates libpng's row buffers, so it runs only once the
// size has passed the budget) and checks that libpng agrees on the layout.
bool png_start_image(PngContext* ctx, png_structp png, png_infop info, const Layout* want, int* passes) {
  if (setjmp(ctx->jump)) return false;
  png_set_expand(png);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const unsigned depth = png_get_bit_depth(png, info) == 16 ? 2 : 1;
  if (png_get_channels(png, info) != want->channels || depth != want->bytes_per_sample) {
    png_error(png, "unexpected decoded layout");
  }
  return true;
}

// Interlaced images: all passes land in `rows` before any row is complete.
bool png_read_whole(PngContext* ctx, png_structp png, png_bytepp rows) {
  if (setjmp(ctx->jump)) return false;
  png_read_image(png, rows);
  return true;
}

// Non-interlaced: one row at a time into `row`, or straight into the frame when the
// decoded layout already is RGB8.
bool png_read_rows(PngContext* ctx, png_structp png, const Layout* l, png_bytep row, FrameRows* out) {
  if (setjmp(ctx->jump)) return false;
  for (std::uint32_t y = 0; y < l->height; ++y) {
    std::uint8_t* dst = out->rows(y, 1);
    if (is_rgb8(*l)) {
      png_read_row(png, dst, nullptr);
    } else {
      png_read_row(png, row, nullptr);
      row_to_rgb8(row, dst, l->width, l->channels, l->bytes_per_sample);
    }
  }
  return true;
}

}  // namespace

FrameResult<Frame> decode_png_libpng(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     std::vector<std::uint8_t>&& rgb) {
  constexpr Format fmt = Format::Png;
  auto ctx = std::make_unique<PngContext>();
  ctx->data = bytes.data();
  ctx->size = bytes.size();
  ctx->pos = 0;
  ctx->error[0] = '\0';
  PngReader reader(ctx.get());
  if (!reader.ok()) return fail(decode_error(path, fmt, "out of memory"));
  Layout l;
  bool interlaced = false;
  if (!png_read_header(ctx.get(), reader.png(), reader.info(), &l, &interlaced)) {
    return fail(decode_error(path, fmt, ctx->error));
  }
  const std::uint64_t held = png_decode_bytes(l, interlaced);
  if (held > kDecodeBudget) return fail(over_budget_error(path, fmt));
  png_set_chunk_malloc_max(reader.png(), static_cast<png_alloc_size_t>(budget_left(held)));
  int passes = 1;
  if (!png_start_image(ctx.get(), reader.png(), reader.info(), &l, &passes)) {
    return fail(decode_error(path, fmt, ctx->error));
  }

  FrameRows out(l.width, l.height, bytes.size(), std::move(rgb));
  if (passes == 1) {
    std::vector<std::uint8_t> row(is_rgb8(l) ? 0 : l.row_bytes());
    if (!png_read_rows(ctx.get(), reader.png(), &l, row.data(), &out)) {
      return fail(decode_error(path, fmt, ctx->error));
    }
    return std::move(out).done();
  }
  // Every pass writes its own pixels, so together they fill the buffer.
  auto image = std::make_unique_for_overwrite<std::uint8_t[]>(l.row_bytes() * l.height);
  std::vector<png_bytep> rows(l.height);
  for (std::uint32_t y = 0; y < l.height; ++y) rows[y] = image.get() + std::size_t{y} * l.row_bytes();
  if (!png_read_whole(ctx.get(), reader.png(), rows.data())) return fail(decode_error(path, fmt, ctx->error));
  std::uint8_t* frame = out.rows(0, l.height);
  for (std::uint32_t y = 0; y < l.height; ++y) {
    row_to_rgb8(rows[y], frame + std::size_t{y} * l.width * 3, l.width, l.channels, l.bytes_per_sample);
  }
  return std::move(out).done();
}

}  // namespace tvx
