#include "io/exr.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include <OpenEXR/IexBaseExc.h>
#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTileDescription.h>

#include "io/exr_sinks.h"
#include "io/read.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace tvx {
namespace {

constexpr const char* kMissingBytes = "reference to missing bytes";
// Channel names a file without R, G and B is described by, each cut to a length.
constexpr std::size_t kNamedChannels = 8;
constexpr std::size_t kChannelNameBytes = 32;
constexpr const char* kNoMagic = "file identifier missing";
constexpr const char* kBadVersion = "file versions other than 2.0 are not supported";
constexpr const char* kOverBudget = "Memory limit exceeded";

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

// A failure we classified ourselves, thrown out of deep call chains and caught at the top.
struct ExrFailure {
  ExrReadError error;
};

// The decoded layout would not fit the decode budget.
struct OverBudget {};

// What the stream saw go wrong; outlives the stream so that it can be read after unwinding.
struct StreamStatus {
  std::atomic<bool> missing_bytes{false};
  std::atomic<int> os_error{0};
};

ExrFailure invalid(std::string detail) { return {{ExrReadError::Invalid, std::move(detail), {}}}; }

// The file through a read buffer, with what went wrong recorded here: OpenEXR rewords
// and sometimes re-types the exceptions it passes on, so the error is classified from
// this record, not from the exception that reaches us. Reads at explicit offsets from a
// descriptor it does not own, so that several streams can share one open file.
class ExrStream final : public Imf::IStream {
 public:
  ExrStream(const std::filesystem::path& path, int fd, StreamStatus& status)
      : Imf::IStream(path.c_str()), status_(status), fd_(fd) {}
  ExrStream(const ExrStream&) = delete;
  ExrStream& operator=(const ExrStream&) = delete;

  // Up to n bytes at `at` without moving the read position; fewer only at the end.
  std::size_t read_at(std::uint64_t at, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        status_.os_error = errno;
        throw Iex::IoExc(os_error_message(errno));
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  bool read(char c[], int n) override {
    if (n < 0) missing();
    auto want = static_cast<std::size_t>(n);
    while (want > 0) {
      if (pos_ >= buf_pos_ && pos_ < buf_pos_ + buf_len_) {
        const std::size_t off = static_cast<std::size_t>(pos_ - buf_pos_);
        const std::size_t take = std::min(want, buf_len_ - off);
        std::memcpy(c, buf_.get() + off, take);
        c += take;
        pos_ += take;
        want -= take;
        continue;
      }
      if (want >= kDirectRead) {
        const std::size_t got = read_at(pos_, c, want);
        pos_ += got;
        if (got < want) missing();
        return true;
      }
      buf_pos_ = pos_;
      buf_len_ = read_at(pos_, buf_.get(), kBufSize);
      if (buf_len_ == 0) missing();
    }
    return true;
  }

  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }
  void clear() override {}

 private:
  static constexpr std::size_t kBufSize = std::size_t{64} * 1024;
  // Pixel blocks this large skip the buffer: one copy fewer, same number of calls.
  static constexpr std::size_t kDirectRead = std::size_t{8} * 1024;

  [[noreturn]] void missing() {
    status_.missing_bytes = true;
    throw Iex::InputExc(kMissingBytes);
  }

