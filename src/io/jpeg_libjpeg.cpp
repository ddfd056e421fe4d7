#include "io/jpeg_libjpeg.h"

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "io/byte_counts.h"
#include "io/frame_decode.h"
#include "io/rgb8_rows.h"

namespace tvx {
namespace {

// Errors leave libjpeg by longjmp, so the functions holding setjmp keep only trivially
// destructible locals; every C++ object lives in the caller.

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

}  // namespace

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

}  // namespace tvx
