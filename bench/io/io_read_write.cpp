// Frame reading (PNG, JPEG) and matte writing at HD and UHD sizes. Reading has peers
// timed in the same iterations as ours:
//   BM_JpegLaneVsLibjpeg      plain libjpeg-turbo decoding the same file to RGB from memory
//   BM_JpegLaneVsLibjpegFile  the same, reading the file into memory first as ours does
//   BM_PngLaneVsLibpng        plain libpng: file read, rows decoded into a kept buffer
//   BM_PngLaneVsPlainInflate  a plain decoder: file read, IDAT inflated with libdeflate in
//                             one call, rows unfiltered byte by byte, copied out as RGB
//   BM_JpegScanBombVsPhoto    ours on a progressive photo of the same size: the time a
//                             scan bomb takes to answer against a real file's
// PNG frames are written by libpng with its default filters at zlib level 6 and 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <utility>

#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>

#include "common/paired.h"
#include "io/fixtures.h"  // tests/io: the fixture writers
#include "io/matte_png.h"
#include "io/read.h"

namespace tvx {
namespace {

using fixtures::Bytes;

// Photo-like content: smooth gradients, hard edges and a little sensor noise.
Bytes photo_rgb(std::uint32_t w, std::uint32_t h) {
  Bytes px = fixtures::test_rgb(w, h);
  std::mt19937 rng(7);
  for (auto& v : px) v = static_cast<std::uint8_t>(std::clamp(int{v} + static_cast<int>(rng() % 9) - 4, 0, 255));
  return px;
}

const fixtures::TempDir& temp_dir() {
  static fixtures::TempDir dir;
  return dir;
}

void read_bench(benchmark::State& state, bool jpeg) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Bytes px = photo_rgb(w, h);
  const Bytes file = jpeg ? fixtures::make_rgb_jpeg(w, h, px, 92) : fixtures::make_rgb_png(w, h, px);
  const auto path = temp_dir() / ("bench_" + std::to_string(w) + (jpeg ? ".jpg" : ".png"));
  fixtures::write_file(path, file);
  for (auto _ : state) {
    auto f = read_frame(path, false, InputColorSpace::Auto);
    if (!f) state.SkipWithError(f.error().message().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 3);
}

void BM_ReadPng(benchmark::State& state) { read_bench(state, false); }
void BM_ReadJpeg(benchmark::State& state) { read_bench(state, true); }

// The JPEG file of a size, written once.
const std::filesystem::path& jpeg_file(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::filesystem::path> files;
  auto it = files.find({w, h});
  if (it == files.end()) {
    const auto path = temp_dir() / ("peer_" + std::to_string(w) + "x" + std::to_string(h) + ".jpg");
    fixtures::write_file(path, fixtures::make_rgb_jpeg(w, h, photo_rgb(w, h), 92));
    it = files.emplace(std::make_pair(w, h), path).first;
  }
  return it->second;
}

// As a reader lane reads: one set of buffers kept from frame to frame.
void BM_ReadJpegLane(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& path = jpeg_file(w, h);
  ReadBuffers buffers;
  // One read ahead, as a lane that is under way: its buffers are in place.
  if (auto first = read_frame(path, false, InputColorSpace::Auto, buffers)) buffers.rgb = std::move(first->rgb);
  for (auto _ : state) {
    auto f = read_frame(path, false, InputColorSpace::Auto, buffers);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->rgb.data());
    buffers.rgb = std::move(f->rgb);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 3);
}

// Peer of the above: libjpeg-turbo with its defaults, the same file already in memory,
// decoded to RGB into one buffer kept across calls.
void libjpeg_decode(const Bytes& file, std::uint32_t w, Bytes& rgb) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[16];
    const unsigned n = std::min(16u, cinfo.output_height - cinfo.output_scanline);
    for (unsigned i = 0; i < n; ++i) rows[i] = rgb.data() + std::size_t{cinfo.output_scanline + i} * w * 3;
    jpeg_read_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

void BM_LibjpegDecodePeer(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Bytes file = fixtures::read_file(jpeg_file(w, h));
  Bytes rgb(std::size_t{w} * h * 3);
  libjpeg_decode(file, w, rgb);  // one ahead, as above
  for (auto _ : state) {
    libjpeg_decode(file, w, rgb);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h * 3);
}

// Ours as a reader lane reads `path` (buffers kept) against `peer`, which decodes the
// same frame into the RGB buffer it is given, in the same iterations: ours / peer,
// median and range over repetitions. The first frame of each is compared.
template <class Peer>
void lane_vs(benchmark::State& state, const std::filesystem::path& path, Peer peer) {
  ReadBuffers buffers;
  if (auto first = read_frame(path, false, InputColorSpace::Auto, buffers)) buffers.rgb = std::move(first->rgb);
  Bytes rgb;
  if (!peer(rgb) || rgb != buffers.rgb) {
    state.SkipWithError("ours and the peer disagree");
    return;
  }
  tvx::bench::PairedTimes times(state);
  for (auto _ : state) {
    times.time(
        [&] {
          auto f = read_frame(path, false, InputColorSpace::Auto, buffers);
          if (f) buffers.rgb = std::move(f->rgb);
          benchmark::DoNotOptimize(buffers.rgb.data());
        },
        [&] {
          peer(rgb);
          benchmark::DoNotOptimize(rgb.data());
        });
  }
}

// Peer: libjpeg-turbo decoding the file from memory.
void BM_JpegLaneVsLibjpeg(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& path = jpeg_file(w, h);
  const Bytes file = fixtures::read_file(path);
  lane_vs(state, path, [&](Bytes& rgb) {
    rgb.resize(std::size_t{w} * h * 3);
    libjpeg_decode(file, w, rgb);
    return true;
  });
}

// The whole file into `buf` (kept from call to call), as a plain reader does.
bool read_whole(const std::filesystem::path& path, Bytes& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  if (buf.size() < size) buf.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == size;
}

// Peer: libjpeg-turbo as above, the file read into memory first.
void BM_JpegLaneVsLibjpegFile(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& path = jpeg_file(w, h);
  Bytes file;
  lane_vs(state, path, [&](Bytes& rgb) {
    rgb.resize(std::size_t{w} * h * 3);
    if (!read_whole(path, file)) return false;
    libjpeg_decode(file, w, rgb);
    return true;
  });
}

// Ours on a JPEG that is all scans (grey, one first AC scan and 499 refinement scans of
// band 1..63, each 32,767-block end-of-band runs: 27 KB at 8K) against ours on a
// progressive photo-like frame of the same size (grain; libjpeg's jpeg_simple_progression
// at quality 92 and 4:2:0, the scan script Pillow writes), each with the buffers a lane
// keeps, in the same iterations: ratio is bomb / photo. The bomb is timed to its answer,
// a refusal or a frame.
void BM_JpegScanBombVsPhoto(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto bomb = temp_dir() / "scan_bomb.jpg";
  fixtures::write_file(bomb,
                       fixtures::jpeg_scan_bomb(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 499));
  fixtures::JpegSpec s;
  s.width = w, s.height = h, s.pixels = photo_rgb(w, h), s.quality = 92, s.progressive = true;
  const auto photo = temp_dir() / "progressive_photo.jpg";
  fixtures::write_file(photo, fixtures::make_jpeg(s));
  ReadBuffers bomb_buffers, photo_buffers;
  const auto read = [](const std::filesystem::path& path, ReadBuffers& buffers) {
    auto f = read_frame(path, false, InputColorSpace::Auto, buffers);
    if (f) buffers.rgb = std::move(f->rgb);
    return f.has_value();
  };
  if (!read(photo, photo_buffers)) {
    state.SkipWithError("the photo does not read");
    return;
  }
  state.counters["bomb_reads"] = read(bomb, bomb_buffers) ? 1 : 0;
  tvx::bench::PairedTimes times(state);
  for (auto _ : state) {
    times.time([&] { benchmark::DoNotOptimize(read(bomb, bomb_buffers)); },
               [&] { benchmark::DoNotOptimize(read(photo, photo_buffers)); });
  }
}

// ---------------------------------------------------------------------------
// PNG

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A plain decoder of 8-bit RGB PNG files: the IDAT chunks gathered, inflated in one
// call, unfiltered byte by byte in place, then copied out row by row.
class PlainPngDecoder {
 public:
  PlainPngDecoder() : inflater_(libdeflate_alloc_decompressor()) {}
  ~PlainPngDecoder() { libdeflate_free_decompressor(inflater_); }
  PlainPngDecoder(const PlainPngDecoder&) = delete;
  PlainPngDecoder& operator=(const PlainPngDecoder&) = delete;