  StreamStatus& status_;
  int fd_;
  std::uint64_t pos_ = 0;
  std::unique_ptr<char[]> buf_{new char[kBufSize]};
  std::uint64_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

// Magic number and format version, checked by us so that the common ways a file is
// not an EXR at all get their fixed wording.
void check_identifier(ExrStream& stream) {
  unsigned char head[8] = {};
  const std::size_t got = stream.read_at(0, reinterpret_cast<char*>(head), sizeof head);
  if (got < 4) throw invalid(kMissingBytes);
  if (head[0] != 0x76 || head[1] != 0x2f || head[2] != 0x31 || head[3] != 0x01) throw invalid(kNoMagic);
  if (got < 8) throw invalid(kMissingBytes);
  if (head[4] != 2) throw ExrFailure{{ExrReadError::NotSupported, kBadVersion, {}}};
}

// Walks the headers ahead of OpenEXR, which allocates for a length it reads from the file
// before it reads what the length announces. A length that runs past the end of the
// file is refused here, so that a small file cannot make it allocate gigabytes. The walk
// takes each value's length the way OpenEXR does (fixed for most types, the size field
// for a few, the value's own contents for channel lists and previews); where it cannot
// follow, it stops and leaves the verdict to OpenEXR.
class HeaderWalk {
 public:
  HeaderWalk(ExrStream& stream, std::uint64_t file_bytes) : stream_(stream), file_bytes_(file_bytes) {}

  void run() {
    unsigned char flags = 0;
    read(5, reinterpret_cast<char*>(&flags), 1);
    const bool multipart = (flags & 0x10) != 0;  // version bit 12
    // OpenEXR reads names of up to 255 bytes whatever the long-names flag says.
    const std::size_t max_name = 255;
    pos_ = 8;
    for (bool first_header = true;; first_header = false) {
      for (bool first = true;; first = false) {
        std::string name;
        if (!read_name(max_name, name)) return;
        if (name.empty()) {
          if (first && !first_header) return;  // the empty header that ends a multi-part list
          break;
        }
        std::string type;
        if (!read_name(max_name, type)) return;
        const std::int32_t size = read_i32(pos_);
        if (size < 0) return;
        pos_ += 4;
        const std::optional<std::uint64_t> length = value_length(type, static_cast<std::uint64_t>(size));
        if (!length) return;
        pos_ += *length;
      }
      if (!multipart) return;
    }
  }

 private:
  [[noreturn]] static void missing() { throw invalid(kMissingBytes); }

  // Bytes of the file from `at` on.
  std::uint64_t left(std::uint64_t at) const { return at < file_bytes_ ? file_bytes_ - at : 0; }

  void read(std::uint64_t at, char* out, std::size_t n) {
    if (stream_.read_at(at, out, n) < n) missing();
  }

  std::int32_t read_i32(std::uint64_t at) {
    unsigned char b[4];
    read(at, reinterpret_cast<char*>(b), 4);
    return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                     std::uint32_t{b[3]} << 24);
  }

  // A NUL-terminated name of at most `max` bytes at pos_; false when it is longer.
  bool read_name(std::size_t max, std::string& out) {
    char buf[256];
    const std::size_t got = stream_.read_at(pos_, buf, max + 1);
    const char* end = static_cast<const char*>(std::memchr(buf, 0, got));
    if (!end) {
      if (got < max + 1) missing();
      return false;
    }
    out.assign(buf, static_cast<std::size_t>(end - buf));
    pos_ += out.size() + 1;
    return true;
  }

