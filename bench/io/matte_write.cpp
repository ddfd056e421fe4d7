// Matte PNG encoding against libpng on the same mattes: soft-edged and grainy, at HD
// and UHD. Ours on 1 and 4 threads; libpng with its default filter heuristic, at
// zlib's default level and at level 1. All encode into memory. After the runs a
// table gives ours / libpng per repetition (median, min-max) and file sizes, also
// against the writer this one replaced (the same filtered rows through zlib's
// level 1 with its run-length strategy), and how many processors 4 threads were
// actually given on the shared machine during the run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "io/fixtures.h"  // tests/io: libpng writer, byte helpers
#include "io/matte_fixtures.h"
#include "io/matte_png.h"
#include "runtime/telemetry.h"

namespace tvx {
namespace {

using fixtures::Bytes;

struct MatteCase {
  std::string name;
  std::uint32_t w, h;
  bool grain;
};

const std::vector<MatteCase> kCases = {
    {"soft_1080p", 1920, 1080, false},
    {"soft_2160p", 3840, 2160, false},
    {"grain_1080p", 1920, 1080, true},
    {"grain_2160p", 3840, 2160, true},
};

const Bytes& pixels_of(const MatteCase& c) {
  static std::map<std::string, Bytes> made;
  auto it = made.find(c.name);
  if (it == made.end())
    it = made.emplace(c.name, c.grain ? fixtures::grainy_matte(c.w, c.h) : fixtures::soft_matte(c.w, c.h)).first;
  return it->second;
}

std::map<std::string, double>& file_sizes() {
  static std::map<std::string, double> sizes;
  return sizes;
}

// The replaced writer's file size: our filtered rows (inflated back out of our own
// file) deflated by zlib at level 1 with Z_RLE, in the same container.
double old_writer_size(const Bytes& png, const MatteCase& c) {
  Bytes idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = fixtures::be32(&png[at]);
    if (std::equal(&png[at + 4], &png[at + 8], "IDAT")) idat.insert(idat.end(), &png[at + 8], &png[at + 8 + len]);
    at += 12 + len;
  }
  Bytes filtered(std::size_t{c.w + 1} * c.h);
  uLongf n = filtered.size();
  if (uncompress(filtered.data(), &n, idat.data(), idat.size()) != Z_OK) return 0;
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_RLE);
  Bytes out(deflateBound(&zs, filtered.size()));
  zs.next_in = filtered.data();
  zs.avail_in = static_cast<uInt>(filtered.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  const double raw = static_cast<double>(zs.total_out);
  deflateEnd(&zs);
  return 8 + 25 + 12 + 2 + raw + 4 + 12;
}

void ours(benchmark::State& state, const MatteCase& c, unsigned threads) {
  const Bytes& px = pixels_of(c);
  MattePngWriter writer(threads);
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = writer.encode(c.w, c.h, px);
    if (!png) {
      state.SkipWithError(png.error().c_str());
      return;
    }
    size = png->size();
    benchmark::DoNotOptimize(png);
  }
  file_sizes()["ours/" + c.name] = static_cast<double>(size);
  if (!file_sizes().count("old/" + c.name))
    file_sizes()["old/" + c.name] = old_writer_size(*writer.encode(c.w, c.h, px), c);
  state.counters["file_bytes"] = static_cast<double>(size);
}

void libpng(benchmark::State& state, const MatteCase& c, int level) {
  fixtures::PngSpec params;
  params.width = c.w;
  params.height = c.h;
  params.color_type = PNG_COLOR_TYPE_GRAY;
  params.rows = pixels_of(c);
  params.compression = level;
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = fixtures::make_png(params);
    size = png.size();
    benchmark::DoNotOptimize(png);
  }
  file_sizes()["libpng_z" + std::to_string(level) + "/" + c.name] = static_cast<double>(size);
  state.counters["file_bytes"] = static_cast<double>(size);
}

// The same fixed work on 1 and on 4 threads at once: how many processors the
// machine actually lent this run, to read the 4-thread figures by.
void spin(benchmark::State& state, unsigned threads) {
  const auto work = [] {
    std::uint64_t x = 0;
    for (std::uint64_t k = 0; k < 4'000'000; ++k) benchmark::DoNotOptimize(x += k);
  };
  for (auto _ : state) {
    std::vector<std::thread> others;
    for (unsigned t = 1; t < threads; ++t) others.emplace_back(work);
    work();
    for (auto& t : others) t.join();
  }
}

