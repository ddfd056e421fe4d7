// The --selfcheck report from fixture folders and stand-in probes, and the benchmark
// on the null backend and on the stand-in models.
#include "selfcheck/selfcheck.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/stand_in.h"
#include "engine/prompt_features.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Creates parent folders, then an empty file (truncating any existing one), then sets its length.
// The report reads only names and sizes, so content does not matter: 2000000 bytes prints as 2 MB.
void write_file(const fs::path& path, std::uintmax_t size = 0) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, size);  // sparse: sizes cost no disk
}

// Sets the access and modification times to the same value; flags 0 means a symlink is followed.
// An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
// failure.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Splits on '\n' without a trailing empty entry: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"} and "" gives {}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The label of each line ("gpu", "libs", ...); "+" for a continuation line.
std::vector<std::string> labels_of(const std::string& report) {
  std::vector<std::string> labels;
  for (const auto& line : lines_of(report)) {
    // Ten spaces is the width of the label column ("gpu:" padded to ten characters), which
    // continuation lines leave blank.
    if (line.starts_with("          ")) {
      labels.push_back("+");
    } else {
      // find returns npos on a line without ':', so substr keeps the whole line. The header stays
      // whole and the blank line becomes "", as the expected labels show.
      labels.push_back(line.substr(0, line.find(':')));
    }
  }
  return labels;
}