  // Bytes OpenEXR reads for a value of `type` at pos_, each length it allocates by
  // checked against the file; none when the walk cannot follow.
  std::optional<std::uint64_t> value_length(const std::string& type, std::uint64_t size) {
    static const std::pair<const char*, std::uint64_t> kFixed[] = {{"box2i", 16},
                                                                   {"box2f", 16},
                                                                   {"chromaticities", 32},
                                                                   {"compression", 1},
                                                                   {"deepImageState", 1},
                                                                   {"double", 8},
                                                                   {"envmap", 1},
                                                                   {"float", 4},
                                                                   {"int", 4},
                                                                   {"keycode", 28},
                                                                   {"lineOrder", 1},
                                                                   {"m33f", 36},
                                                                   {"m33d", 72},
                                                                   {"m44f", 64},
                                                                   {"m44d", 128},
                                                                   {"rational", 8},
                                                                   {"tiledesc", 9},
                                                                   {"timecode", 8},
                                                                   {"v2i", 8},
                                                                   {"v2f", 8},
                                                                   {"v2d", 16},
                                                                   {"v3i", 12},
                                                                   {"v3f", 12},
                                                                   {"v3d", 24}};
    for (const auto& [name, length] : kFixed) {
      if (type == name) return length;
    }
    if (type == "chlist") return channel_list_length();
    if (type == "preview") {
      const auto w = static_cast<std::uint32_t>(read_i32(pos_));
      const auto h = static_cast<std::uint32_t>(read_i32(pos_ + 4));
      if (std::uint64_t{w} * h * 4 > left(pos_ + 8)) missing();
      return 8 + std::uint64_t{w} * h * 4;
    }
    if (type == "floatvector") size = size / 4 * 4;
    if (type == "stringvector") {
      std::uint64_t at = 0;
      while (at < size) {
        const std::int32_t n = read_i32(pos_ + at);
        if (n < 0) return std::nullopt;
        at += 4;
        if (static_cast<std::uint64_t>(n) > left(pos_ + at)) missing();
        at += static_cast<std::uint64_t>(n);
      }
      return at;
    }
    if (type == "idmanifest" && size < 4) return std::nullopt;
    // string, floatvector, idmanifest and types OpenEXR does not know: the size field.
    if (size > left(pos_)) missing();
    return size;
  }

  // Channel entries (name, then 16 bytes) up to an empty name.
  std::optional<std::uint64_t> channel_list_length() {
    const std::uint64_t start = pos_;
    for (;;) {
      std::string name;
      if (!read_name(255, name)) return std::nullopt;
      if (name.empty()) break;
      pos_ += 16;
    }
    const std::uint64_t length = pos_ - start;
    pos_ = start;
    return length;
  }

  ExrStream& stream_;
  std::uint64_t file_bytes_;
  std::uint64_t pos_ = 0;
};

// OpenEXR's global pool is sized once for the process; every reader lane shares it.
void ensure_thread_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    Imf::setGlobalThreadCount(static_cast<int>(n));
  });
}

