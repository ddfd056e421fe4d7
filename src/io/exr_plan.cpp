#include "io/exr_plan.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTileDescription.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "io/exr_failure.h"
#include "io/read.h"
#include "platform/text.h"

namespace tvx::exr {
namespace {

// Channel names a file without R, G and B is described by, each cut to a length.
constexpr std::size_t kNamedChannels = 8;
constexpr std::size_t kChannelNameBytes = 32;

// Scratch band of decoded samples handed to the 8-bit sinks: large enough to keep
// block decompression parallel, small enough never to be a frame-sized copy. Each band
// ends in a wait for its slowest block, so a band holds a few blocks per decoding
// thread where that stays small.
constexpr std::size_t kBandRows = 256;
constexpr std::size_t kBandBytesCap = std::size_t{64} << 20;
constexpr std::size_t kBandBlocksPerThread = 4;
constexpr std::size_t kBandBytesForThreads = std::size_t{16} << 20;
// Tiles OpenEXR may hold decoded at once, each at its full size: a tile is held to this
// share of the decode budget (32 MiB).
constexpr std::uint64_t kTilesInFlight = 16;
// Copies of a block OpenEXR holds per block in flight: the stored bytes as read, and the
// decompressor's output and working buffers.
constexpr std::uint64_t kBlockCopies = 3;

std::string part_type(const Imf::Header& header) {
  if (header.hasType()) return header.type();
  return header.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE;
}

// A tile description counts only on a tiled part: OpenEXR reads a scanline part by its
// lines whatever stray description it carries.
const Imf::TileDescription* tiling(const Imf::Header& header) {
  if (!Imf::isTiled(part_type(header)) || !header.hasTileDescription()) return nullptr;
  return &header.tileDescription();
}

bool has_rgb(const Imf::Header& header) {
  const Imf::ChannelList& channels = header.channels();
  return channels.findChannel("R") && channels.findChannel("G") && channels.findChannel("B");
}

bool rgb_all_half(const Imf::Header& header) {
  const Imf::ChannelList& channels = header.channels();
  int half = 0;
  for (const char* name : {"R", "G", "B"}) {
    const Imf::Channel* ch = channels.findChannel(name);
    if (ch && ch->type == Imf::HALF) ++half;
  }
  return half == 3;
}

// Lines a block of the part decodes as a unit.
std::size_t block_lines(const Imf::Header& header) {
  if (const Imf::TileDescription* tiles = tiling(header)) return tiles->ySize;
  switch (header.compression()) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION: return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION: return 32;
    case Imf::DWAB_COMPRESSION: return 256;
    default: return 1;
  }
}

// Bytes per pixel of the frame-sized storage of a path: the RGB8 frame, or in the
// legacy mode the raw floats and the bytes stretched from them, both alive at the end.
std::uint64_t frame_pixel_bytes(ReadPath path) { return path == ReadPath::Legacy ? 3 * sizeof(float) + 3 : 3; }

std::uint64_t sample_bytes(Imf::PixelType type) { return type == Imf::HALF ? 2 : 4; }

// The data window's size, its frame-sized storage held to the decode budget before
// anything is allocated for it.
Window checked_window(const Imf::Header& header, std::uint64_t bytes_per_pixel) {
  const Imath::Box2i& dw = header.dataWindow();
  const std::int64_t w = std::int64_t{dw.max.x} - dw.min.x + 1;
  const std::int64_t h = std::int64_t{dw.max.y} - dw.min.y + 1;
  if (w <= 0 || h <= 0) throw invalid("empty data window");
  const auto uw = static_cast<std::uint64_t>(w);
  const auto uh = static_cast<std::uint64_t>(h);
  if (uw > kDecodeBudget || uh > kDecodeBudget || uw * uh * bytes_per_pixel > kDecodeBudget) {
    throw OverBudget{};
  }
  return {dw.min.x, dw.min.y, static_cast<std::size_t>(uw), static_cast<std::size_t>(uh)};
}

struct PartChoice {
  int index;
  Window window;
};

// A channel name from the file, quoted and cut to a length at a character boundary.
std::string shown_channel_name(std::string_view name) {
  std::size_t end = 0;
  while (end < name.size()) {
    std::size_t next = end;
    next_code_point(name, next);
    if (next > kChannelNameBytes) break;
    end = next;
  }
  return quoted_form(name.substr(0, end)) + (end < name.size() ? "\u2026" : "");
}

// What a file without R, G and B in one flat part has instead (luminance alone, or
// channels under a layer name such as "diffuse.R"), so that the user sees why.
std::string no_rgb_part_detail(const Imf::MultiPartInputFile& file) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  bool any_flat = false;
  for (int i = 0; i < file.parts(); ++i) {
    const Imf::Header& header = file.header(i);
    if (Imf::isDeepData(part_type(header))) continue;
    any_flat = true;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
      if (seen.insert(c.name()).second) names.emplace_back(c.name());
    }
  }
  std::string has;
  if (!any_flat) {
    has = "only deep layers";
  } else if (names.empty()) {
    has = "no channels";
  } else {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < names.size() && i < kNamedChannels; ++i) shown.push_back(shown_channel_name(names[i]));
    has = "the channels " + join(shown, ", ");
    if (names.size() > kNamedChannels) has += " and " + std::to_string(names.size() - kNamedChannels) + " more";
  }
  return "the image has " + has + ", but a frame needs channels named R, G and B in one layer";
}