  bool decode(const Bytes& file, std::size_t size, Bytes& rgb) {
    std::uint32_t w = 0, h = 0;
    idat_.clear();
    for (std::size_t at = 8; at + 12 <= size;) {
      const std::uint32_t len = be32(&file[at]);
      const std::uint8_t* type = &file[at + 4];
      const std::uint8_t* data = &file[at + 8];
      if (std::memcmp(type, "IHDR", 4) == 0) w = be32(data), h = be32(data + 4);
      if (std::memcmp(type, "IDAT", 4) == 0) idat_.insert(idat_.end(), data, data + len);
      if (std::memcmp(type, "IEND", 4) == 0) break;
      at += 12 + std::size_t{len};
    }
    const std::size_t stride = std::size_t{w} * 3;
    filtered_.resize((stride + 1) * h);
    if (libdeflate_zlib_decompress(inflater_, idat_.data(), idat_.size(), filtered_.data(), filtered_.size(),
                                   nullptr) != LIBDEFLATE_SUCCESS) {
      return false;
    }
    rgb.resize(stride * h);
    const Bytes zero(stride, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = &filtered_[y * (stride + 1)];
      const std::uint8_t* prev = y ? row - stride : zero.data();
      if (!unfilter(row[0], row + 1, prev, stride)) return false;
      std::memcpy(&rgb[y * stride], row + 1, stride);
    }
    return true;
  }

