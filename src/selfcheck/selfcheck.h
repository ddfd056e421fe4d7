// The --selfcheck report: what this machine and install offer the engine (GPUs,
// providers, runtime and NVIDIA libraries, model set, stored prompts, TensorRT engine
// cache), then the time to open the engine and a fixed benchmark. Every failed probe
// is a line of the report; building it never fails and prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/values.h"

namespace tvx {

// Where the report looks, so that tests need not touch the process's environment.
struct SelfCheckProbes {
  EnvLookup env;                                 // ORT_DYLIB_PATH and the library search variable
  std::optional<std::filesystem::path> exe_dir;  // the executable's folder, when known
  std::string nvidia_smi = "nvidia-smi";         // searched on PATH when it holds no slash
  // A hung driver tool costs this long, then counts as "did not run". nvidia-smi may
  // take seconds to wake the GPUs of a machine without persistence mode; 30 s allows
  // that on a loaded machine.
  std::chrono::milliseconds tool_timeout{30000};
  // Whether the runtime library at the path offers the GPU provider (tensorrt or
  // cuda). A library that cannot be loaded offers none.
  std::function<bool(const std::filesystem::path& library, Backend provider)> gpu_provider;
  std::function<bool()> roialign_plugin;
  // Whether this machine has an NVIDIA GPU (runtime/gpu_host.h); unset counts as yes.
  std::function<bool()> nvidia_gpu;
  // Appends the load and bench lines.
  std::function<void(std::string& report, const EngineOptions& options)> bench;
};

// The process's own answers: its environment, /proc/self/exe, the engine's provider
// rule (listed and registrable), the once-per-process plugin probe, the driver's
// traces of an NVIDIA GPU, selfcheck_bench.
SelfCheckProbes process_selfcheck_probes();

// The whole report for the options, headed by the version.
std::string selfcheck_report(const EngineOptions& options, std::string_view version);
std::string selfcheck_report(const EngineOptions& options, std::string_view version, const SelfCheckProbes& probes);

// The gpu lines of one nvidia-smi run; nothing when it printed no GPU.
std::string gpu_section(const CapturedRun& run);

// "(12.3 MB)", or "(unreadable)" when the metadata cannot be read (links followed).
std::string file_size_label(const std::filesystem::path& path);

// The UTC calendar date "YYYY-MM-DD" of a time since 1970-01-01 UTC given as whole
// seconds and nanoseconds (0..999999999); "?" for a time before that.
std::string utc_date_text(std::int64_t seconds, std::int64_t nanoseconds);

// Opens the engine with a copy of the options and times it, then runs the benchmark
// frames; appends "load:" and "bench:" lines, or the line saying why it stopped.
void selfcheck_bench(std::string& report, const EngineOptions& options);

// The benchmark's deterministic RGB8 frame: gradients plus xorshift64 noise.
std::vector<std::uint8_t> synthetic_frame(std::uint32_t width, std::uint32_t height);

// Median and p95 of the kept frame times, in the benchmark's own index rule
// (sorted; median at n/2, p95 at min(n-1, n*95/100)). `times_ms` must not be empty.
struct BenchTimes {
  double median_ms = 0;
  double p95_ms = 0;
};
BenchTimes bench_times(std::vector<double> times_ms);

}  // namespace tvx
