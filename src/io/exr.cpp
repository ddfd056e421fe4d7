#include "io/exr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <OpenEXR/IexBaseExc.h>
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
#include "platform/text.h"

namespace tvx {
namespace {

constexpr const char* kMissingBytes = "reference to missing bytes";
constexpr const char* kNoMatchingLayer = "no layer in the image matched your specified requirements";
constexpr const char* kNoMagic = "file identifier missing";
constexpr const char* kBadVersion = "file versions other than 2.0 are not supported";
constexpr const char* kOverBudget = "Memory limit exceeded";

// Scratch band of decoded samples handed to the 8-bit sinks: large enough to keep
// block decompression parallel, small enough never to be a frame-sized copy.
constexpr std::size_t kBandRows = 256;
constexpr std::size_t kBandBytesCap = std::size_t{64} << 20;
// Tiles OpenEXR may hold decoded at once, each at its full size: a tile is held to this
// share of the decode budget (32 MiB).
constexpr std::uint64_t kTilesInFlight = 16;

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
// this record, not from the exception that reaches us.
class ExrStream final : public Imf::IStream {
 public:
  ExrStream(const std::filesystem::path& path, StreamStatus& status) : Imf::IStream(path.c_str()), status_(status) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    open_errno_ = fd_ < 0 ? errno : 0;
  }
  ~ExrStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ExrStream(const ExrStream&) = delete;
  ExrStream& operator=(const ExrStream&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int open_errno() const { return open_errno_; }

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
  int fd_ = -1;
  int open_errno_ = 0;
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
    // clang-format off
    static const std::pair<const char*, std::uint64_t> kFixed[] = {
        {"box2i", 16},   {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
        {"double", 8},   {"envmap", 1}, {"float", 4},           {"int", 4},         {"keycode", 28},
        {"lineOrder", 1}, {"m33f", 36}, {"m33d", 72},           {"m44f", 64},       {"m44d", 128},
        {"rational", 8}, {"tiledesc", 9}, {"timecode", 8},      {"v2i", 8},         {"v2f", 8},
        {"v2d", 16},     {"v3i", 12},   {"v3f", 12},            {"v3d", 24}};
    // clang-format on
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

// The data window's size, held to the decode budget before anything is allocated for it.
Window checked_window(const Imf::Header& header, std::size_t bytes_per_pixel) {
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

enum class ReadPath { Half, Float, Legacy };

struct PartChoice {
  int index;
  Window window;
};

// The first flat part with "R", "G" and "B", its window held to the budget.
PartChoice choose_part(Imf::MultiPartInputFile& file, std::size_t bytes_per_pixel) {
  for (int i = 0; i < file.parts(); ++i) {
    const Imf::Header& header = file.header(i);
    if (Imf::isDeepData(part_type(header)) || !has_rgb(header)) continue;
    return {i, checked_window(header, bytes_per_pixel)};
  }
  throw invalid(kNoMatchingLayer);
}

// Rows per band: the first band is one block, so that a file whose first block does not
// decode costs no more than that block; later bands hold several blocks, enough to keep
// decompression parallel, within the band cap.
struct BandRows {
  std::size_t first;
  std::size_t rest;
};

BandRows band_rows(const Window& win, std::size_t lines, std::size_t row_bytes) {
  const std::size_t target = std::max<std::size_t>(kBandRows, lines);
  std::size_t rows = std::min(target, std::max<std::size_t>(1, kBandBytesCap / row_bytes));
  if (rows >= lines) rows = rows / lines * lines;  // whole blocks per band when they fit
  rows = std::min(rows, win.height);
  return {std::min(rows, lines), rows};
}

// Decodes the part top to bottom, band by band, into the rows that `place(y, n)` points
// at, then hands them to `sink(y, n, rows)`.
template <class Sample, class Place, class Sink>
void read_bands(Imf::InputPart& part, Imf::PixelType type, const Window& win, std::size_t lines, Place&& place,
                Sink&& sink) {
  const BandRows plan = band_rows(win, lines, win.width * 3 * sizeof(Sample));
  for (std::size_t y = 0; y < win.height;) {
    const std::size_t n = std::min(y == 0 ? plan.first : plan.rest, win.height - y);
    const int first = static_cast<int>(win.min_y + static_cast<std::int64_t>(y));
    Sample* rows = place(y, n);
    Imf::FrameBuffer fb;
    insert_rgb(fb, type, reinterpret_cast<char*>(rows), sizeof(Sample), win, first, n);
    part.setFrameBuffer(fb);
    part.readPixels(first, first + static_cast<int>(n) - 1);
    sink(y, n, rows);
    y += n;
  }
}

// Scratch rows for read_bands, grown to the band asked for. Left uninitialised: the
// reader writes every sample before the sink reads it.
template <class Sample>
class Scratch {
 public:
  Sample* rows(std::size_t samples) {
    if (samples > size_) {
      data_.reset();
      data_.reset(new Sample[samples]);
      size_ = samples;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<Sample[]> data_;
  std::size_t size_ = 0;
};

struct Opened {
  std::unique_ptr<ExrStream> stream;
  std::unique_ptr<Imf::MultiPartInputFile> file;
};

Opened open_exr(const std::filesystem::path& path, StreamStatus& status, std::uint64_t file_bytes, int threads) {
  Opened o;
  o.stream = std::make_unique<ExrStream>(path, status);
  if (!o.stream->is_open()) {
    throw ExrFailure{{ExrReadError::Io, {}, OsError::from_errno(o.stream->open_errno())}};
  }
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

std::uint64_t sample_bytes(Imf::PixelType type) { return type == Imf::HALF ? 2 : 4; }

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

  std::uint64_t block_w = win.width;
  std::uint64_t block_h = block_lines(header);
  std::uint64_t limit = kDecodeBudget;
  if (header.hasTileDescription()) {
    // A tile's buffers are allocated at the full tile size however little of the tile
    // the window covers, so a small file can name a huge one. A tile within the window
    // is bounded by the window, which is within the budget already; only a tile larger
    // than the image is held to a share of the budget, which no real tiling comes near.
    block_w = header.tileDescription().xSize;
    block_h = header.tileDescription().ySize;
    if (block_w > win.width || block_h > win.height) limit = kDecodeBudget / kTilesInFlight;
  }
  std::uint64_t pixel_bytes = 0;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    pixel_bytes += sample_bytes(c.channel().type);
  }
  if (block_w > limit || block_h > limit || block_w * block_h > limit / std::max<std::uint64_t>(1, pixel_bytes)) {
    throw OverBudget{};
  }
}

// Header read, then the image read on the chosen path. Throws ExrFailure or whatever
// OpenEXR throws; the caller classifies.
Decoded decode(const std::filesystem::path& path, Transfer transfer, std::uint64_t file_bytes, StreamStatus& status) {
  ReadPath read_path = ReadPath::Legacy;
  bool compressed = true;
  {
    Opened headers = open_exr(path, status, file_bytes, 0);
    if (transfer != Transfer::LegacyMinMax) {
      const bool half = headers.file->parts() > 0 && rgb_all_half(headers.file->header(0));
      read_path = half && transfer == Transfer::Linear ? ReadPath::Half : ReadPath::Float;
    }
    const std::size_t bytes_per_pixel = read_path == ReadPath::Legacy ? 3 * sizeof(float) : 3;
    const PartChoice choice = choose_part(*headers.file, bytes_per_pixel);
    const Imf::Header& chosen = headers.file->header(choice.index);
    check_part(chosen, choice.window, file_bytes);
    compressed = chosen.compression() != Imf::NO_COMPRESSION;
  }

  // Uncompressed blocks cost less to copy than to hand to the pool, so only compressed
  // files start it. Once it runs, OpenEXR hands every block to it whatever count a file
  // asks for; a file's count only sets how many blocks are in flight, and one at a time
  // is the slowest choice then.
  if (compressed) ensure_thread_pool();
  Opened image = open_exr(path, status, file_bytes, Imf::globalThreadCount());
  const std::size_t bytes_per_pixel = read_path == ReadPath::Legacy ? 3 * sizeof(float) : 3;
  const PartChoice choice = choose_part(*image.file, bytes_per_pixel);
  const Window& win = choice.window;
  check_part(image.file->header(choice.index), win, file_bytes);
  Imf::InputPart part(*image.file, choice.index);
  const std::size_t lines = block_lines(part.header());
  const std::size_t row_samples = win.width * 3;

  // The frame's storage grows band by band as rows decode, so that a file that fails
  // early has not had a whole frame allocated and cleared for it; the room is reserved
  // up front so that growing never copies.
  Decoded out{{}, win};
  switch (read_path) {
    case ReadPath::Half: {
      const HalfSrgb8Table& table = half_srgb8_table();
      Rgb8Storage storage{{}, win.width};
      storage.pixels.reserve(row_samples * win.height);
      Scratch<std::uint16_t> scratch;
      read_bands<std::uint16_t>(
          part, Imf::HALF, win, lines, [&](std::size_t, std::size_t n) { return scratch.rows(n * row_samples); },
          [&](std::size_t y, std::size_t n, const std::uint16_t* band) {
            storage.pixels.resize((y + n) * row_samples);
            exr_half_rows_to_rgb8(storage, table, y, n, band);
          });
      out.rgb = std::move(storage.pixels);
      break;
    }
    case ReadPath::Float: {
      Rgb8Storage storage{{}, win.width};
      storage.pixels.reserve(row_samples * win.height);
      Scratch<float> scratch;
      read_bands<float>(
          part, Imf::FLOAT, win, lines, [&](std::size_t, std::size_t n) { return scratch.rows(n * row_samples); },
          [&](std::size_t y, std::size_t n, const float* band) {
            storage.pixels.resize((y + n) * row_samples);
            exr_rows_to_rgb8(storage, transfer, y, n, band);
          });
      out.rgb = std::move(storage.pixels);
      break;
    }
    case ReadPath::Legacy: {
      // The raw samples land straight in the frame-sized float storage.
      RgbF32Storage storage{{}, win.width};
      storage.samples.reserve(row_samples * win.height);
      read_bands<float>(
          part, Imf::FLOAT, win, lines,
          [&](std::size_t y, std::size_t n) {
            storage.samples.resize((y + n) * row_samples);
            return storage.samples.data() + y * row_samples;
          },
          [](std::size_t, std::size_t, const float*) {});
      out.rgb = legacy_min_max_stretch(storage.samples);
      break;
    }
  }
  return out;
}

}  // namespace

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
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) return fail(io_error_at(path, OsError::last()));
  const Transfer transfer = exr_transfer(legacy_exr_normalize, color_space);

  StreamStatus status;
  try {
    Decoded decoded = decode(path, transfer, static_cast<std::uint64_t>(meta.st_size), status);
    Frame frame;
    frame.rgb = std::move(decoded.rgb);
    frame.file_bytes = static_cast<std::uint64_t>(meta.st_size);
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
