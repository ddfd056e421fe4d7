#include "io/read.h"

#include <unistd.h>

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "io/byte_counts.h"
#include "io/exr.h"
#include "io/rgb8_rows.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace tvx {
namespace {

constexpr const char* kOverBudget = "Memory limit exceeded";

// The decoders' texts can quote the file's bytes: they enter our errors on one line.
FrameError decode_error(const std::filesystem::path& path, Format format, std::string_view message) {
  return FrameError::Decode{path, format.label(), one_line_text(message)};
}

FrameError over_budget_error(const std::filesystem::path& path, Format format) {
  return decode_error(path, format, kOverBudget);
}

// ---------------------------------------------------------------------------
// Whole-file read

// Reads until end of file into `buf` (kept when large enough, else replaced): the size
// on disk is only a first guess, so a file that grows or shrinks meanwhile still reads
// whole. The file is held whole, so one larger than the budget is refused, before its
// first byte when its size says so, or once it has grown past it. Only a regular file
// is read (see open_regular_file). Returns the number of bytes read.
FrameResult<std::size_t> read_file(const std::filesystem::path& path, Format format, ReadBuffers& buf) {
  auto file = open_regular_file(path);
  if (!file) return fail(io_error_at(path, OsError::of(file.error())));
  if (file->size > kDecodeBudget) return fail(over_budget_error(path, format));
  const int fd = file->fd.get();
  // A byte over the size, so that the read that meets the end needs no bigger block; a
  // size of 0 (a file that does not say) starts at 64 KiB and doubles.
  const std::size_t guess = file->size > 0 ? static_cast<std::size_t>(file->size) + 1 : 65536;
  if (!buf.file || buf.file_capacity < guess) {
    buf.file.reset();  // the old bytes are not needed: free them before the new block
    buf.file_capacity = 0;
    buf.file = std::make_unique_for_overwrite<std::uint8_t[]>(guess);
    buf.file_capacity = guess;
  }
  std::size_t size = 0;
  for (;;) {
    if (size == buf.file_capacity) {
      if (size > kDecodeBudget) return fail(over_budget_error(path, format));
      const std::size_t grown = std::min<std::size_t>(buf.file_capacity * 2, kDecodeBudget + 1);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      std::memcpy(bigger.get(), buf.file.get(), size);
      buf.file = std::move(bigger);
      buf.file_capacity = grown;
    }
    const ssize_t n = ::read(fd, buf.file.get() + size, buf.file_capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_at(path, OsError::last()));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return size;
}

// ---------------------------------------------------------------------------
// Decoded layouts and their conversion to RGB8

struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;  // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  unsigned bytes_per_sample = 1;
  std::size_t row_bytes() const { return std::size_t{width} * channels * bytes_per_sample; }
};

// The RGB8 frame every decode ends in.
std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height) {
  return mul_sat(std::uint64_t{width} * height, 3);  // < 2^64: each side < 2^32
}

// ---------------------------------------------------------------------------
// PNG (libpng). Errors leave libpng by longjmp, so the functions holding setjmp keep
// only trivially destructible locals; every C++ object lives in the caller.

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

// A frame decoded into the pixel buffer it is given (a reader's reused one), which is
// not cleared: rows are decoded over whatever it held. Where the buffer is shorter it
// grows as rows are decoded, so that a header that promises more rows than the data
// holds costs no more than the rows actually decoded.
class FrameRows {
 public:
  FrameRows(std::uint32_t width, std::uint32_t height, std::size_t file_bytes, std::vector<std::uint8_t> rgb)
      : stride_(std::size_t{width} * 3) {
    frame_.width = width;
    frame_.height = height;
    frame_.file_bytes = file_bytes;
    frame_.rgb = std::move(rgb);
    // Growing never moves the buffer; old bytes too few to hold the frame are not copied.
    const std::size_t total = stride_ * height;
    if (frame_.rgb.capacity() < total) {
      frame_.rgb.clear();
      frame_.rgb.reserve(total);
    }
  }

  // Rows y .. y + n - 1, for the decoder to write every byte of.
  std::uint8_t* rows(std::size_t y, std::size_t n) {
    if (frame_.rgb.size() < (y + n) * stride_) frame_.rgb.resize((y + n) * stride_);
    return frame_.rgb.data() + y * stride_;
  }

