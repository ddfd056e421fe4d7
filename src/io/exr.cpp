#include "io/exr.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfThreading.h>

#include "io/exr_failure.h"
#include "io/exr_header_walk.h"
#include "io/exr_plan.h"
#include "io/exr_sinks.h"
#include "io/exr_stream.h"
#include "platform/processors.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace tvx {
namespace {

using exr::ReadPath;
using exr::Window;

constexpr const char* kOverBudget = "Memory limit exceeded";

// OpenEXR's global pool is sized once for the process; every reader lane shares it.
void ensure_thread_pool() {
  static std::once_flag once;
  std::call_once(once, [] { Imf::setGlobalThreadCount(static_cast<int>(available_processors().value_or(1))); });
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
void read_converted(Imf::InputPart& part, Imf::PixelType type, const Window& win, const exr::BandRows& plan,
                    ExrBands& bands, Rgb8Storage& storage, const Convert& convert) {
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
  std::unique_ptr<exr::Stream> stream;
  std::unique_ptr<Imf::MultiPartInputFile> file;
};

// The file's headers, pre-walked and then read by OpenEXR.
Opened open_exr(const std::filesystem::path& path, int fd, exr::StreamStatus& status, std::uint64_t file_bytes,
                int threads) {
  Opened o;
  o.stream = std::make_unique<exr::Stream>(path, fd, status);
  const exr::ReadAt read_at = [&stream = *o.stream](std::uint64_t at, char* out, std::size_t n) {
    return stream.read_at(at, out, n);
  };
  if (auto walked = exr::prewalk_headers(read_at, file_bytes); !walked) throw exr::Failure{std::move(walked.error())};
  o.file = std::make_unique<Imf::MultiPartInputFile>(*o.stream, threads);
  return o;
}

// OpenEXR's texts lead with 'Cannot read image file "<path>". '; the path is already
// the head of our message, so only what follows is kept.
std::string reader_detail(const std::filesystem::path& path, std::string_view what) {
  const std::string marker = std::string("\"").append(path.string()).append("\". ");
  const std::size_t at = what.find(marker);
  if (at != std::string_view::npos) what.remove_prefix(at + marker.size());
  return std::string(what);
}

ExrReadError classify(const exr::StreamStatus& status, const std::filesystem::path& path, const char* what) {
  if (const int code = status.os_error.load(); code != 0) {
    return {ExrReadError::Io, {}, OsError::from_errno(code)};
  }
  if (status.missing_bytes.load()) return {ExrReadError::Invalid, exr::kMissingBytes, {}};
  return {ExrReadError::Invalid, reader_detail(path, what), {}};
}

struct Decoded {
  std::vector<std::uint8_t> rgb;
  Window window;
};

// Header read, then the image read on the chosen path. Throws exr::Failure,
// exr::OverBudget or whatever OpenEXR throws; the caller classifies.
Decoded decode(const std::filesystem::path& path, int fd, Transfer transfer, std::uint64_t file_bytes,
               exr::StreamStatus& status, std::vector<std::uint8_t>&& reuse, ExrBands& bands) {
  ReadPath read_path = ReadPath::Legacy;
  int threads = 0;
  {
    Opened headers = open_exr(path, fd, status, file_bytes, 0);
    read_path = exr::read_path_for(*headers.file, transfer);
    const exr::PlannedPart planned = exr::plan_part(*headers.file, read_path, file_bytes, 0);
    const Imf::Header& header = headers.file->header(planned.index);
    // Uncompressed blocks cost less to copy than to hand to the pool, so only compressed
    // files start it. Once it runs, OpenEXR hands every block to it whatever count a file
    // asks for; a file's count only sets how many blocks are in flight, and one at a time
    // is the slowest choice then.
    if (header.compression() != Imf::NO_COMPRESSION) ensure_thread_pool();
    threads = exr::plan_read(header, planned.window, read_path, Imf::globalThreadCount()).threads;
  }

  // Checked again on the image read's own header, so that a file changed in between
  // cannot get past the budget.
  Opened image = open_exr(path, fd, status, file_bytes, threads);
  const exr::PlannedPart again = exr::plan_part(*image.file, read_path, file_bytes, threads);
  const Window& win = again.window;
  Imf::InputPart part(*image.file, again.index);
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
      std::vector<float> samples;
      samples.reserve(row_samples * win.height);
      const exr::BandRows& plan = again.plan.bands;
      for (std::size_t y = 0; y < win.height;) {
        const std::size_t n = std::min(y == 0 ? plan.first : plan.rest, win.height - y);
        samples.resize((y + n) * row_samples);
        decode_band(part, Imf::FLOAT, win, y, n, samples.data() + y * row_samples);
        y += n;
      }
      out.rgb = legacy_min_max_stretch(samples);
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

  exr::StreamStatus status;
  try {
    Decoded decoded = decode(path, file->fd.get(), transfer, file->size, status, std::move(rgb), bands);
    Frame frame;
    frame.rgb = std::move(decoded.rgb);
    frame.file_bytes = file->size;
    frame.width = static_cast<std::uint32_t>(decoded.window.width);
    frame.height = static_cast<std::uint32_t>(decoded.window.height);
    return frame;
  } catch (const exr::Failure& failure) {
    return fail(decode_error_from_exr(path, failure.error));
  } catch (const exr::OverBudget&) {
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