// The first flat part with "R", "G" and "B", its window held to the budget.
PartChoice choose_part(const Imf::MultiPartInputFile& file, ReadPath path) {
  for (int i = 0; i < file.parts(); ++i) {
    const Imf::Header& header = file.header(i);
    if (Imf::isDeepData(part_type(header)) || !has_rgb(header)) continue;
    return {i, checked_window(header, frame_pixel_bytes(path))};
  }
  throw invalid(no_rgb_part_detail(file));
}

BandRows band_rows(const Window& win, std::size_t lines, std::size_t row_bytes, int threads) {
  const auto workers = static_cast<std::size_t>(std::max(1, threads));
  std::size_t rows =
      std::min(std::max<std::size_t>(kBandRows, lines), std::max<std::size_t>(1, kBandBytesCap / row_bytes));
  rows = std::max(rows, std::min(kBandBlocksPerThread * workers * lines, kBandBytesForThreads / row_bytes));
  if (rows >= lines) rows = rows / lines * lines;  // whole blocks per band when they fit
  rows = std::min(rows, win.height);
  return {std::min(rows, lines * workers), rows};
}

// One block of the part as OpenEXR decodes it: every channel, at the block's full size.
struct Block {
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t pixel_bytes;
};

Block block_of(const Imf::Header& header, const Window& win) {
  Block b{win.width, block_lines(header), 0};
  if (const Imf::TileDescription* tiles = tiling(header)) b.width = tiles->xSize;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    b.pixel_bytes += sample_bytes(c.channel().type);
  }
  return b;
}

// What OpenEXR holds for the whole part besides its blocks in flight: for a scanline
// part, two words per line and two chunk offsets per block, however tall a window the
// header names; for a tiled part, read through the line interface, one row of tiles
// cached as R, G and B samples of the requested type. As with the tiles themselves
// (check_part), a row no taller than the window is of the frame's own scale, and only
// a tiling taller than the image is counted.
std::uint64_t part_tables(const Imf::Header& header, const Window& win, ReadPath path) {
  if (const Imf::TileDescription* tiles = tiling(header)) {
    if (tiles->ySize <= win.height) return 0;
    const std::uint64_t sample = path == ReadPath::Half ? 2 : 4;
    return 3 * sample * win.width * tiles->ySize;
  }
  const std::size_t lines = block_lines(header);
  const std::uint64_t blocks = (win.height + lines - 1) / lines;
  return 2 * sizeof(std::uint64_t) * (std::uint64_t{win.height} + blocks);
}

// The most bytes one stored byte of a block can decode to, by compression; 0 where no
// sound bound is known (the DCT codecs). With room to spare: deflate tops out near 1032
// (PXR24 near 1376, widening 24-bit floats), PIZ's Huffman runs near 460 (255 repeats of
// a 2-byte value per 9 bits), RLE at 64, B44 at 11.
std::uint64_t max_expansion(Imf::Compression compression) {
  switch (compression) {
    case Imf::NO_COMPRESSION: return 1;
    case Imf::RLE_COMPRESSION: return 128;
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION: return 32;
    case Imf::PIZ_COMPRESSION: return 512;
    case Imf::ZIPS_COMPRESSION:
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION: return 2048;
    default: return 0;
  }
}