  // The frame, once every row has been written.
  Frame done() && {
    frame_.rgb.resize(stride_ * frame_.height);
    return std::move(frame_);
  }

 private:
  std::size_t stride_;
  Frame frame_;
};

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

FrameResult<Frame> decode_png(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                              std::vector<std::uint8_t>&& rgb, PngDirectBuffers* direct) {
  constexpr Format fmt = Format::Png;
  if (direct) {
    if (auto frame = decode_png_direct(bytes, *direct, rgb)) return std::move(*frame);
  }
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

// ---------------------------------------------------------------------------
// JPEG (libjpeg-turbo), same longjmp discipline as PNG.

struct JpegContext {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  jpeg_progress_mgr progress;
  char error[JMSG_LENGTH_MAX];
  std::jmp_buf jump;
  int scans_counted;             // the scans whose work is in blocks_visited
  std::uint64_t blocks_visited;  // by those scans, each a pass over its components' blocks
};

// A scan costs a pass over the blocks of its components however few bytes code it (an
// end-of-band run covers up to 32,767 blocks), and libjpeg only warns about a scan that
// repeats an earlier one. So both the scans and the blocks they visit are bounded. Real
// encoders write a few dozen scans at most; libjpeg-turbo's own tools stop at this many.
constexpr int kMaxJpegScans = 500;
// The blocks all scans visit together, as a multiple of the image's blocks: libjpeg's
// jpeg_simple_progression (which Pillow writes too) visits them 4.7 to 6 times. Five
// times that leaves room for other encoders' scripts, while a file stopped there has
// cost no more than decoding a photo of its size, within a factor of two (the scan bomb
// benchmark). 500 scans of the smallest component a file can have (a nineteenth of its
// blocks) stay within it, so the scan cap still applies.
constexpr std::uint64_t kMaxJpegBlockVisits = 32;

extern "C" void jpeg_on_error(j_common_ptr cinfo) {
  auto* ctx = reinterpret_cast<JpegContext*>(cinfo->err);
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    // libjpeg asks for a backing store once its whole-image buffers would pass the
    // memory it is given: what the budget leaves.
    std::snprintf(ctx->error, sizeof ctx->error, "%s", kOverBudget);
  } else {
    (*cinfo->err->format_message)(cinfo, ctx->error);
  }
  std::longjmp(ctx->jump, 1);
}

// Warnings are quiet, except running out of data (the file ends, or the coded data
// stops at a marker before the image is complete): libjpeg would fill the missing rows
// with grey and report success for a truncated file.
extern "C" void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
    jpeg_on_error(cinfo);
  }
  if (level < 0) cinfo->err->num_warnings++;
}

extern "C" void jpeg_on_output(j_common_ptr) {}

std::uint64_t blocks_of(const jpeg_component_info& comp) {
  return std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks;
}

std::uint64_t image_blocks(j_decompress_ptr cinfo) {
  std::uint64_t total = 0;
  for (int c = 0; c < cinfo->num_components; ++c) total = add_sat(total, blocks_of(cinfo->comp_info[c]));
  return total;
}

std::uint64_t scan_blocks(j_decompress_ptr cinfo) {
  std::uint64_t total = 0;
  for (int c = 0; c < cinfo->comps_in_scan; ++c) total = add_sat(total, blocks_of(*cinfo->cur_comp_info[c]));
  return total;
}

// Called by libjpeg before each step of reading the coded data: the markers up to the
// next scan's header, or one row of a scan. So it sees each scan after its header is
// read and before its first row is decoded, also while jpeg_start_decompress reads a
// multi-scan file whole; that is where the scan's work is counted and refused.
extern "C" void jpeg_on_progress(j_common_ptr common) {
  if (!common->is_decompressor) return;
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* ctx = reinterpret_cast<JpegContext*>(common->err);
  if (cinfo->input_scan_number == ctx->scans_counted) return;
  ctx->scans_counted = cinfo->input_scan_number;
  if (cinfo->input_scan_number > kMaxJpegScans) {
    std::snprintf(ctx->error, sizeof ctx->error, "more than %d scans", kMaxJpegScans);
    std::longjmp(ctx->jump, 1);
  }
  ctx->blocks_visited = add_sat(ctx->blocks_visited, scan_blocks(cinfo));
  if (ctx->blocks_visited > mul_sat(image_blocks(cinfo), kMaxJpegBlockVisits)) {
    std::snprintf(ctx->error, sizeof ctx->error, "its scans visit more than %d times its blocks",
                  static_cast<int>(kMaxJpegBlockVisits));
    std::longjmp(ctx->jump, 1);
  }
}