std::string part_type(const Imf::Header& header) {
  if (header.hasType()) return header.type();
  return header.hasTileDescription() ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE;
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
  if (header.hasTileDescription()) return std::max(1u, header.tileDescription().ySize);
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

struct Window {
  int min_x;
  int min_y;
  std::size_t width;
  std::size_t height;
};

enum class ReadPath { Half, Float, Legacy };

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

void insert_rgb(Imf::FrameBuffer& fb, Imf::PixelType type, char* base, std::size_t sample_bytes, const Window& win,
                int first_row, std::size_t rows) {
  const std::size_t x_stride = 3 * sample_bytes;
  const std::size_t y_stride = x_stride * win.width;
  const Imath::V2i origin(win.min_x, first_row);
  const char* names[3] = {"R", "G", "B"};
  for (std::size_t c = 0; c < 3; ++c) {
    fb.insert(names[c], Imf::Slice::Make(type, base + c * sample_bytes, origin, static_cast<std::int64_t>(win.width),
                                         static_cast<std::int64_t>(rows), x_stride, y_stride));
  }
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
std::string no_rgb_part_detail(Imf::MultiPartInputFile& file) {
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
PartChoice choose_part(Imf::MultiPartInputFile& file, ReadPath path) {
  for (int i = 0; i < file.parts(); ++i) {
    const Imf::Header& header = file.header(i);
    if (Imf::isDeepData(part_type(header)) || !has_rgb(header)) continue;
    return {i, checked_window(header, frame_pixel_bytes(path))};
  }
  throw invalid(no_rgb_part_detail(file));
}

// Rows per band: the first band is one block per thread decoding it, so that a file
// whose first blocks do not decode costs no more than those blocks, while no thread
// waits idle; later bands hold several blocks, enough to keep decompression parallel,
// within the band cap.
struct BandRows {
  std::size_t first;
  std::size_t rest;
};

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
  if (header.hasTileDescription()) {
    b.width = header.tileDescription().xSize;
    b.height = header.tileDescription().ySize;
  }
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    b.pixel_bytes += sample_bytes(c.channel().type);
  }
  return b;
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

  const Block block = block_of(header, win);
  std::uint64_t limit = kDecodeBudget;
  // A tile's buffers are allocated at the full tile size however little of the tile the
  // window covers, so a small file can name a huge one. A tile within the window is
  // bounded by the window, which is within the budget already; only a tile larger than
  // the image is held to a share of the budget, which no real tiling comes near.
  if (header.hasTileDescription() && (block.width > win.width || block.height > win.height)) {
    limit = kDecodeBudget / kTilesInFlight;
  }
  if (block.width > limit || block.height > limit ||
      block.width * block.height > limit / std::max<std::uint64_t>(1, block.pixel_bytes)) {
    throw OverBudget{};
  }
}

// How a part is read within the budget.
struct ReadPlan {
  BandRows bands;
  int threads;  // the count OpenEXR is opened with: it keeps twice as many blocks in flight
};

// What reading a part holds at its peak: the frame-sized storage; the two scratch bands
// that take turns between decoding and conversion (the legacy mode decodes straight into
// its storage); and OpenEXR's blocks in flight, each held as the stored bytes and the
// decompressor's buffers. The thread count is lowered until those blocks fit what the
// rest leaves of the budget; a part that cannot have even one block is over it. Runs
// after check_part, which bounds a block.
ReadPlan plan_read(const Imf::Header& header, const Window& win, ReadPath path, int pool_threads) {
  const std::uint64_t sample = path == ReadPath::Half ? 2 : 4;
  const std::uint64_t row_bytes = win.width * 3 * sample;
  const std::size_t lines = block_lines(header);
  // The bands at the most threads bound what they hold at fewer.
  const std::size_t band = band_rows(win, lines, row_bytes, pool_threads).rest;
  std::uint64_t held = std::uint64_t{win.width} * win.height * frame_pixel_bytes(path);
  if (path != ReadPath::Legacy) held += 2 * band * row_bytes;
  const Block b = block_of(header, win);
  const std::uint64_t in_flight = kBlockCopies * b.width * b.height * b.pixel_bytes;
  if (held > kDecodeBudget || kDecodeBudget - held < in_flight) throw OverBudget{};
  // With n threads OpenEXR keeps max(1, 2n) blocks.
  const std::uint64_t fit = (kDecodeBudget - held) / (2 * in_flight);
  const int threads =
      static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0, pool_threads)), fit));
  return {band_rows(win, lines, row_bytes, threads), threads};
}

// Decodes rows y .. y + n - 1 of the window into `rows`, interleaved R, G, B.
template <class Sample>
void decode_band(Imf::InputPart& part, Imf::PixelType type, const Window& win, std::size_t y, std::size_t n,
                 Sample* rows) {
  const int first = static_cast<int>(win.min_y + static_cast<std::int64_t>(y));
  Imf::FrameBuffer fb;
  insert_rgb(fb, type, reinterpret_cast<char*>(rows), sizeof(Sample), win, first, n);
  part.setFrameBuffer(fb);
  part.readPixels(first, first + static_cast<int>(n) - 1);
}

// A piece of work for OpenEXR's worker pool, which owns and deletes it once run. The
// work must not throw.
class PoolTask final : public IlmThread::Task {
 public:
  PoolTask(IlmThread::TaskGroup* group, std::function<void()> work) : Task(group), work_(std::move(work)) {}
  void execute() override { work_(); }

 private:
  std::function<void()> work_;
};