MATCHER_P(Matches, pattern, "matches " + std::string(pattern)) {
  // regex_match must match the whole string, not a part of it.
  return std::regex_match(std::string(arg), std::regex(pattern));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` cannot loop.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A machine in a folder: an executable folder, a library folder, a models folder
// and an engine cache, with probes that look only there.
class SelfCheckFixture : public ::testing::Test {
 protected:
  // LD_LIBRARY_PATH is set only in env_, which the probes read instead of the process environment.
  SelfCheckFixture() : tmp_("selfcheck") {
    fs::create_directories(exe_dir());
    fs::create_directories(lib_dir());
    env_["LD_LIBRARY_PATH"] = lib_dir().string();
  }

  fs::path root() const { return tmp_.path(); }
  fs::path exe_dir() const { return root() / "exe"; }
  fs::path lib_dir() const { return root() / "libdir"; }
  fs::path models() const { return root() / "models"; }
  fs::path cache() const { return root() / "cache"; }

  // Ten bytes are enough: the report finds the library by name and hands its path to the
  // gpu_provider probe, which is faked.
  void put_runtime_beside_exe() { write_file(exe_dir() / "libonnxruntime.so", 10); }

  // A driver tool that prints `output` (and noise on standard error) and exits with `code`.
  void fake_nvidia_smi(const std::string& output, int code = 0) {
    const auto script = root() / "bin" / "nvidia-smi";
    fs::create_directories(script.parent_path());
    // output lands inside printf's single quotes, so escapes written as \\r\\n in C++ are expanded
    // by printf, and output must not contain a single quote. The chatter on standard error must
    // not reach the report.
    std::ofstream(script) << "#!/bin/sh\nprintf '" << output << "'\necho chatter >&2\nexit " << code << "\n";
    // owner_all includes execute permission, so the script can be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    nvidia_smi_ = script.string();
  }

  // Built anew on each report() call, and env captures a copy of env_ at that moment. gpu_provider
  // records the runtime library it was given and answers from the flags: CUDA from
  // cuda_available_, TensorRT from tensorrt_available_, any other backend false. bench writes one
  // fixed load line, so reports never load models.
  SelfCheckProbes probes() {
    SelfCheckProbes p;
    p.env = [env = env_](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.exe_dir = exe_dir();
    p.nvidia_smi = nvidia_smi_;
    p.gpu_provider = [this](const fs::path& library, Backend provider) {
      asked_library_ = library;
      return provider == Backend::Cuda ? cuda_available_ : provider == Backend::TensorRt && tensorrt_available_;
    };
    p.roialign_plugin = [this] { return plugin_; };
    p.nvidia_gpu = [this] { return nvidia_gpu_; };
    p.bench = [](std::string& report, const EngineOptions&) { report += "load:     (bench)\n"; };
    return p;
  }

  EngineOptions options(Backend backend = Backend::Auto, Precision precision = Precision::Auto) const {
    EngineOptions o;
    o.models_dir = models();
    o.engine_cache_dir = cache();
    o.backend = backend;
    o.precision = precision;
    o.allow_unknown_words = true;
    return o;
  }

  // The version string appears in the report's first line.
  std::string report(const EngineOptions& o) { return selfcheck_report(o, "0.1.5", probes()); }

  TempDir tmp_;
  std::map<std::string, std::string> env_;
  // A path with no program, so nvidia-smi does not start unless fake_nvidia_smi replaces it.
  std::string nvidia_smi_ = "/nonexistent/nvidia-smi";
  bool cuda_available_ = false;
  bool tensorrt_available_ = false;
  bool plugin_ = false;
  // Starts true so library lines carry their reasons.
  bool nvidia_gpu_ = true;
  fs::path asked_library_;
};

TEST_F(SelfCheckFixture, GoldenReport) {
  // Two GPUs: the first has an extra field, which is dropped. The blank and whitespace-only lines
  // between them are skipped. The second is padded and has only name and memory, so capability and
  // driver print "?".
  fake_nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 8.9, 551.86, extra\\r\\n\\n   \\n NVIDIA RTX A2000 ,  6138\\n");
  put_runtime_beside_exe();
  cuda_available_ = true;  // auto takes CUDA, so precision auto takes fp16
  write_file(lib_dir() / "libcudart.so.13", 1234567);
  write_file(models() / "vision-encoder-fp16.onnx", 2000000);
  write_file(models() / "geo-encoder-mask-decoder-fp16.onnx", 500000);  // 2.5 MB rounds to even
  write_file(models() / "tokenizer.json", 2);
  // Of these four names, only one counts as a stored prompt, as the prompts line shows.
  for (const char* name : {"a.bin", "b.BIN", ".bin", "c.bin.tmp"}) write_file(models() / "prompts" / name, 1);
  write_file(cache() / "sam3_text_x.engine", 3000000);
  set_mtime(cache() / "sam3_text_x.engine", 1709208000, 0);  // 2024-02-29 12:00 UTC

  const std::string expected = replace_all(
      "tovarenix 0.1.5 --selfcheck\n"
      "\n"
      "gpu:      [0] NVIDIA GeForce RTX 4090 — 24564 MiB, compute capability 8.9, driver 551.86\n"
      "gpu:      [1] NVIDIA RTX A2000 — 6138 MiB, compute capability ?, driver ?\n"
      "backends: tensorrt not available, cuda available, cpu always\n"
      "decoder:  CUDA — the RoiAlign plugin library is missing, see the libs list\n"
      "runtime:  ORT_DYLIB_PATH unset (found beside the exe)\n"
      "libs:     libnvinfer.so.10           NOT FOUND — TensorRT\n"
      "          libnvinfer_plugin.so.10    NOT FOUND — TensorRT plugins\n"
      "          libnvonnxparser.so.10      NOT FOUND — TensorRT ONNX parser\n"
      "          libnvinfer_vc_plugin.so.10 NOT FOUND — without it the decoder runs on CUDA, not TensorRT\n"
      "          libcudnn.so.9              NOT FOUND — cuDNN\n"
      "          libcudart.so.13            {root}/libdir/libcudart.so.13 (1.2 MB)\n"
      "          libcublas.so.13            NOT FOUND — cuBLAS\n"
      "          libcublasLt.so.13          NOT FOUND — cuBLASLt\n"
      "models:   {root}/models — fp16 (2 MB across two files)\n"
      "prompts:  no text encoder — 1 stored prompt(s) in models/prompts; \"person\" is NOT covered, and this run "
      "would fail\n"
      "engines:  {root}/cache\n"
      "          sam3_text_x                                               3.0 MB  built 2024-02-29\n"
      "          sam3_vision                                          not cached\n"
      "          sam3_decoder                                         not cached\n"
      "load:     (bench)\n",
      "{root}", root().string());
  // The per-line comparison gives one failure per differing line with its index. The whole-text
  // comparison then also catches a difference in the final newline, which lines_of drops.
  const auto actual = report(options());
  const auto want = lines_of(expected);
  const auto got = lines_of(actual);
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "line " << i;
  }
  EXPECT_EQ(actual, expected);
  // The provider probe was given the runtime found beside the executable.
  EXPECT_EQ(asked_library_, exe_dir() / "libonnxruntime.so");
}

TEST_F(SelfCheckFixture, SectionsLeftOutByBackendAndRuntime) {
  const std::vector<std::string> head = {"tovarenix 0.1.5 --selfcheck", "", "gpu"};
  // libs plus seven continuation lines (one per library after the first), then models and engines.
  const std::vector<std::string> install = {"libs", "+", "+", "+", "+", "+", "+", "+", "models", "engines"};
  struct Case {
    Backend backend;
    bool runtime;
    std::vector<std::string> middle;
  };
  const std::vector<Case> cases = {
      {Backend::Mlx, true, {"backends", "decoder", "runtime"}},
      {Backend::Mlx, false, {"backends", "runtime"}},
      {Backend::CoreMl, true, {"backends", "decoder", "runtime"}},
      {Backend::CoreMl, false, {"backends", "runtime"}},
      // tensorrt that cannot run here: resolution fails, so nothing is left out.
      {Backend::TensorRt, true, {"backends", "decoder", "runtime"}},
      {Backend::Cpu, true, {"backends", "decoder", "runtime"}},
  };
  // The fixture is shared by all cases, so each one removes the runtime file and adds it back only
  // when the case wants it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.backend)) + (c.runtime ? " with runtime" : " without runtime"));
    fs::remove(exe_dir() / "libonnxruntime.so");
    if (c.runtime) put_runtime_beside_exe();
    auto want = head;
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    // MLX, and CoreML with a runtime, leave out the libs, models and engines sections; without a
    // runtime the decoder line is also gone.
    const bool skipped = c.backend == Backend::Mlx || (c.backend == Backend::CoreMl && c.runtime);
    if (!skipped) want.insert(want.end(), install.begin(), install.end());
    want.push_back("load");
    EXPECT_EQ(labels_of(report(options(c.backend))), want);
  }
}

TEST_F(SelfCheckFixture, ModelSetFollowsPrecisionAndProvider) {
  struct Case {
    Backend backend;
    Precision precision;
    bool runtime;
    bool cuda;
    std::string vision;
  };
  // No case's models exist, so each case's expectation is read from the missing-files message.
  const std::vector<Case> cases = {
      {Backend::TensorRt, Precision::Auto, true, true, "vision-encoder.onnx"},  // tensorrt unavailable: fp32
      {Backend::Auto, Precision::Auto, false, true, "vision-encoder.onnx"},     // no runtime counts as CPU
      {Backend::Auto, Precision::Auto, true, true, "vision-encoder-fp16.onnx"},
      {Backend::Cpu, Precision::Int8, false, false, "vision-encoder-int8.onnx"},
      {Backend::Cuda, Precision::Fp32, true, true, "vision-encoder.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vision);
    fs::remove(exe_dir() / "libonnxruntime.so");
    if (c.runtime) put_runtime_beside_exe();
    cuda_available_ = c.cuda;
    const auto text = report(options(c.backend, c.precision));
    // The models folder is empty: the missing-files message names the chosen set.
    EXPECT_THAT(text, HasSubstr("models:   " + root().string() + "/models is missing"));
    // For "vision-encoder-fp16.onnx" the suffix is "-fp16.onnx", so this expects
    // "-1008x1008-fp16.onnx or vision-encoder-fp16.onnx,"; the fp32 file gives "-1008x1008.onnx or
    // vision-encoder.onnx,".
    EXPECT_THAT(text, HasSubstr("-1008x1008" + c.vision.substr(std::string("vision-encoder").size()) + " or " +
                                c.vision + ","));
    // With no models there is no prompts line.
    EXPECT_THAT(text, Not(HasSubstr("prompts:")));
    EXPECT_THAT(text, HasSubstr("engines:  " + root().string() +
                                "/cache — holds no engines or stored prompts; TensorRT cannot run here"));
  }
}

TEST_F(SelfCheckFixture, RuntimeLineSaysWhereTheLibraryIs) {
  // Set to a missing file: the library beside the executable is not considered.
  put_runtime_beside_exe();
  // When ORT_DYLIB_PATH is set, only its target is used: a missing target leaves the providers
  // unprobed, and its size label reads unreadable.
  env_["ORT_DYLIB_PATH"] = (root() / "gone.so").string();
  auto text = report(options());
  EXPECT_THAT(text, HasSubstr("backends: ONNX Runtime is not loadable, so its providers were not probed (see the "
                              "runtime line below)\nruntime:  " +
                              root().string() + "/gone.so (unreadable)\n"));

  write_file(root() / "ort.so", 2500000);
  env_["ORT_DYLIB_PATH"] = (root() / "ort.so").string();
  // 2500000 bytes prints as 2.5 MB, and this same file is the one handed to the provider probe.
  EXPECT_THAT(report(options()), HasSubstr("runtime:  " + root().string() + "/ort.so (2.5 MB)\n"));
  EXPECT_EQ(asked_library_, root() / "ort.so");

  // Only in the models folder: the engine loads it from there, so the report probes it.
  env_.erase("ORT_DYLIB_PATH");
  fs::remove(exe_dir() / "libonnxruntime.so");
  write_file(models() / "libonnxruntime.so", 10);
  text = report(options());
  // cuda_available_ is still false here, so neither GPU provider is reported.
  EXPECT_THAT(text, HasSubstr("backends: tensorrt not available, cuda not available, cpu always\n"));
  EXPECT_THAT(text, HasSubstr("runtime:  ORT_DYLIB_PATH unset (found in the models folder)\n"));
  EXPECT_EQ(asked_library_, models() / "libonnxruntime.so");

  fs::remove(models() / "libonnxruntime.so");
  EXPECT_THAT(report(options()),
              HasSubstr("runtime:  ORT_DYLIB_PATH unset and no ONNX Runtime beside the exe or in the models folder "
                        "— fine on the MLX path, which loads none\n"));
}

// The decoder line says where the decoder runs on this machine, and a cache without
// engines says what it holds and whether a run here would build any. With TensorRT
// available, the texts are those of a GPU machine.
TEST_F(SelfCheckFixture, DecoderAndEngineCacheLinesFollowTheMachine) {
  put_runtime_beside_exe();
  // TensorRT runs the decoder only when the plugin is present too; otherwise CUDA if it is
  // available, else the CPU. The engines line counts the files in the cache's prompts folder and
  // says a run builds engines only where TensorRT is available.
  struct Case {
    bool tensorrt;
    bool cuda;
    bool plugin;
    int stored_prompts;  // in the cache's prompts/
    std::string decoder;
    std::string engines;
  };
  const std::string builds = "the first run builds them (minutes)";
  const std::string none_built = "; TensorRT cannot run here, so none are built";
  const std::vector<Case> cases = {
      {true, true, true, 0, "TensorRT — the RoiAlign plugin library is on the path", "empty; " + builds},
      {true, true, false, 0, "CUDA — the RoiAlign plugin library is missing, see the libs list", "empty; " + builds},
      {true, true, true, 2, "TensorRT — the RoiAlign plugin library is on the path",
       "holds 2 stored prompt(s) in prompts/ and no engines yet; " + builds},
      {false, true, true, 0, "CUDA — TensorRT is not available here",
       "holds no engines or stored prompts" + none_built},
      {false, true, false, 0, "CUDA — the RoiAlign plugin library is missing, see the libs list",
       "holds no engines or stored prompts" + none_built},
      {false, false, false, 0, "CPU — no GPU provider is available here",
       "holds no engines or stored prompts" + none_built},
      {false, false, true, 1, "CPU — no GPU provider is available here",
       "holds 1 stored prompt(s) in prompts/ and no engines" + none_built},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decoder + " / " + c.engines);
    tensorrt_available_ = c.tensorrt;
    cuda_available_ = c.cuda;
    plugin_ = c.plugin;
    // Cleared for each case so prompt files of earlier cases are not counted.
    fs::remove_all(cache());
    for (int i = 0; i < c.stored_prompts; ++i) write_file(cache() / "prompts" / ("p_" + std::to_string(i) + ".bin"), 1);
    const auto text = report(options());
    EXPECT_THAT(text, HasSubstr("\ndecoder:  " + c.decoder + "\n"));
    EXPECT_THAT(text, HasSubstr("\nengines:  " + cache().string() + " — " + c.engines + "\n"));
  }
}

TEST_F(SelfCheckFixture, LibraryFoundBesideTheExecutableFirst) {
  // The copy beside the executable prints 0.1 MB while the library folder's copy would print 0.2
  // MB, so the size shows which one was found. A folder with a library's name reads NOT FOUND.
  write_file(exe_dir() / "libcudnn.so.9", 100000);
  write_file(lib_dir() / "libcudnn.so.9", 200000);
  fs::create_directories(lib_dir() / "libcublas.so.13");  // a folder is not the library
  const auto text = report(options(Backend::Cpu));
  EXPECT_THAT(text, HasSubstr("libcudnn.so.9              " + exe_dir().string() + "/libcudnn.so.9 (0.1 MB)\n"));
  EXPECT_THAT(text, HasSubstr("libcublas.so.13            NOT FOUND — cuBLAS\n"));
}

// A machine without an NVIDIA GPU can use none of the libraries: the list says so
// first, and what a missing one would change is said only where a GPU could use it.
TEST_F(SelfCheckFixture, LibraryListOnMachinesWithAndWithoutAnNvidiaGpu) {
  write_file(lib_dir() / "libcudart.so.13", 1234567);
  const std::string found = root().string() + "/libdir/libcudart.so.13 (1.2 MB)";
  const struct {
    bool gpu;
    std::vector<std::string> libs;
  } machines[] = {
      {true,
       {"libs:     libnvinfer.so.10           NOT FOUND — TensorRT",
        "          libnvinfer_plugin.so.10    NOT FOUND — TensorRT plugins",
        "          libnvonnxparser.so.10      NOT FOUND — TensorRT ONNX parser",
        "          libnvinfer_vc_plugin.so.10 NOT FOUND — without it the decoder runs on CUDA, not TensorRT",
        "          libcudnn.so.9              NOT FOUND — cuDNN", "          libcudart.so.13            " + found,
        "          libcublas.so.13            NOT FOUND — cuBLAS",
        "          libcublasLt.so.13          NOT FOUND — cuBLASLt"}},
      {false,
       {"libs:     no NVIDIA GPU on this machine, so none of these can be used here",
        "          libnvinfer.so.10           NOT FOUND", "          libnvinfer_plugin.so.10    NOT FOUND",
        "          libnvonnxparser.so.10      NOT FOUND", "          libnvinfer_vc_plugin.so.10 NOT FOUND",
        "          libcudnn.so.9              NOT FOUND", "          libcudart.so.13            " + found,
        "          libcublas.so.13            NOT FOUND", "          libcublasLt.so.13          NOT FOUND"}},
  };
  for (const auto& m : machines) {
    SCOPED_TRACE(m.gpu ? "NVIDIA GPU" : "no NVIDIA GPU");
    nvidia_gpu_ = m.gpu;
    const auto lines = lines_of(report(options(Backend::Cpu)));
    // Takes the lines from "libs:" up to, not including, "models:". Without a GPU a header line
    // comes first and the per-library reasons are gone, while a found library still shows its path
    // and size.
    const auto first = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("libs:"); });
    ASSERT_NE(first, lines.end());
    const auto last = std::find_if(first, lines.end(), [](const auto& l) { return l.starts_with("models:"); });
    EXPECT_EQ(std::vector<std::string>(first, last), m.libs);
  }
}

TEST_F(SelfCheckFixture, PromptsLineCoverage) {
  write_file(models() / "vision-encoder.onnx", 1);
  write_file(models() / "geo-encoder-mask-decoder.onnx", 1);
  write_file(models() / "tokenizer.json", 1);
  const auto features = [](const char* phrase) {
    // 32x256 values and 32 mask flags, the sizes of the decoder's text_features (1x32x256) and
    // text_mask (1x32) inputs.
    return PromptFeatures{phrase, "", std::vector<float>(32 * 256, 0.5f), std::vector<bool>(32, true)};
  };
  struct Case {
    bool text_encoder;
    std::string prompt;
    std::string ending;
  };
  // A run looks up every concept of the prompt, in the models folder and then in the
  // engine cache; the line answers for that lookup.
  const std::vector<Case> cases = {
      {true, "person and dog", "\"person and dog\" is already encoded"},
      {true, "dog", "\"dog\" is already encoded"},
      {true, "horse", "\"horse\" is encoded on first use, then cached per user"},
      {true, "person and horse", "\"person and horse\" is encoded on first use, then cached per user"},
      {false, "person and dog", "\"person and dog\" is covered"},
      {false, " person and dog", "\" person and dog\" is covered"},
      {false, "dog", "\"dog\" is covered"},
      {false, "person and horse", "\"person and horse\" is NOT covered, and this run would fail"},
      {false, "horse", "\"horse\" is NOT covered, and this run would fail"},
      {false, "cat", "\"cat\" is NOT covered, and this run would fail"},
  };
  // Three files go into models/prompts, "cat" included, so the line counts 3 even though "cat"
  // covers nothing; "dog" is stored only in the engine cache.
  ASSERT_TRUE(write_prompt_file(models() / "prompts", features("person and dog")));
  ASSERT_TRUE(write_prompt_file(models() / "prompts", features("person")));
  ASSERT_TRUE(write_prompt_file(cache() / "prompts", features("dog")));
  // Features the decoder cannot take cover nothing: the run would fail on them.
  ASSERT_TRUE(write_prompt_file(models() / "prompts", {"cat", "", {1.0f}, {true}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    // Removed before each case so the text encoder's presence follows the case alone.
    fs::remove(models() / "text-encoder.onnx");
    if (c.text_encoder) write_file(models() / "text-encoder.onnx", 1);
    auto o = options(Backend::Cpu);
    o.text_prompt = c.prompt;
    const auto text = report(o);
    EXPECT_THAT(text,
                HasSubstr(std::string("prompts:  ") + (c.text_encoder ? "text encoder present" : "no text encoder") +
                          " — 3 stored prompt(s) in models/prompts; " + c.ending + "\n"));
    // The models line counts the text encoder as a third file when it is present.
    EXPECT_THAT(text, HasSubstr(c.text_encoder ? "across three files" : "across two files"));
  }
}

TEST_F(SelfCheckFixture, EngineCacheListing) {
  fs::create_directories(cache());
  // A file that is not an engine leaves the cache reported as empty.
  write_file(cache() / "readme.txt", 5);
  EXPECT_THAT(report(options(Backend::Cpu)),
              HasSubstr("engines:  " + cache().string() +
                        " — holds no engines or stored prompts; TensorRT cannot run here, so none are built\nload:"));

  // A 60-character name narrows the gap before the size column to six spaces.
  const std::string long_name(60, 'z');
  write_file(cache() / (long_name + ".engine"), 1);
  write_file(cache() / "sam3_vision_b.engine", 123456789);
  // Time zero prints the epoch's own date.
  set_mtime(cache() / "sam3_vision_b.engine", 0, 0);
  write_file(cache() / "sam3_decoder_a.engine", 0);
  // This time lies before time zero, so its date prints "?".
  set_mtime(cache() / "sam3_decoder_a.engine", -1, 999999999);  // a moment before 1970
  fs::create_symlink(cache() / "nowhere", cache() / "broken.engine");
  const auto text = report(options(Backend::Cpu));
  // The rows come in name order. A broken link reads unreadable, 123456789 bytes prints 123.5 MB,
  // and the long name's date is not checked since its time is the current one.
  const std::string rows =
      "engines:  " + cache().string() + "\n" +
      "          broken                                               unreadable\n"
      "          sam3_decoder_a                                            0.0 MB  built ?\n"
      "          sam3_vision_b                                           123.5 MB  built 1970-01-01\n"
      "          " +
      long_name + "      0.0 MB  built ";
  EXPECT_THAT(text, HasSubstr(rows));
  EXPECT_THAT(text, HasSubstr("\n          sam3_text                                            not cached\nload:"));
}

TEST(SelfCheckGpu, LinesFromTheToolsOutcome) {
  const std::string did_not_run = "gpu:      nvidia-smi did not run — no NVIDIA driver?\n";
  // Builds a run that exited with the given code and printed `out`.
  auto run = [](CapturedRun::Outcome outcome, int code, std::string out) {
    CapturedRun r;
    r.outcome = outcome;
    r.status = ExitStatus{ExitStatus::Kind::Exited, code};
    r.stdout_text = std::move(out);
    return r;
  };
  using O = CapturedRun::Outcome;
  // Output that is empty or only whitespace yields no gpu line at all.
  EXPECT_EQ(gpu_section(run(O::Exited, 0, "")), "");
  EXPECT_EQ(gpu_section(run(O::Exited, 0, " \n\r\n\xC2\xA0\n")), "");
  // A non-zero exit, a program that did not start, a timeout or a signal all give the did-not-run
  // line, even when the output would parse.
  EXPECT_EQ(gpu_section(run(O::Exited, 9, "A, 1, 2, 3\n")), did_not_run);
  EXPECT_EQ(gpu_section(run(O::NotStarted, 0, "")), did_not_run);
  EXPECT_EQ(gpu_section(run(O::TimedOut, 0, "A, 1, 2, 3\n")), did_not_run);
  CapturedRun killed = run(O::Exited, 0, "A, 1, 2, 3\n");
  killed.status = ExitStatus{ExitStatus::Kind::Signaled, 9};
  EXPECT_EQ(gpu_section(killed), did_not_run);
  // The invalid byte is replaced, the bytes around 80 are trimmed, the empty driver field prints
  // empty, and the extra empty field is dropped.
  EXPECT_EQ(gpu_section(run(O::Exited, 0,
                            "Big\xFF GPU,\xE3\x80\x80"
                            "80\xE2\x80\x83, 9.0,,")),
            "gpu:      [0] Big\uFFFD GPU — 80 MiB, compute capability 9.0, driver \n");
  // Controls inside a line are written out, never passed to the terminal.
  EXPECT_EQ(gpu_section(run(O::Exited, 0, "Evil\x1b]0;t\x07 GPU\rX, 80, 9.0, 1\r\n")),
            "gpu:      [0] Evil\\u{1b}]0;t\\u{7} GPU\\rX — 80 MiB, compute capability 9.0, driver 1\n");
}

// A missing program and a script that sleeps for 30 seconds both end in the same line; the 200 ms
// tool_timeout bounds the wait.
TEST(SelfCheckReport, ToolThatCannotStartOrHangsIsOneLine) {
  TempDir tmp("selfcheck_tool");
  const auto hang = tmp.path() / "hang";
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(hang, fs::perms::owner_all);
  for (const std::string& program : {std::string("/nonexistent/nvidia-smi"), hang.string()}) {
    SelfCheckProbes p;
    p.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    p.nvidia_smi = program;
    p.tool_timeout = std::chrono::milliseconds(200);
    EngineOptions o;
    o.backend = Backend::Mlx;
    o.models_dir = tmp.path();
    // Index 2 is the gpu line, after the header and the blank line.
    EXPECT_EQ(lines_of(selfcheck_report(o, "9", p))[2], "gpu:      nvidia-smi did not run — no NVIDIA driver?");
  }
}

TEST(SelfCheckDates, UtcCalendarDate) {
  // The date is the whole days since time zero, so nanoseconds never carry into the next day. A
  // negative seconds value gives "?", even one nanosecond before time zero. The cases also cover
  // leap days in century years.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> cases = {
      // clang-format off
      {0, 0, "1970-01-01"},          {86399, 999999999, "1970-01-01"}, {86400, 0, "1970-01-02"},
      {-1, 999999999, "?"},          {-86400, 0, "?"},                 {951782400, 0, "2000-02-29"},
      {946684799, 0, "1999-12-31"},  {1709208000, 0, "2024-02-29"},    {4107542399, 0, "2100-02-28"},
      {4107542400, 0, "2100-03-01"},
      // clang-format on
  };
  for (const auto& [seconds, nanos, want] : cases) EXPECT_EQ(utc_date_text(seconds, nanos), want) << seconds;
}

// Sizes print as bytes over a million with one decimal: 1250000 gives 1.2 and 49 gives 0.0. A
// missing file reads unreadable. A folder still gets a number, whose value depends on the
// filesystem, hence the pattern.
TEST(SelfCheckLabels, FileSizeLabel) {
  TempDir tmp("selfcheck_size");
  write_file(tmp.path() / "f", 1250000);  // an exact half goes to the even digit
  write_file(tmp.path() / "g", 49);
  EXPECT_EQ(file_size_label(tmp.path() / "f"), "(1.2 MB)");
  EXPECT_EQ(file_size_label(tmp.path() / "g"), "(0.0 MB)");
  EXPECT_EQ(file_size_label(tmp.path() / "missing"), "(unreadable)");
  EXPECT_THAT(file_size_label(tmp.path()), Matches("\\([0-9]+\\.[0-9] MB\\)"));
}

// ---- benchmark ----------------------------------------------------------------

TEST(SelfCheckBench, SyntheticFrameBytes) {
  // Three bytes per pixel, row by row; a width or a height of zero gives no bytes.
  EXPECT_EQ(synthetic_frame(2, 1), (std::vector<std::uint8_t>{15, 0, 143, 155, 0, 156}));
  EXPECT_TRUE(synthetic_frame(0, 5).empty());
  EXPECT_TRUE(synthetic_frame(5, 0).empty());
  const auto frame = synthetic_frame(1920, 1080);
  ASSERT_EQ(frame.size(), std::size_t{1920} * 1080 * 3);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 12),
            (std::vector<std::uint8_t>{15, 0, 143, 28, 0, 156, 6, 0, 134, 12, 0, 140}));
  // Offset of the first pixel of the last row; the check below reads its second byte.
  const std::size_t last_row = std::size_t{1079} * 1920 * 3;
  EXPECT_EQ(frame[last_row + 1], 254);
  EXPECT_EQ(frame[frame.size() - 2], 254);
  // The third byte of every pixel stays within 128 to 159.
  for (std::size_t i = 0; i < frame.size(); i += 3) {
    ASSERT_GE(frame[i + 2], 128);
    ASSERT_LE(frame[i + 2], 159);
  }
  // The same size gives the same bytes, so frames are reproducible from run to run.
  EXPECT_EQ(frame, synthetic_frame(1920, 1080));
}

TEST(SelfCheckBench, MedianIsTheUpperMiddleAndP95TheSlowest) {
  std::vector<double> times;
  // Descending input checks that bench_times sorts. With 20 samples the median is sorted index 10,
  // the upper of the two middle values: 11 × 1.5 = 16.5. The p95 is the largest, 30.
  for (int i = 20; i >= 1; --i) times.push_back(i * 1.5);  // unsorted on purpose
  const auto stats = bench_times(times);
  EXPECT_EQ(stats.median_ms, 11 * 1.5);
  EXPECT_EQ(stats.p95_ms, 20 * 1.5);
  EXPECT_EQ(bench_times({7.0}).median_ms, 7.0);
  EXPECT_EQ(bench_times({7.0}).p95_ms, 7.0);
}

EngineOptions bench_options(const fs::path& models, const fs::path& cache, Backend backend) {
  EngineOptions o;
  o.models_dir = models;
  o.engine_cache_dir = cache;
  o.backend = backend;
  o.allow_unknown_words = true;
  return o;
}

// Opening an engine points ORT_DYLIB_PATH at what it found, for the whole process;
// start each test from the build's runtime, as the engine tests do.
class SelfCheckEngine : public ::testing::Test {
 protected:
  // Overwrite is 1, which resets the variable to the build's runtime whatever an earlier test's
  // engine left in it.
  void SetUp() override {
    ::setenv("ORT_DYLIB_PATH", test::stand_in_ort_library().c_str(), 1);
    ASSERT_NE(test::test_ort_runtime(), nullptr);
  }
};

// selfcheck_bench appends to the report, keeping the text already there, and ends with a newline.
// The null backend's load and stage times print as zero, formatted with one decimal.
TEST_F(SelfCheckEngine, NullBackendShowsZeroStages) {
  TempDir tmp("selfcheck_null");
  std::string report = "before\n";
  selfcheck_bench(report, bench_options(tmp.path() / "none", tmp.path() / "cache", Backend::Null));
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0], "before");
  EXPECT_THAT(lines[1], Matches("load:     [0-9]+\\.[0-9]s on null \\(requested explicitly\\)"));
  EXPECT_EQ(lines[2], "bench:    synthetic 1920x1080, 20 frames after 3 warm-ups");
  EXPECT_THAT(lines[3], Matches("          median [0-9]+\\.[0-9] ms/frame unpipelined, p95 "
                                "[0-9]+\\.[0-9] ms"));
  EXPECT_EQ(lines[4], "          vision 0.0, decode 0.0, preprocess 0.0, postprocess 0.0 ms");
  EXPECT_EQ(lines[5], "          bus 0.0 MB/frame host-to-host in 0.0 ms");
  EXPECT_TRUE(report.ends_with("\n"));
}

TEST_F(SelfCheckEngine, OpenFailureIsTheOnlyLine) {
  TempDir tmp("selfcheck_nomodels");
  std::string report;
  // The models folder has no models, so opening fails and only one bench line is written, with no
  // load line.
  selfcheck_bench(report, bench_options(tmp.path(), tmp.path() / "cache", Backend::Cpu));
  EXPECT_THAT(report, ::testing::StartsWith("bench:    not run — " + tmp.path().string() + " is missing "));
  EXPECT_EQ(lines_of(report).size(), 1u) << report;
}

// The text encoder in the vision encoder's place opens as a session, then fails the
// first frame: the load line stands, the failure names the frame, and nothing follows.
TEST_F(SelfCheckEngine, AFrameFailureEndsTheReportWithItsNumber) {
  TempDir tmp("selfcheck_frame_failure");
  const fs::path models = tmp.path() / "models";
  fs::create_directories(models);
  // copy_symlinks copies links as links rather than their targets.
  for (const auto& entry : fs::directory_iterator(test::stand_in_models_dir()))
    fs::copy(entry.path(), models / entry.path().filename(), fs::copy_options::copy_symlinks);
  fs::remove(models / "vision-encoder.onnx");
  fs::copy_file(test::stand_in_models_dir() / "text-encoder.onnx", models / "vision-encoder.onnx");
  std::string report;
  selfcheck_bench(report, bench_options(models, tmp.path() / "cache", Backend::Cpu));
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 2u) << report;
  EXPECT_THAT(lines[0], Matches("load:     [0-9]+\\.[0-9]s on cpu \\(requested explicitly\\)"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("bench:    failed on frame 0 — inference failed: "));
}

// Five lines since the report starts empty; the median line (lines[2]) is not checked here.
TEST_F(SelfCheckEngine, StandInModelsRunEveryFrame) {
  TempDir tmp("selfcheck_stand_in");
  std::string report;
  selfcheck_bench(report, bench_options(test::stand_in_models_dir(), tmp.path(), Backend::Cpu));
  const auto lines = lines_of(report);
  ASSERT_EQ(lines.size(), 5u) << report;
  EXPECT_THAT(lines[0], Matches("load:     [0-9]+\\.[0-9]s on cpu \\(requested explicitly\\)"));
  EXPECT_EQ(lines[1], "bench:    synthetic 1920x1080, 20 frames after 3 warm-ups");
  EXPECT_THAT(lines[3], Matches("          vision [0-9.]+, decode [0-9.]+, preprocess [0-9.]+, "
                                "postprocess [0-9.]+ ms"));
  // The host frame path reads the model input and the features where they lie and
  // copies only the stand-in decoder's candidates and the prompt's text features:
  // under 50 kB a frame, not the 12 MB input or the features twice over.
  EXPECT_THAT(lines[4], Matches("          bus 0\\.0 MB/frame host-to-host in [0-9.]+ ms"));
}

}  // namespace
}  // namespace tvx