class JpegDecompress {
 public:
  explicit JpegDecompress(JpegContext* ctx) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    cinfo_.err = jpeg_std_error(&ctx->mgr);
    ctx->mgr.error_exit = jpeg_on_error;
    ctx->mgr.emit_message = jpeg_on_message;
    ctx->mgr.output_message = jpeg_on_output;
    ctx->progress = {};
    ctx->progress.progress_monitor = jpeg_on_progress;
  }
  ~JpegDecompress() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecompress(const JpegDecompress&) = delete;
  JpegDecompress& operator=(const JpegDecompress&) = delete;
  jpeg_decompress_struct* get() { return &cinfo_; }
  bool created_ = false;

 private:
  jpeg_decompress_struct cinfo_;
};

struct JpegHeader {
  std::uint32_t width;
  std::uint32_t height;
  int components;  // of the output: 1 gray, 3 RGB, 4 CMYK (converted by us)
  bool adobe_inverted;
  // libjpeg's whole-image coefficient buffers, held by a file that is not decoded in
  // one pass (progressive, or colour components in separate scans); else 0.
  std::uint64_t coefficient_bytes;
};

// What the coefficient controller requests when it needs the whole image: per
// component its blocks, rounded up to whole sampling units, of 64 coefficients each.
std::uint64_t jpeg_coefficient_bytes(j_decompress_ptr cinfo) {
  if (!cinfo->progressive_mode && cinfo->comps_in_scan >= cinfo->num_components) return 0;
  std::uint64_t total = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& comp = cinfo->comp_info[c];
    const auto round_up = [](std::uint64_t n, std::uint64_t unit) { return unit ? (n + unit - 1) / unit * unit : n; };
    const std::uint64_t blocks = round_up(comp.width_in_blocks, static_cast<std::uint64_t>(comp.h_samp_factor)) *
                                 round_up(comp.height_in_blocks, static_cast<std::uint64_t>(comp.v_samp_factor));
    total = add_sat(total, mul_sat(blocks, sizeof(JBLOCK)));
  }
  return total;
}

bool jpeg_open(JpegContext* ctx, JpegDecompress* d, const std::uint8_t* data, std::size_t size, JpegHeader* h) {
  j_decompress_ptr cinfo = d->get();
  if (setjmp(ctx->jump)) return false;
  jpeg_create_decompress(cinfo);
  d->created_ = true;
  cinfo->progress = &ctx->progress;  // set after the create, which clears the struct
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK:
      // libjpeg converts these only as far as CMYK; the last step to RGB is ours.
      cinfo->out_color_space = JCS_CMYK;
      break;
    default: cinfo->out_color_space = JCS_RGB; break;
  }
  h->width = cinfo->image_width;
  h->height = cinfo->image_height;
  h->components = cinfo->out_color_space == JCS_GRAYSCALE ? 1 : cinfo->out_color_space == JCS_CMYK ? 4 : 3;
  h->adobe_inverted = cinfo->saw_Adobe_marker;
  h->coefficient_bytes = jpeg_coefficient_bytes(cinfo);
  return true;
}

// Adobe's CMYK JPEGs store inverted ink amounts; plain CMYK stores them as they are.
void cmyk_row_to_rgb(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
    const unsigned k = inverted ? src[3] : 255u - src[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? src[c] : 255u - src[c];
      dst[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
    }
  }
}

// The in-memory source never suspends, so a read that yields no row cannot recover.
bool stalled(JpegContext* ctx) {
  std::snprintf(ctx->error, sizeof ctx->error, "%s", "decoder stopped before the last row");
  return false;
}