// Splits rows 0 .. n - 1 into one piece per pool thread and queues `convert(first, count)`
// for each in `group`; a pool without threads runs them here and now.
template <class Convert>
void convert_on_pool(IlmThread::TaskGroup& group, std::size_t n, const Convert& convert) {
  const auto threads = static_cast<std::size_t>(std::max(1, IlmThread::ThreadPool::globalThreadPool().numThreads()));
  const std::size_t pieces = std::min(threads, n);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t begin = n * i / pieces;
    const std::size_t end = n * (i + 1) / pieces;
    IlmThread::ThreadPool::addGlobalTask(new PoolTask(&group, [convert, begin, end] { convert(begin, end - begin); }));
  }
}

// Decodes the part top to bottom, band by band, and converts each band into `storage`
// with `convert(storage, y, n, samples)` on the worker pool while the next band decodes:
// two scratch bands take turns. The storage's bytes (a reused buffer's) are written
// over, not cleared; where it is short it grows by a band, and only once the
// conversions writing into it have finished, so that a file that fails early has not
// had a whole frame cleared for it.
template <class Sample, class Convert>
void read_converted(Imf::InputPart& part, Imf::PixelType type, const Window& win, const BandRows& plan, ExrBands& bands,
                    Rgb8Storage& storage, const Convert& convert) {
  const std::size_t row_samples = win.width * 3;
  const std::size_t total = row_samples * win.height;
  if (storage.pixels.capacity() < total) {  // growing never moves it under a conversion
    storage.pixels.clear();                 // the old bytes are not worth copying
    storage.pixels.reserve(total);
  }
  std::optional<IlmThread::TaskGroup> converting;  // waited for before leaving, however left
  int turn = 0;
  for (std::size_t y = 0; y < win.height; turn ^= 1) {
    const std::size_t n = std::min(y == 0 ? plan.first : plan.rest, win.height - y);
    // Every sample is written by the decoder before the conversion reads it.
    auto* band = reinterpret_cast<Sample*>(bands.band(turn, n * row_samples * sizeof(Sample)));
    decode_band(part, type, win, y, n, band);
    converting.reset();  // waits for the band before
    if (storage.pixels.size() < (y + n) * row_samples) storage.pixels.resize((y + n) * row_samples);
    converting.emplace();
    convert_on_pool(*converting, n, [&storage, &convert, y, band, row_samples](std::size_t first, std::size_t count) {
      convert(storage, y + first, count, band + first * row_samples);
    });
    y += n;
  }
  converting.reset();
  storage.pixels.resize(total);
}

struct Opened {
  std::unique_ptr<ExrStream> stream;
  std::unique_ptr<Imf::MultiPartInputFile> file;
};

Opened open_exr(const std::filesystem::path& path, int fd, StreamStatus& status, std::uint64_t file_bytes,
                int threads) {
  Opened o;
  o.stream = std::make_unique<ExrStream>(path, fd, status);
  check_identifier(*o.stream);
  HeaderWalk(*o.stream, file_bytes).run();
  o.file = std::make_unique<Imf::MultiPartInputFile>(*o.stream, threads);
  return o;
}

// OpenEXR's texts lead with 'Cannot read image file "<path>". '; the path is already
// the head of our message, so only what follows is kept.
std::string reader_detail(const std::filesystem::path& path, std::string_view what) {
  const std::string marker = "\"" + path.string() + "\". ";
  const std::size_t at = what.find(marker);
  if (at != std::string_view::npos) what.remove_prefix(at + marker.size());
  return std::string(what);
}

ExrReadError classify(const StreamStatus& status, const std::filesystem::path& path, const char* what) {
  if (const int code = status.os_error.load(); code != 0) {
    return {ExrReadError::Io, {}, OsError::from_errno(code)};
  }
  if (status.missing_bytes.load()) return {ExrReadError::Invalid, kMissingBytes, {}};
  return {ExrReadError::Invalid, reader_detail(path, what), {}};
}

struct Decoded {
  std::vector<std::uint8_t> rgb;
  Window window;
};

// The chosen part of an opened file, checked and planned.
struct Planned {
  PartChoice choice;
  ReadPlan plan;
};

