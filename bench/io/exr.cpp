// EXR frame reading: HD and UHD half-float frames, uncompressed, ZIP and PIZ, read
// under linear and ACEScg and with the legacy stretch. Peer in the same run: a bare
// OpenEXR decode of the same file into half RGBA (Imf::RgbaInputFile, 8 threads),
// against our read as a reader lane does it, also in the same iterations
// (BM_ExrLaneVsBareRgba).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>

#include "common/paired.h"
#include "io/exr.h"
#include "io/exr_fixtures.h"
#include "io/read.h"

namespace {

namespace fs = std::filesystem;
using tvx::fixtures::ExrPart;

struct Size {
  int width;
  int height;
};
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};
constexpr Imf::Compression kCompressions[] = {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION};
constexpr const char* kCompressionNames[] = {"none", "zip", "piz"};

// A plate-like image: smooth gradients, a little grain, some highlights above 1.
ExrPart plate(int width, int height, Imf::PixelType type) {
  ExrPart p;
  p.width = width;
  p.height = height;
  const char* names[3] = {"R", "G", "B"};
  for (int c = 0; c < 3; ++c) {
    std::vector<float> v(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u;
        const float grain = static_cast<float>(h % 1000) * 2e-5f;
        const float base = 0.45f + 0.4f * std::sin(x * 0.004f + c) * std::cos(y * 0.006f - c);
        v[static_cast<std::size_t>(y) * width + x] = base * (1.0f + 0.8f * (x > width * 0.9f)) + grain;
      }
    }
    p.planes.push_back({names[c], type, std::move(v)});
  }
  return p;
}

// Written once per process into a scratch folder.
const fs::path& frame_file(int size, int compression, Imf::PixelType type) {
  static std::map<std::tuple<int, int, int>, fs::path> files;
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("tvx-bench-exr-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  static struct Cleanup {
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup;
  const auto key = std::make_tuple(size, compression, static_cast<int>(type));
  auto it = files.find(key);
  if (it == files.end()) {
    ExrPart p = plate(kSizes[size].width, kSizes[size].height, type);
    p.compression = kCompressions[compression];
    const fs::path path = dir / (std::to_string(kSizes[size].width) + "-" + kCompressionNames[compression] +
                                 (type == Imf::HALF ? "-half" : "-float") + ".exr");
    tvx::fixtures::write_exr(path, p);
    it = files.emplace(key, path).first;
  }
  return it->second;
}

std::string frame_label(int size, int compression, Imf::PixelType type, const char* what) {
  return std::to_string(kSizes[size].width) + "x" + std::to_string(kSizes[size].height) + " " +
         kCompressionNames[compression] + (type == Imf::HALF ? " half " : " float ") + what;
}

// Args: size index, compression index, mode (0 linear, 1 acescg, 2 legacy), float samples.
void BM_ReadExr(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const Imf::PixelType type = state.range(3) ? Imf::FLOAT : Imf::HALF;
  const fs::path& path = frame_file(size, compression, type);
  const bool legacy = mode == 2;
  const tvx::InputColorSpace space = mode == 1 ? tvx::InputColorSpace::AcesCg : tvx::InputColorSpace::Linear;
  for (auto _ : state) {
    auto frame = tvx::read_exr(path, legacy, space);
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * kSizes[size].width * kSizes[size].height);
  state.SetLabel(frame_label(size, compression, type, mode == 0 ? "linear" : mode == 1 ? "acescg" : "legacy"));
}

void read_exr_args(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 2; ++size)
    for (int compression = 0; compression < 3; ++compression)
      for (int mode = 0; mode < 3; ++mode) b->Args({size, compression, mode, 0});
  // Full-float storage through the float sink.
  for (int size = 0; size < 2; ++size) b->Args({size, 1, 0, 1});
}

