/*
 * Builds the text of the --selfcheck report by appending fixed sections to one string: gpu,
 * backends and runtime, then libs, models and engines, then an optional bench. Each question about
 * the machine goes through SelfCheckProbes (environment, executable folder, GPU-provider test,
 * RoiAlign plugin search, NVIDIA GPU presence, bench), so callers can pass their own answers,
 * while process_selfcheck_probes supplies the real ones. Several sections locate the runtime and
 * resolve the backend on their own, in the same way the engine does. The libs, models and engines
 * sections are left out for an mlx request and when resolution succeeds with mlx or coreml.
 */
#include "selfcheck/selfcheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <utility>

#include "engine/concepts.h"
#include "engine/dirs.h"
#include "engine/prompt_features.h"
#include "platform/text.h"
#include "runtime/engine_cache.h"
#include "runtime/gpu_host.h"
#include "runtime/model_files.h"
#include "runtime/ort.h"
#include "runtime/providers.h"

namespace tvx {

namespace {

// The report's separator. kIndent is ten spaces, the width of labels such as "engines:  ", so
// continuation rows line up under the first.
constexpr std::string_view kDash = "\u2014";
constexpr std::string_view kIndent = "          ";

struct NvidiaLib {
  std::string_view file;
  std::string_view note;
};

// Report order of the libraries. Each note is printed only when the file is missing on a machine
// that has an NVIDIA GPU.
constexpr std::array<NvidiaLib, 8> kNvidiaLibs = {{
    {kTensorRtLibraryNames[0], "TensorRT"},
    {kTensorRtLibraryNames[1], "TensorRT plugins"},
    {kTensorRtLibraryNames[2], "TensorRT ONNX parser"},
    {kRoiAlignPluginName, "without it the decoder runs on CUDA, not TensorRT"},
    {kCudaLibraryNames[0], "cuDNN"},
    {kCudaLibraryNames[1], "CUDA runtime"},
    {kCudaLibraryNames[2], "cuBLAS"},
    {kCudaLibraryNames[3], "cuBLASLt"},
}};

// Pads on the right to `width` characters (code points); longer text stays whole.
std::string pad_right(std::string text, std::size_t width) {
  // Counts code points rather than bytes, so a three-byte em dash takes one column.
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    next_code_point(text, pos);
    ++chars;
  }
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Keeps empty parts: "a,,b" gives "a", "", "b", and empty text gives one empty part. The parts
// view `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Where the engine would load the runtime from: ORT_DYLIB_PATH, beside the
// executable, then the models folder. The report must agree with what the engine
// will do, so it asks the same question rather than a narrower one.
std::optional<OrtLocation> find_runtime(const EngineOptions& options, const SelfCheckProbes& probes) {
  auto found = locate_onnx_runtime(options.models_dir, probes.env, probes.exe_dir);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// The provider the sections below describe. Without a runtime, or when the requested
// provider cannot run here, the answer is CPU; `resolved` says whether resolution succeeded.
struct Resolution {
  bool resolved = false;
  Backend provider = Backend::Cpu;
};

Resolution resolve_for_report(const EngineOptions& options, const SelfCheckProbes& probes) {
  // Without a runtime, or when choose_backend refuses (an explicit provider that is not offered),
  // the result is unresolved CPU.
  const auto runtime = find_runtime(options, probes);
  if (!runtime) return {};
  // Only the choice is read here, never a refusal's advice.
  auto choice = choose_backend(
      options.backend,
      [&](Backend provider) { return probes.gpu_provider && probes.gpu_provider(runtime->path, provider); },
      /*nvidia_gpu=*/true);
  if (!choice) return {};
  return {true, choice->provider};
}

// mlx and coreml do not use the ONNX Runtime libraries, models or engines listed here.
bool skip_install_sections(const EngineOptions& options, const SelfCheckProbes& probes) {
  const auto resolution = resolve_for_report(options, probes);
  // An unresolved result never skips, so a machine without a runtime still shows the install
  // sections.
  return resolution.resolved && (resolution.provider == Backend::Mlx || resolution.provider == Backend::CoreMl);
}

bool provider_offered(const OrtLocation& runtime, Backend provider, const SelfCheckProbes& probes) {
  // A missing probe answers false.
  return probes.gpu_provider && probes.gpu_provider(runtime.path, provider);
}

// Whether the runtime the engine would load offers TensorRT here; without a runtime, nothing runs.
bool tensorrt_offered(const EngineOptions& options, const SelfCheckProbes& probes) {
  const auto runtime = find_runtime(options, probes);
  return runtime && provider_offered(*runtime, Backend::TensorRt, probes);
}

// Where the decoder runs: TensorRT needs the plugin, else a GPU provider runs it on
// CUDA (the same choice the sessions make), else the CPU does.
std::string decoder_text(bool tensorrt, bool cuda, bool plugin) {
  // The tests run in order. A GPU provider with the plugin present but no TensorRT reaches the
  // last line, e.g. tensorrt false, cuda true, plugin true.
  if (tensorrt && plugin) return "TensorRT \u2014 the RoiAlign plugin library is on the path";
  if (!tensorrt && !cuda) return "CPU \u2014 no GPU provider is available here";
  if (!plugin) return "CUDA \u2014 the RoiAlign plugin library is missing, see the libs list";
  return "CUDA \u2014 TensorRT is not available here";
}

void gpu_part(std::string& report, const SelfCheckProbes& probes) {
  // The CSV output has no header and no units, so gpu_section reads four plain comma-separated
  // fields per GPU.
  const auto run = run_capture(
      {probes.nvidia_smi, "--query-gpu=name,memory.total,compute_cap,driver_version", "--format=csv,noheader,nounits"},
      probes.tool_timeout);
  report += gpu_section(run);
}

void backends_part(std::string& report, const EngineOptions& options, const SelfCheckProbes& probes) {
  const auto runtime = find_runtime(options, probes);
  if (!runtime) {
    report += "backends: ONNX Runtime is not loadable, so its providers were not probed (see the runtime line below)\n";
    return;
  }
  const bool tensorrt = provider_offered(*runtime, Backend::TensorRt, probes);
  const bool cuda = provider_offered(*runtime, Backend::Cuda, probes);
  auto word = [](bool available) { return available ? "available" : "not available"; };
  report += "backends: tensorrt ";
  report += word(tensorrt);
  report += ", cuda ";
  report += word(cuda);
  report += ", cpu always\n";
  // A missing plugin probe counts as no plugin.
  const bool plugin = probes.roialign_plugin && probes.roialign_plugin();
  report += "decoder:  " + decoder_text(tensorrt, cuda, plugin) + "\n";
}

void runtime_part(std::string& report, const EngineOptions& options, const SelfCheckProbes& probes) {
  // A set ORT_DYLIB_PATH is shown with its size as given, without being located; a missing file
  // shows up in the size label.
  if (auto given = probes.env("ORT_DYLIB_PATH")) {
    const std::filesystem::path path(*given);
    report += "runtime:  " + path_text(path) + " " + file_size_label(path) + "\n";
    return;
  }
  const auto runtime = find_runtime(options, probes);
  if (!runtime) {
    report += "runtime:  ORT_DYLIB_PATH unset and no ONNX Runtime beside the exe or in the models folder ";
    report += kDash;
    report += " fine on the MLX path, which loads none\n";
    return;
  }
  // The earlier branch already handled ORT_DYLIB_PATH, so any other location found is reported as
  // the models folder.
  const bool beside_exe = probes.exe_dir && runtime->path == *probes.exe_dir / std::string(kOrtLibraryName);
  report += beside_exe ? "runtime:  ORT_DYLIB_PATH unset (found beside the exe)\n"
                       : "runtime:  ORT_DYLIB_PATH unset (found in the models folder)\n";
}

// Without an NVIDIA GPU none of the libraries can be used: that is said first, and the
// notes on what each missing one would change are left to machines with a GPU.
void libs_part(std::string& report, const SelfCheckProbes& probes) {
  const auto dirs = library_search_dirs(probes.exe_dir, probes.env(kLibrarySearchVar));
  // A missing GPU probe counts as a GPU being present.
  const bool gpu = !probes.nvidia_gpu || probes.nvidia_gpu();
  bool first = true;
  if (!gpu) {
    report += "libs:     no NVIDIA GPU on this machine, so none of these can be used here\n";
    first = false;
  }
  for (const auto& lib : kNvidiaLibs) {
    // Only the first row carries "libs:". After the no-GPU line, every row has a blank label
    // padded to the same nine columns.
    std::string line = pad_right(first ? "libs:" : "", 9) + " " + pad_right(std::string(lib.file), 26) + " ";
    first = false;
    const auto hit =
        std::find_if(dirs.begin(), dirs.end(), [&](const auto& dir) { return is_file(dir / std::string(lib.file)); });
    if (hit != dirs.end()) {
      const auto path = *hit / std::string(lib.file);
      line += path_text(path) + " " + file_size_label(path);
    } else if (gpu) {
      line += "NOT FOUND ";
      line += kDash;
      line += " ";
      line += lib.note;
    } else {
      line += "NOT FOUND";
    }
    report += line + "\n";
  }
}

// A folder that cannot be opened, missing ones included, counts 0; only names ending ".bin" are
// counted.
std::size_t count_stored_prompts(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t count = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (it->path().extension() == ".bin") ++count;
  }
  // An iteration that breaks off keeps what was counted so far.
  return count;
}

// Whether a run would find every concept of the prompt stored, where it looks and as
// it looks: the models folder's and the engine cache's prompts, for the text encoder
// present when there is one.
bool prompt_stored(const EngineOptions& options, const ModelFiles& files) {
  // With a text encoder, stored features must match its fingerprint; without one, any stored
  // features for the phrase are accepted. A prompt with no concepts counts as not stored, and the
  // check stops at the first concept it cannot find.
  const auto dirs = prompt_dirs(options);
  const std::optional<std::string> identity =
      files.text ? std::optional<std::string>(model_fingerprint(*files.text)) : std::nullopt;
  const auto concepts = split_concepts(options.text_prompt);
  return !concepts.empty() && std::all_of(concepts.begin(), concepts.end(), [&](const std::string& phrase) {
    return identity ? load_prompt_features(dirs, phrase, std::string_view(*identity)).has_value()
                    : load_prompt_features(dirs, phrase).has_value();
  });
}

void models_part(std::string& report, const EngineOptions& options, const SelfCheckProbes& probes) {
  const auto resolution = resolve_for_report(options, probes);
  // The file set follows the resolved provider, else CPU. require_text false keeps a missing text
  // encoder from being an error.
  const ModelSet set = model_set_for(options.precision, resolution.resolved ? resolution.provider : Backend::Cpu);
  auto files = resolve_model_files(options.models_dir, set, /*require_text=*/false);
  if (!files) {
    report += "models:   " + files.error().message() + "\n";
    return;
  }
  const bool text = files->text.has_value();
  report += "models:   " + path_text(options.models_dir) + " ";
  report += kDash;
  report.append(" ").append(set.label).append(" (");
  // Bytes divided by 1e6, with no decimals.
  report += fixed(static_cast<double>(model_files_size(*files)) / 1e6, 0);
  report.append(" MB across ").append(text ? "three" : "two").append(" files)\n");

  // The count looks only in models/prompts, while prompt_stored also searches the engine cache's
  // prompts.
  const auto prompts = options.models_dir / "prompts";
  const std::size_t stored = count_stored_prompts(prompts);
  const bool covered = prompt_stored(options, *files);
  // With a text encoder, a missing concept is only encoded on first use; without one, a missing
  // concept makes the run fail.
  const char* coverage = text ? (covered ? "already encoded" : "encoded on first use, then cached per user")
                              : (covered ? "covered" : "NOT covered, and this run would fail");
  std::string line = "prompts:  ";
  line += text ? "text encoder present " : "no text encoder ";
  line += kDash;
  line.append(" ").append(std::to_string(stored)).append(" stored prompt(s) in models/prompts; ");
  line.append(quoted_form(options.text_prompt)).append(" is ").append(coverage).append("\n");
  report += line;
}

struct EngineRow {
  std::string name;
  std::string text;
};

// "built" is the file's modification time as a UTC date; a failed stat gives "unreadable".
std::string engine_row_text(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "unreadable";
  return fixed(static_cast<double>(info.st_size) / 1e6, 1, 8) + " MB  built " +
         utc_date_text(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// Only files with the engine suffix become rows, named by their stem; a folder that cannot be
// opened gives no rows.
std::vector<EngineRow> engine_rows(const std::filesystem::path& dir) {
  std::vector<EngineRow> rows;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return rows;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != kEngineFileSuffix) continue;
    rows.push_back({path_text(path.stem()), engine_row_text(path)});
  }
  return rows;
}

// What a cache without engines holds, and whether a run here would build them.
std::string no_engines_text(std::size_t stored_prompts, bool tensorrt) {
  const std::string prompts = std::to_string(stored_prompts) + " stored prompt(s) in prompts/";
  if (tensorrt) {
    if (stored_prompts == 0) return "empty; the first run builds them (minutes)";
    return "holds " + prompts + " and no engines yet; the first run builds them (minutes)";
  }
  const std::string why = "; TensorRT cannot run here, so none are built";
  if (stored_prompts == 0) return "holds no engines or stored prompts" + why;
  return "holds " + prompts + " and no engines" + why;
}

void engines_part(std::string& report, const EngineOptions& options, const SelfCheckProbes& probes) {
  const auto& dir = options.engine_cache_dir;
  auto rows = engine_rows(dir);
  if (rows.empty()) {
    report += "engines:  " + path_text(dir) + " ";
    report += kDash;
    report += " " + no_engines_text(count_stored_prompts(dir / "prompts"), tensorrt_offered(options, probes)) + "\n";
    return;
  }
  // Sorted by name so the rows do not follow directory order.
  std::sort(rows.begin(), rows.end(), [](const EngineRow& a, const EngineRow& b) { return a.name < b.name; });
  report += "engines:  " + path_text(dir) + "\n";
  for (const auto& row : rows) report += std::string(kIndent) + pad_right(row.name, 52) + " " + row.text + "\n";
  // Flag k of `cached` is read as the state of kEngineCachePrefixes[k], and each false one gets a
  // "not cached" row.
  const auto cached = cached_engines(dir);
  for (std::size_t k = 0; k < cached.size(); ++k) {
    if (!cached[k])
      report += std::string(kIndent) + pad_right(std::string(kEngineCachePrefixes[k]), 52) + " not cached\n";
  }
}

// A runtime that fails to load, or a provider test that errors, answers false.
bool process_gpu_provider(const std::filesystem::path& library, Backend provider) {
  // By the full path found: the loader would not look in the models folder itself.
  std::error_code ec;
  const auto full = std::filesystem::absolute(library, ec);
  // If absolute() fails, the path is used as given.
  if (!ort_runtime_from(ec ? library : full)) return false;
  const auto answer = provider_available(provider);
  return answer && *answer;
}

}  // namespace

std::string gpu_section(const CapturedRun& run) {
  // A run that did not exit, or that exited with a failure status, gives a single line.
  if (run.outcome != CapturedRun::Outcome::Exited || !run.status.success()) {
    return "gpu:      nvidia-smi did not run \u2014 no NVIDIA driver?\n";
  }
  const std::string text = lossy_utf8(run.stdout_text);
  std::string out;
  std::size_t index = 0;
  // Each non-empty line is one GPU, numbered from 0 in output order. A line with only two fields
  // shows "?" for compute capability and driver.
  for (std::string_view line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    const auto fields = split(line, ',');
    auto field = [&](std::size_t i) {
      // The tool's text is outside ours: each field stays on its line.
      return i < fields.size() ? one_line_text(trim_white_space(fields[i])) : std::string("?");
    };
    out += "gpu:      [" + std::to_string(index++) + "] " + field(0) + " \u2014 " + field(1) +
           " MiB, compute capability " + field(2) + ", driver " + field(3) + "\n";
  }
  return out;
}

// Bytes divided by 1e6; any stat failure, a missing file included, gives "(unreadable)".
std::string file_size_label(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "(unreadable)";
  return std::string("(").append(fixed(static_cast<double>(info.st_size) / 1e6, 1)).append(" MB)");
}

std::string utc_date_text(std::int64_t seconds, std::int64_t nanoseconds) {
  // Negative times give "?". Only the date is printed; the time of day is dropped.
  if (seconds < 0 || (seconds == 0 && nanoseconds < 0)) return "?";
  // Days to civil date, counting from 0000-03-01 so that leap days end the year.
  const std::int64_t z = seconds / 86400 + 719468;
  // One era is 146097 days, a full 400-year Gregorian cycle, so doe lies between 0 and 146096.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(year), static_cast<int>(month),
                static_cast<int>(day));
  return buffer;
}