Planned plan_part(Imf::MultiPartInputFile& file, ReadPath path, std::uint64_t file_bytes, int pool_threads) {
  const PartChoice choice = choose_part(file, path);
  const Imf::Header& header = file.header(choice.index);
  check_part(header, choice.window, file_bytes);
  return {choice, plan_read(header, choice.window, path, pool_threads)};
}

// Header read, then the image read on the chosen path. Throws ExrFailure or whatever
// OpenEXR throws; the caller classifies.
Decoded decode(const std::filesystem::path& path, int fd, Transfer transfer, std::uint64_t file_bytes,
               StreamStatus& status, std::vector<std::uint8_t>&& reuse, ExrBands& bands) {
  ReadPath read_path = ReadPath::Legacy;
  int threads = 0;
  {
    Opened headers = open_exr(path, fd, status, file_bytes, 0);
    if (transfer != Transfer::LegacyMinMax) {
      const bool half = headers.file->parts() > 0 && rgb_all_half(headers.file->header(0));
      read_path = half && transfer == Transfer::Linear ? ReadPath::Half : ReadPath::Float;
    }
    const Planned planned = plan_part(*headers.file, read_path, file_bytes, 0);
    const Imf::Header& header = headers.file->header(planned.choice.index);
    // Uncompressed blocks cost less to copy than to hand to the pool, so only compressed
    // files start it. Once it runs, OpenEXR hands every block to it whatever count a file
    // asks for; a file's count only sets how many blocks are in flight, and one at a time
    // is the slowest choice then.
    if (header.compression() != Imf::NO_COMPRESSION) ensure_thread_pool();
    threads = plan_read(header, planned.choice.window, read_path, Imf::globalThreadCount()).threads;
  }

  // Checked again on the image read's own header, so that a file changed in between
  // cannot get past the budget.
  Opened image = open_exr(path, fd, status, file_bytes, threads);
  const Planned again = plan_part(*image.file, read_path, file_bytes, threads);
  const Window& win = again.choice.window;
  Imf::InputPart part(*image.file, again.choice.index);
  const std::size_t row_samples = win.width * 3;

  Decoded out{{}, win};
  switch (read_path) {
    case ReadPath::Half: {
      const HalfSrgb8Table& table = half_srgb8_table();
      Rgb8Storage storage{std::move(reuse), win.width};
      read_converted<std::uint16_t>(part, Imf::HALF, win, again.plan.bands, bands, storage,
                                    [&table](Rgb8Storage& s, std::size_t y, std::size_t n, const std::uint16_t* band) {
                                      exr_half_rows_to_rgb8(s, table, y, n, band);
                                    });
      out.rgb = std::move(storage.pixels);
      break;
    }
    case ReadPath::Float: {
      Rgb8Storage storage{std::move(reuse), win.width};
      read_converted<float>(part, Imf::FLOAT, win, again.plan.bands, bands, storage,
                            [transfer](Rgb8Storage& s, std::size_t y, std::size_t n, const float* band) {
                              exr_rows_to_rgb8(s, transfer, y, n, band);
                            });
      out.rgb = std::move(storage.pixels);
      break;
    }
    case ReadPath::Legacy: {
      // The raw samples land straight in the frame-sized float storage, grown band by
      // band (a file that fails early has not had a whole frame cleared for it).
      RgbF32Storage storage{{}, win.width};
      storage.samples.reserve(row_samples * win.height);
      const BandRows& plan = again.plan.bands;
      for (std::size_t y = 0; y < win.height;) {
        const std::size_t n = std::min(y == 0 ? plan.first : plan.rest, win.height - y);
        storage.samples.resize((y + n) * row_samples);
        decode_band(part, Imf::FLOAT, win, y, n, storage.samples.data() + y * row_samples);
        y += n;
      }
      out.rgb = legacy_min_max_stretch(storage.samples);
      break;
    }
  }
  return out;
}

}  // namespace

