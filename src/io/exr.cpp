#include "io/exr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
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
  ExrStream(const std::filesystem::path& path, StreamStatus& status)
      : Imf::IStream(path.c_str()), status_(status) {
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
        throw Iex::IoExc(std::strerror(errno));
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
  static constexpr std::size_t kBufSize = 64 * 1024;
  // Pixel blocks this large skip the buffer: one copy fewer, same number of calls.
  static constexpr std::size_t kDirectRead = 8 * 1024;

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
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      return 32;
    case Imf::DWAB_COMPRESSION:
      return 256;
    default:
      return 1;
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

void insert_rgb(Imf::FrameBuffer& fb, Imf::PixelType type, char* base, std::size_t sample_bytes,
                const Window& win, int first_row, std::size_t rows) {
  const std::size_t x_stride = 3 * sample_bytes;
  const std::size_t y_stride = x_stride * win.width;
  const Imath::V2i origin(win.min_x, first_row);
  const char* names[3] = {"R", "G", "B"};
  for (std::size_t c = 0; c < 3; ++c) {
    fb.insert(names[c], Imf::Slice::Make(type, base + c * sample_bytes, origin,
                                         static_cast<std::int64_t>(win.width),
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

// Decodes the part band by band into `band` and hands each band to `sink`.
template <class Sample, class Sink>
void read_bands(Imf::InputPart& part, Imf::PixelType type, const Window& win, std::size_t lines,
                Sink&& sink) {
  const std::size_t row_bytes = win.width * 3 * sizeof(Sample);
  const std::size_t target = std::max<std::size_t>(kBandRows, lines);
  std::size_t rows = std::min(target, std::max<std::size_t>(1, kBandBytesCap / row_bytes));
  if (rows >= lines) rows = rows / lines * lines;  // whole blocks per band when they fit
  rows = std::min(rows, win.height);
  // Left uninitialised: every sample is written by the reader before the sink reads
  // it, and pages of a very wide band cost nothing until then.
  const std::unique_ptr<Sample[]> band(new Sample[rows * win.width * 3]);
  for (std::size_t y = 0; y < win.height; y += rows) {
    const std::size_t n = std::min(rows, win.height - y);
    const int first = static_cast<int>(win.min_y + static_cast<std::int64_t>(y));
    Imf::FrameBuffer fb;
    insert_rgb(fb, type, reinterpret_cast<char*>(band.get()), sizeof(Sample), win, first, n);
    part.setFrameBuffer(fb);
    part.readPixels(first, first + static_cast<int>(n) - 1);
    sink(y, n, band.get());
  }
}

struct Opened {
  std::unique_ptr<ExrStream> stream;
  std::unique_ptr<Imf::MultiPartInputFile> file;
};

Opened open_exr(const std::filesystem::path& path, StreamStatus& status, int threads) {
  Opened o;
  o.stream = std::make_unique<ExrStream>(path, status);
  if (!o.stream->is_open()) {
    throw ExrFailure{{ExrReadError::Io, {}, OsError::from_errno(o.stream->open_errno())}};
  }
  check_identifier(*o.stream);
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

// Header read, then the image read on the chosen path. Throws ExrFailure or whatever
// OpenEXR throws; the caller classifies.
// Uncompressed pixels are stored whole, so a file shorter than its colour samples alone
// lacks bytes its header announces. Caught here, before a patched data window makes
// OpenEXR and us allocate for pixels that are not there.
void check_uncompressed_size(const Imf::Header& header, const Window& win, std::uint64_t file_bytes) {
  if (header.compression() != Imf::NO_COMPRESSION) return;
  std::uint64_t sample_bytes = 0;
  for (const char* name : {"R", "G", "B"}) {
    sample_bytes += header.channels().findChannel(name)->type == Imf::HALF ? 2 : 4;
  }
  // The window is within the budget, so this cannot overflow.
  if (std::uint64_t{win.width} * win.height * sample_bytes > file_bytes) throw invalid(kMissingBytes);
}

Decoded decode(const std::filesystem::path& path, Transfer transfer, std::uint64_t file_bytes,
               StreamStatus& status) {
  ReadPath read_path = ReadPath::Legacy;
  bool compressed = true;
  {
    Opened headers = open_exr(path, status, 0);
    if (transfer != Transfer::LegacyMinMax) {
      const bool half = headers.file->parts() > 0 && rgb_all_half(headers.file->header(0));
      read_path = half && transfer == Transfer::Linear ? ReadPath::Half : ReadPath::Float;
    }
    const std::size_t bytes_per_pixel = read_path == ReadPath::Legacy ? 3 * sizeof(float) : 3;
    const PartChoice choice = choose_part(*headers.file, bytes_per_pixel);
    const Imf::Header& chosen = headers.file->header(choice.index);
    check_uncompressed_size(chosen, choice.window, file_bytes);
    compressed = chosen.compression() != Imf::NO_COMPRESSION;
  }

  // Uncompressed blocks cost less to copy than to hand to the pool, so only compressed
  // files start it. Once it runs, OpenEXR hands every block to it whatever count a file
  // asks for; a file's count only sets how many blocks are in flight, and one at a time
  // is the slowest choice then.
  if (compressed) ensure_thread_pool();
  Opened image = open_exr(path, status, Imf::globalThreadCount());
  const std::size_t bytes_per_pixel = read_path == ReadPath::Legacy ? 3 * sizeof(float) : 3;
  const PartChoice choice = choose_part(*image.file, bytes_per_pixel);
  const Window& win = choice.window;
  Imf::InputPart part(*image.file, choice.index);
  const std::size_t lines = block_lines(part.header());

  Decoded out{{}, win};
  switch (read_path) {
    case ReadPath::Half: {
      const HalfSrgb8Table& table = half_srgb8_table();
      Rgb8Storage storage = Rgb8Storage::create(win.width, win.height);
      read_bands<std::uint16_t>(part, Imf::HALF, win, lines,
                                [&](std::size_t y, std::size_t n, const std::uint16_t* band) {
                                  exr_half_rows_to_rgb8(storage, table, y, n, band);
                                });
      out.rgb = std::move(storage.pixels);
      break;
    }
    case ReadPath::Float: {
      Rgb8Storage storage = Rgb8Storage::create(win.width, win.height);
      read_bands<float>(part, Imf::FLOAT, win, lines,
                        [&](std::size_t y, std::size_t n, const float* band) {
                          exr_rows_to_rgb8(storage, transfer, y, n, band);
                        });
      out.rgb = std::move(storage.pixels);
      break;
    }
    case ReadPath::Legacy: {
      // The raw samples land straight in the frame-sized float storage.
      RgbF32Storage storage = RgbF32Storage::create(win.width, win.height);
      Imf::FrameBuffer fb;
      insert_rgb(fb, Imf::FLOAT, reinterpret_cast<char*>(storage.samples.data()), sizeof(float), win,
                 win.min_y, win.height);
      part.setFrameBuffer(fb);
      part.readPixels(win.min_y, win.min_y + static_cast<int>(win.height) - 1);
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
    case InputColorSpace::Srgb:
      return Transfer::Srgb;
    case InputColorSpace::AcesCg:
      return Transfer::AcesCg;
    case InputColorSpace::Auto:
    case InputColorSpace::Linear:
      break;
  }
  return Transfer::Linear;
}

FrameError decode_error_from_exr(const std::filesystem::path& path, const ExrReadError& error) {
  std::string message;
  switch (error.kind) {
    case ExrReadError::Invalid:
      message = "invalid: " + error.detail;
      break;
    case ExrReadError::NotSupported:
      message = "not supported: " + error.detail;
      break;
    case ExrReadError::Io:
      message = error.os.message();
      break;
    case ExrReadError::Cancelled:
      message = "cancelled";
      break;
  }
  return FrameError::Decode{path, "EXR", std::move(message)};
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

FrameResult<Frame> read_exr(const std::filesystem::path& path, bool legacy_exr_normalize,
                            InputColorSpace color_space) {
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