 private:
  static bool unfilter(int filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
    constexpr std::size_t bpp = 3;
    switch (filter) {
      case 0: return true;
      case 1:
        for (std::size_t i = bpp; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - bpp]);
        return true;
      case 2:
        for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
        return true;
      case 3:
        for (std::size_t i = 0; i < bpp; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
        for (std::size_t i = bpp; i < n; ++i)
          cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - bpp] + prev[i]) >> 1));
        return true;
      case 4:
        for (std::size_t i = 0; i < bpp; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
        for (std::size_t i = bpp; i < n; ++i) {
          const int a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          cur[i] = static_cast<std::uint8_t>(cur[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        return true;
      default: return false;
    }
  }

  libdeflate_decompressor* inflater_;
  Bytes idat_, filtered_;
};

// The photo-like PNG frame of a size and zlib level, written once.
const std::filesystem::path& png_file(std::uint32_t w, std::uint32_t h, int level) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, int>, std::filesystem::path> files;
  auto it = files.find({w, h, level});
  if (it == files.end()) {
    const auto path =
        temp_dir() / ("peer_" + std::to_string(w) + "x" + std::to_string(h) + "_z" + std::to_string(level) + ".png");
    fixtures::PngSpec s;
    s.width = w;
    s.height = h;
    s.rows = photo_rgb(w, h);
    s.compression = level;
    fixtures::write_file(path, fixtures::make_png(s));
    it = files.emplace(std::make_tuple(w, h, level), path).first;
  }
  return it->second;
}