std::byte* ExrBands::band(int which, std::size_t bytes) {
  const auto i = static_cast<std::size_t>(which);
  if (bytes > size_[i]) {
    data_[i].reset();  // freed before the larger one is taken
    size_[i] = 0;
    data_[i] = std::make_unique_for_overwrite<std::byte[]>(bytes);
    size_[i] = bytes;
  }
  return data_[i].get();
}

Transfer exr_transfer(bool legacy_exr_normalize, InputColorSpace color_space) {
  if (legacy_exr_normalize) return Transfer::LegacyMinMax;
  switch (color_space) {
    case InputColorSpace::Srgb: return Transfer::Srgb;
    case InputColorSpace::AcesCg: return Transfer::AcesCg;
    case InputColorSpace::Auto:
    case InputColorSpace::Linear: break;
  }
  return Transfer::Linear;
}

FrameError decode_error_from_exr(const std::filesystem::path& path, const ExrReadError& error) {
  std::string message;
  switch (error.kind) {
    case ExrReadError::Invalid: message = "invalid: " + error.detail; break;
    case ExrReadError::NotSupported: message = "not supported: " + error.detail; break;
    case ExrReadError::Io: message = error.os.message(); break;
    case ExrReadError::Cancelled: message = "cancelled"; break;
  }
  // OpenEXR's texts quote channel and type names from the file.
  return FrameError::Decode{path, "EXR", one_line_text(message)};
}

std::vector<std::uint8_t> legacy_min_max_stretch(std::span<const float> samples) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const float v : samples) {
    const bool finite = std::isfinite(v);
    lo = finite && v < lo ? v : lo;
    hi = finite && v > hi ? v : hi;
  }
  std::vector<std::uint8_t> out(samples.size());
  const float d = hi - lo;
  if (!(std::isfinite(d) && d > 0.0f)) return out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float y = ((samples[i] - lo) / d) * 255.0f;
    // NaN and negatives give 0, +infinity and overshoot 255; truncation, no bias.
    const float c = y > 0.0f ? (y < 255.0f ? y : 255.0f) : 0.0f;
    out[i] = static_cast<std::uint8_t>(static_cast<int>(c));
  }
  return out;
}

FrameResult<Frame> read_exr(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space) {
  ExrBands bands;
  return read_exr(path, legacy_exr_normalize, color_space, {}, bands);
}

FrameResult<Frame> read_exr(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space,
                            std::vector<std::uint8_t>&& rgb, ExrBands& bands) {
  // Opened once for the header read and the image read alike, and only as a regular
  // file: its metadata is what the size and the checks against it are taken from.
  auto file = open_regular_file(path);
  if (!file) return fail(io_error_at(path, OsError::of(file.error())));
  const Transfer transfer = exr_transfer(legacy_exr_normalize, color_space);

  StreamStatus status;
  try {
    Decoded decoded = decode(path, file->fd.get(), transfer, file->size, status, std::move(rgb), bands);
    Frame frame;
    frame.rgb = std::move(decoded.rgb);
    frame.file_bytes = file->size;
    frame.width = static_cast<std::uint32_t>(decoded.window.width);
    frame.height = static_cast<std::uint32_t>(decoded.window.height);
    return frame;
  } catch (const ExrFailure& failure) {
    return fail(decode_error_from_exr(path, failure.error));
  } catch (const OverBudget&) {
    return fail(FrameError(FrameError::Decode{path, "EXR", kOverBudget}));
  } catch (const std::bad_alloc&) {
    return fail(FrameError(FrameError::Decode{path, "EXR", "out of memory"}));
  } catch (const std::exception& e) {
    return fail(decode_error_from_exr(path, classify(status, path, e.what())));
  } catch (...) {
    return fail(decode_error_from_exr(path, classify(status, path, "unknown error")));
  }
}

}  // namespace tvx
