// Frame reading (PNG, JPEG) and matte writing at HD and UHD sizes. JPEG reading has a
// peer in the same run: plain libjpeg-turbo decoding the same file to RGB from memory,
// also timed in the same iterations as ours (BM_JpegLaneVsLibjpeg).
#include <benchmark/benchmark.h>

#include <cstdio>  // jpeglib.h needs FILE declared first
#include <map>
#include <random>

#include <jpeglib.h>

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

// The two above in the same iterations: ours / peer, median and range over repetitions.
void BM_JpegLaneVsLibjpeg(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const auto& path = jpeg_file(w, h);
  const Bytes file = fixtures::read_file(path);
  Bytes rgb(std::size_t{w} * h * 3);
  libjpeg_decode(file, w, rgb);
  ReadBuffers buffers;
  if (auto first = read_frame(path, false, InputColorSpace::Auto, buffers)) buffers.rgb = std::move(first->rgb);
  if (buffers.rgb != rgb) {
    state.SkipWithError("ours and libjpeg-turbo disagree");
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
          libjpeg_decode(file, w, rgb);
          benchmark::DoNotOptimize(rgb.data());
        });
  }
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
BENCHMARK(BM_EncodeMattePng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngDefaultMatte)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMattePng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tvx