// The real answers; the NVIDIA GPU check is asked of the root folder "/".
SelfCheckProbes process_selfcheck_probes() {
  SelfCheckProbes probes;
  probes.env = process_env();
  probes.exe_dir = executable_dir();
  probes.gpu_provider = process_gpu_provider;
  probes.roialign_plugin = [] { return probe_roialign_plugin(); };
  probes.nvidia_gpu = [] { return nvidia_gpu_present("/"); };
  probes.bench = [](std::string& report, const EngineOptions& options) { selfcheck_bench(report, options); };
  return probes;
}

std::string selfcheck_report(const EngineOptions& options, std::string_view version) {
  return selfcheck_report(options, version, process_selfcheck_probes());
}

// Sections are appended in this fixed order, and the bench runs after them whenever its probe is
// set, whatever the backend.
std::string selfcheck_report(const EngineOptions& options, std::string_view version, const SelfCheckProbes& probes) {
  std::string report = "tovarenix " + std::string(version) + " --selfcheck\n\n";
  gpu_part(report, probes);
  backends_part(report, options, probes);
  runtime_part(report, options, probes);
  // An mlx request drops the three install sections before any resolution; otherwise each section
  // asks skip_install_sections again, resolving the backend each time.
  if (options.backend != Backend::Mlx) {
    if (!skip_install_sections(options, probes)) libs_part(report, probes);
    if (!skip_install_sections(options, probes)) models_part(report, options, probes);
    if (!skip_install_sections(options, probes)) engines_part(report, options, probes);
  }
  if (probes.bench) probes.bench(report, options);
  return report;
}

}  // namespace tvx