bool jpeg_decode(JpegContext* ctx, JpegDecompress* d, const JpegHeader* h, std::uint64_t memory_left, FrameRows* out,
                 std::uint8_t* scratch) {
  j_decompress_ptr cinfo = d->get();
  if (setjmp(ctx->jump)) return false;
  cinfo->mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(memory_left, LONG_MAX));
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    const std::uint32_t y = cinfo->output_scanline;
    if (h->components == 3) {
      JSAMPROW rows[16];
      const unsigned want = std::min<unsigned>(16, cinfo->output_height - y);
      std::uint8_t* first = out->rows(y, want);
      for (unsigned i = 0; i < want; ++i) rows[i] = first + std::size_t{i} * h->width * 3;
      if (jpeg_read_scanlines(cinfo, rows, want) == 0) return stalled(ctx);
      continue;
    }
    JSAMPROW row = scratch;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return stalled(ctx);
    std::uint8_t* dst = out->rows(y, 1);
    if (h->components == 1) {
      row_to_rgb8(scratch, dst, h->width, 1, 1);
    } else {
      cmyk_row_to_rgb(scratch, dst, h->width, h->adobe_inverted);
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

FrameResult<Frame> decode_jpeg(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               std::vector<std::uint8_t>&& rgb) {
  constexpr Format fmt = Format::Jpeg;
  auto ctx = std::make_unique<JpegContext>();
  ctx->error[0] = '\0';
  JpegDecompress d(ctx.get());
  JpegHeader h{};
  if (!jpeg_open(ctx.get(), &d, bytes.data(), bytes.size(), &h)) return fail(decode_error(path, fmt, ctx->error));
  // Held at the peak: the RGB8 frame, the row gray and CMYK decode into before their
  // conversion, and libjpeg's whole-image buffers. The last are libjpeg's to allocate,
  // so what the budget leaves after ours is libjpeg's limit.
  const std::uint64_t scratch_bytes = h.components == 3 ? 0 : mul_sat(h.width, static_cast<unsigned>(h.components));
  const std::uint64_t ours = add_sat(frame_bytes(h.width, h.height), scratch_bytes);
  if (add_sat(ours, h.coefficient_bytes) > kDecodeBudget) return fail(over_budget_error(path, fmt));

  FrameRows out(h.width, h.height, bytes.size(), std::move(rgb));
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(scratch_bytes));
  if (!jpeg_decode(ctx.get(), &d, &h, budget_left(ours), &out, scratch.data())) {
    return fail(decode_error(path, fmt, ctx->error));
  }
  return std::move(out).done();
}

// decode_frame, decoding into `rgb`'s storage; PNG with the direct decoder first when
// it is given its buffers.
FrameResult<Frame> decode_into(const std::filesystem::path& path, Format format, std::span<const std::uint8_t> bytes,
                               std::vector<std::uint8_t>&& rgb, PngDirectBuffers* direct) {
  try {
    switch (format) {
      case Format::Png: return decode_png(path, bytes, std::move(rgb), direct);
      case Format::Jpeg: return decode_jpeg(path, bytes, std::move(rgb));
      case Format::Exr: break;
    }
    return fail(decode_error(path, format, "not decodable from memory"));
  } catch (const std::bad_alloc&) {
    return fail(decode_error(path, format, "out of memory"));
  } catch (const std::exception& e) {
    return fail(decode_error(path, format, e.what()));
  }
}

}  // namespace

FrameResult<Frame> decode_frame(const std::filesystem::path& path, Format format, std::span<const std::uint8_t> bytes,
                                PngDecoder png) {
  PngDirectBuffers direct;
  return decode_into(path, format, bytes, {}, png == PngDecoder::Direct ? &direct : nullptr);
}

FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space,
                              ReadBuffers& buffers) {
  auto format = Format::of_path(path);
  if (!format) return fail(std::move(format.error()));
  if (*format == Format::Exr) {
    return read_exr(path, legacy_exr_normalize, color_space, std::move(buffers.rgb), buffers.exr);
  }
  FrameResult<std::size_t> size = fail(io_error_at(path, OsError::from_errno(ENOMEM)));
  try {
    size = read_file(path, *format, buffers);
  } catch (const std::bad_alloc&) {
    // A file too large to hold in memory; reported as the OS would.
  }
  if (!size) return fail(std::move(size.error()));
  return decode_into(path, *format, {buffers.file.get(), *size}, std::move(buffers.rgb), &buffers.png);
}

FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize,
                              InputColorSpace color_space) {
  ReadBuffers once;
  return read_frame(path, legacy_exr_normalize, color_space, once);
}

}  // namespace tvx