// Keeps every repetition's real time per benchmark name, for the ratio table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> times;  // milliseconds, by repetition
  // Shows the aggregates only; the single repetitions are kept for the table.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
      } else if (!r.error_occurred) {
        times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  return {median, v.front(), v.back()};
}

// Ratios of repetition i of `a` to repetition i of `b`: both ran in the same run,
// interleaved, so a busy moment of the machine tends to touch both.
Spread ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / b[i]);
  return spread(r);
}

void print_table(const Recorder& rec) {
  const auto& t = rec.times;
  const auto at = [&](const std::string& name) -> const std::vector<double>& {
    static const std::vector<double> none;
    auto it = t.find(name);
    return it == t.end() ? none : it->second;
  };
  std::printf("\n%-12s %-8s %-24s %-24s %-24s\n", "matte", "threads", "ours ms, median (min-max)",
              "ours / libpng default", "ours / libpng zlib 1");
  for (const MatteCase& c : kCases) {
    for (unsigned threads : {1u, 4u}) {
      const std::string ours_name = "ours_" + std::to_string(threads) + "t/" + c.name;
      const Spread own = spread(at(ours_name));
      const Spread d = ratio(at(ours_name), at("libpng_z6/" + c.name));
      const Spread l1 = ratio(at(ours_name), at("libpng_z1/" + c.name));
      std::printf("%-12s %-8u %6.2f (%.2f-%.2f)%6s %.3f (%.3f-%.3f)%4s %.3f (%.3f-%.3f)\n", c.name.c_str(), threads,
                  own.median, own.min, own.max, "", d.median, d.min, d.max, "", l1.median, l1.min, l1.max);
    }
  }
  const Spread lent = ratio(at("spin_4t"), at("spin_1t"));
  if (lent.median > 0)
    std::printf("\nprocessors lent to 4 threads: %.1f (%.1f-%.1f), from 4 x the work taking %.2f x one thread's time\n",
                4 / lent.median, 4 / lent.max, 4 / lent.min, lent.median);
  std::printf("\n%-12s %12s %12s %12s %12s %10s %12s\n", "matte", "ours bytes", "old bytes", "libpng z6", "libpng z1",
              "ours/old", "ours/z6");
  const auto& s = file_sizes();
  const auto size = [&](const std::string& k) {
    auto it = s.find(k);
    return it == s.end() ? 0.0 : it->second;
  };
  for (const MatteCase& c : kCases) {
    const double o = size("ours/" + c.name), old = size("old/" + c.name), z6 = size("libpng_z6/" + c.name),
                 z1 = size("libpng_z1/" + c.name);
    std::printf("%-12s %12.0f %12.0f %12.0f %12.0f %10.3f %12.3f\n", c.name.c_str(), o, old, z6, z1,
                old ? o / old : 0.0, z6 ? o / z6 : 0.0);
  }
}

}  // namespace
}  // namespace tvx

int main(int argc, char** argv) {
  tvx::opt_out_of_runtime_telemetry();
  using namespace tvx;
  for (unsigned threads : {1u, 4u})
    benchmark::RegisterBenchmark(("spin_" + std::to_string(threads) + "t").c_str(),
                                 [threads](benchmark::State& s) { spin(s, threads); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const MatteCase& c : kCases) {
    for (unsigned threads : {1u, 4u})
      benchmark::RegisterBenchmark(("ours_" + std::to_string(threads) + "t/" + c.name).c_str(),
                                   [c, threads](benchmark::State& s) { ours(s, c, threads); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    for (int level : {6, 1})
      benchmark::RegisterBenchmark(("libpng_z" + std::to_string(level) + "/" + c.name).c_str(),
                                   [c, level](benchmark::State& s) { libpng(s, c, level); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  // Repetitions interleaved at random by default, so that ratios compare runs made
  // at nearly the same moment on a shared machine; flags given override these.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=10", interleave = "--benchmark_enable_random_interleaving=true",
              min_time = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), min_time.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  tvx::print_table(rec);
  benchmark::Shutdown();
  return 0;
}