// What a patched header can make OpenEXR and us allocate, checked before the part is
// opened for reading:
// - every block of the window decodes from bytes the file holds, so a window whose
//   colour samples alone need more than the file could expand to lacks bytes its
//   header announces;
// - one decoded block, every channel included, is what each of OpenEXR's line or tile
//   buffers holds (several are in flight), so it is held to the decode budget.
void check_part(const Imf::Header& header, const Window& win, std::uint64_t file_bytes) {
  const std::uint64_t expansion = max_expansion(header.compression());
  if (expansion != 0 && file_bytes <= std::numeric_limits<std::uint64_t>::max() / expansion) {
    std::uint64_t rgb_bytes = 0;
    for (const char* name : {"R", "G", "B"}) {
      const Imf::Channel* ch = header.channels().findChannel(name);
      const std::uint64_t xs = std::max(1, ch->xSampling);
      const std::uint64_t ys = std::max(1, ch->ySampling);
      // The window is within the budget, so this cannot overflow.
      rgb_bytes += (win.width / xs) * (win.height / ys) * sample_bytes(ch->type);
    }
    if (rgb_bytes > expansion * file_bytes) throw invalid(kMissingBytes);
  }

  // OpenEXR refuses these as it opens the file; the plan's divisions must not rest on it.
  if (const Imf::TileDescription* tiles = tiling(header); tiles && (tiles->xSize == 0 || tiles->ySize == 0)) {
    throw invalid("a tile size of zero");
  }
  const Block block = block_of(header, win);
  std::uint64_t limit = kDecodeBudget;
  // A tile's buffers are allocated at the full tile size however little of the tile the
  // window covers, so a small file can name a huge one. A tile within the window is
  // bounded by the window, which is within the budget already; only a tile larger than
  // the image is held to a share of the budget, which no real tiling comes near.
  if (tiling(header) && (block.width > win.width || block.height > win.height)) {
    limit = kDecodeBudget / kTilesInFlight;
  }
  if (block.width > limit || block.height > limit ||
      block.width * block.height > limit / std::max<std::uint64_t>(1, block.pixel_bytes)) {
    throw OverBudget{};
  }
}

}  // namespace

ReadPath read_path_for(const Imf::MultiPartInputFile& file, Transfer transfer) {
  if (transfer == Transfer::LegacyMinMax) return ReadPath::Legacy;
  const bool half = file.parts() > 0 && rgb_all_half(file.header(0));
  return half && transfer == Transfer::Linear ? ReadPath::Half : ReadPath::Float;
}

PlannedPart plan_part(const Imf::MultiPartInputFile& file, ReadPath path, std::uint64_t file_bytes, int pool_threads) {
  const PartChoice choice = choose_part(file, path);
  const Imf::Header& header = file.header(choice.index);
  check_part(header, choice.window, file_bytes);
  return {choice.index, choice.window, plan_read(header, choice.window, path, pool_threads)};
}

// What reading a part holds at its peak: the frame-sized storage; the two scratch bands
// that take turns between decoding and conversion (the legacy mode decodes straight into
// its storage); OpenEXR's tables for the part; and its blocks in flight, each held as
// the stored bytes and the decompressor's buffers. The thread count is lowered until
// those blocks fit what the rest leaves of the budget; a part that cannot have even one
// block is over it. Runs after check_part, which bounds a block.
ReadPlan plan_read(const Imf::Header& header, const Window& win, ReadPath path, int pool_threads) {
  const std::uint64_t sample = path == ReadPath::Half ? 2 : 4;
  const std::uint64_t row_bytes = win.width * 3 * sample;
  const std::size_t lines = block_lines(header);
  // The bands at the most threads bound what they hold at fewer.
  const std::size_t band = band_rows(win, lines, row_bytes, pool_threads).rest;
  std::uint64_t held = std::uint64_t{win.width} * win.height * frame_pixel_bytes(path);
  if (path != ReadPath::Legacy) held += 2 * band * row_bytes;
  held += part_tables(header, win, path);
  const Block b = block_of(header, win);
  const std::uint64_t in_flight = kBlockCopies * b.width * b.height * b.pixel_bytes;
  if (held > kDecodeBudget || kDecodeBudget - held < in_flight) throw OverBudget{};
  // With n threads OpenEXR keeps max(1, 2n) blocks.
  const std::uint64_t fit = (kDecodeBudget - held) / (2 * in_flight);
  const int threads =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0, pool_threads)), fit));
  return {band_rows(win, lines, row_bytes, threads), threads};
}

}  // namespace tvx::exr