BENCHMARK(BM_ReadExr)->Apply(read_exr_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// As a reader lane reads (linear): read_frame with one set of buffers kept from frame to
// frame. Args as the peer's below.
void BM_ReadExrLane(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  const Imf::PixelType type = state.range(3) ? Imf::FLOAT : Imf::HALF;
  const fs::path& path = frame_file(size, compression, type);
  tvx::ReadBuffers buffers;
  // One read ahead, as a lane that is under way: its buffers are in place (fresh memory
  // costs page faults that weigh heavily on a short run).
  if (auto first = tvx::read_frame(path, false, tvx::InputColorSpace::Linear, buffers)) {
    buffers.rgb = std::move(first->rgb);
  }
  for (auto _ : state) {
    auto frame = tvx::read_frame(path, false, tvx::InputColorSpace::Linear, buffers);
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->rgb.data());
    buffers.rgb = std::move(frame->rgb);
  }
  state.SetItemsProcessed(state.iterations() * kSizes[size].width * kSizes[size].height);
  state.SetLabel(frame_label(size, compression, type, "lane"));
}

// Peer: the same files decoded by OpenEXR alone into a half RGBA buffer kept across
// calls, on a global pool of 8 threads.
class BareRgbaRead {
 public:
  BareRgbaRead(const fs::path& path, int width, int height) : path_(path), width_(width), pixels_(height, width) {
    Imf::setGlobalThreadCount(8);
  }
  void operator()() {
    Imf::RgbaInputFile file(path_.c_str(), Imf::globalThreadCount());
    const Imath::Box2i dw = file.dataWindow();
    file.setFrameBuffer(&pixels_[0][0] - dw.min.x - static_cast<std::ptrdiff_t>(dw.min.y) * width_, 1, width_);
    file.readPixels(dw.min.y, dw.max.y);
    benchmark::DoNotOptimize(&pixels_[0][0]);
  }

 private:
  fs::path path_;
  int width_;
  Imf::Array2D<Imf::Rgba> pixels_;
};

// Args: size index, compression index, unused (0), float samples.
void BM_BareRgbaExrPeer(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  const Imf::PixelType type = state.range(3) ? Imf::FLOAT : Imf::HALF;
  BareRgbaRead read(frame_file(size, compression, type), kSizes[size].width, kSizes[size].height);
  read();  // one ahead, as above
  for (auto _ : state) read();
  state.SetItemsProcessed(state.iterations() * kSizes[size].width * kSizes[size].height);
  state.SetLabel(frame_label(size, compression, type, "bare"));
}

// The two above in the same iterations: ours / peer, median and range over repetitions.
void BM_ExrLaneVsBareRgba(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int compression = static_cast<int>(state.range(1));
  const Imf::PixelType type = state.range(3) ? Imf::FLOAT : Imf::HALF;
  const fs::path& path = frame_file(size, compression, type);
  BareRgbaRead peer(path, kSizes[size].width, kSizes[size].height);
  peer();
  tvx::ReadBuffers buffers;
  if (auto first = tvx::read_frame(path, false, tvx::InputColorSpace::Linear, buffers)) {
    buffers.rgb = std::move(first->rgb);
  }
  tvx::bench::PairedTimes times(state);
  for (auto _ : state) {
    times.time(
        [&] {
          auto frame = tvx::read_frame(path, false, tvx::InputColorSpace::Linear, buffers);
          if (frame) buffers.rgb = std::move(frame->rgb);
          benchmark::DoNotOptimize(buffers.rgb.data());
        },
        peer);
  }
  state.SetLabel(frame_label(size, compression, type, "lane / bare"));
}

void bare_exr_args(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 2; ++size)
    for (int compression = 0; compression < 3; ++compression) b->Args({size, compression, 0, 0});
  for (int size = 0; size < 2; ++size) b->Args({size, 1, 0, 1});
}

// CPU time is the whole process's (every OpenEXR worker included): on a shared machine
// it compares the work done where wall-clock time is swayed by other loads.
BENCHMARK(BM_ReadExrLane)->Apply(bare_exr_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BareRgbaExrPeer)
    ->Apply(bare_exr_args)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ExrLaneVsBareRgba)->Apply(bare_exr_args)->Apply([](auto* b) {
                                                       tvx::bench::paired_runs(b);
                                                     }) -> Unit(benchmark::kMillisecond);

void BM_LinearToSrgb8(benchmark::State& state) {
  std::vector<float> in(1 << 16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 60000.0f;
  tvx::linear_to_srgb8(0.5f);
  for (auto _ : state) {
    unsigned sum = 0;
    for (const float v : in) sum += tvx::linear_to_srgb8(v);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_LinearToSrgb8);

}  // namespace