// PNG frames of the bench's sizes and zlib levels for `lane_vs`; `peer` is given the path.
template <class Peer>
void png_lane_vs(benchmark::State& state, Peer peer) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& path = png_file(w, h, static_cast<int>(state.range(2)));
  lane_vs(state, path, [&](Bytes& rgb) { return peer(path, rgb); });
}

// Plain libpng on an 8-bit RGB file held in memory, rows straight into a kept buffer.
struct MemoryInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

extern "C" void libpng_peer_read(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
  if (n > in->size - in->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

bool libpng_decode(const Bytes& file, std::size_t size, Bytes& rgb) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryInput in{file.data(), size, 0};
  // Sole setjmp target of this frame: nothing with a destructor lives here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &in, libpng_peer_read);
  png_read_info(png, info);
  const std::size_t stride = std::size_t{png_get_image_width(png, info)} * 3;
  const std::uint32_t h = png_get_image_height(png, info);
  if (rgb.size() < stride * h) rgb.resize(stride * h);
  for (std::uint32_t y = 0; y < h; ++y) png_read_row(png, rgb.data() + y * stride, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void BM_PngLaneVsLibpng(benchmark::State& state) {
  Bytes file;
  png_lane_vs(state, [&](const std::filesystem::path& path, Bytes& rgb) {
    return read_whole(path, file) && libpng_decode(file, std::filesystem::file_size(path), rgb);
  });
}

void BM_PngLaneVsPlainInflate(benchmark::State& state) {
  Bytes file;
  PlainPngDecoder plain;
  png_lane_vs(state, [&](const std::filesystem::path& path, Bytes& rgb) {
    return read_whole(path, file) && plain.decode(file, std::filesystem::file_size(path), rgb);
  });
}

void BM_EncodeMattePng(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Bytes matte = fixtures::realistic_matte(w, h);
  for (auto _ : state) {
    auto png = encode_matte_png(w, h, matte);
    benchmark::DoNotOptimize(png);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h);
}

// Baseline for the encoder above: libpng's own writer with its default filter
// heuristic and zlib level 6 (not the file the tool writes).
void BM_LibpngDefaultMatte(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  fixtures::PngSpec params;
  params.width = w;
  params.height = h;
  params.color_type = PNG_COLOR_TYPE_GRAY;
  params.rows = fixtures::realistic_matte(w, h);
  for (auto _ : state) {
    auto png = fixtures::make_png(params);
    benchmark::DoNotOptimize(png);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h);
}

void BM_WriteMattePng(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const Bytes matte = fixtures::realistic_matte(w, h);
  const auto path = temp_dir() / ("frame_" + std::to_string(w) + ".png");
  std::uint64_t size = 0;
  for (auto _ : state) {
    auto r = write_matte_png(path, w, h, matte);
    if (!r) state.SkipWithError(r.error().message().c_str());
    size = r.value_or(0);
  }
  state.counters["file_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w * h);
}

BENCHMARK(BM_ReadPng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJpeg)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJpegLane)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegDecodePeer)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegLaneVsLibjpeg)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Apply([](auto* b) { tvx::bench::paired_runs(b); }) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegLaneVsLibjpegFile)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Apply([](auto* b) { tvx::bench::paired_runs(b); }) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegScanBombVsPhoto)->Args({7680, 4320})->Apply([](auto* b) {
                                                       tvx::bench::paired_runs(b);
                                                     }) -> Unit(benchmark::kMillisecond);
// 1080p and 4K frames written at zlib 6 and 1, timed in pairs.
void png_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "zlib"});
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (const int level : {6, 1}) b->Args({w, h, level});
  }
  tvx::bench::paired_runs(b);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_PngLaneVsLibpng)->Apply(png_cases);
BENCHMARK(BM_PngLaneVsPlainInflate)->Apply(png_cases);
BENCHMARK(BM_EncodeMattePng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngDefaultMatte)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMattePng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tvx
