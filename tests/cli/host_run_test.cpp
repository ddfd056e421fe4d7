// The real executable run the way the host application runs it: the contract
// arguments plus the engine-agnostic ones, a clean environment, standard output and
// standard error captured apart. Each case checks the exit code, both streams and
// what is left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli_test_util.h"
#include "common/folder_names.h"
#include "common/regex_text.h"
#include "core/error.h"
#include "engine/prompt_features.h"
#include "io/exr_fixtures.h"
#include "io/fixtures.h"
#include "io/read.h"
#include "pipeline/png_files.h"
#include "platform/own_temp_file.h"
#include "runtime/gpu_host.h"
#include "shell_run.h"
#include "tokenizer/hostile_fixture.h"

namespace tvx {
namespace {

using test::names_in;
using test::regex_escape;

namespace fs = std::filesystem;
using testing::ProcessLaunch;
using testing::ProcessResult;

constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 30;
constexpr std::uint32_t kFirst = 1001;
constexpr std::uint32_t kLast = 1024;
const std::string kNullWarning =
    "WARNING: the null backend writes constant mid-grey, not a matte \u2014 no SAM 3 model is loaded "
    "(PROJECTPLAN M3)\n";

std::string frame_name(std::uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "frame_%05u.png", n);
  return buf;
}

using testing::lines_of;

// One expected line: exact text, a pattern, or a pattern that may match any number
// of lines (what depends on how long the run takes: waiting notices, early progress).
struct Want {
  enum Kind { Exact, Match, AnyNumber } kind;
  std::string text;
};
Want exact(std::string t) { return {Want::Exact, std::move(t)}; }
Want match(std::string t) { return {Want::Match, std::move(t)}; }
Want any_number(std::string t) { return {Want::AnyNumber, std::move(t)}; }

bool fits(const Want& want, const std::string& line) {
  return want.kind == Want::Exact ? line == want.text : std::regex_match(line, std::regex(want.text));
}

void expect_lines(const std::string& text, const std::vector<Want>& want, const std::string& what) {
  const auto got = lines_of(text);
  std::size_t w = 0;
  for (std::size_t g = 0; g < got.size(); ++g) {
    const std::string& line = got[g];
    // A line that may repeat gives way to the line after it.
    while (w < want.size() && want[w].kind == Want::AnyNumber &&
           ((w + 1 < want.size() && fits(want[w + 1], line)) || !fits(want[w], line)))
      ++w;
    if (w == want.size()) {
      ADD_FAILURE() << what << ": unexpected line " << g << ": " << line << "\nwhole text:\n" << text;
      return;
    }
    if (want[w].kind == Want::AnyNumber) continue;
    if (!fits(want[w], line)) {
      ADD_FAILURE() << what << ": line " << g << " is\n  " << line << "\nexpected\n  " << want[w].text
                    << "\nwhole text:\n"
                    << text;
      return;
    }
    ++w;
  }
  for (; w < want.size(); ++w)
    if (want[w].kind != Want::AnyNumber)
      ADD_FAILURE() << what << ": missing line " << want[w].text << "\nwhole text:\n" << text;
}

std::set<std::string> mattes_named(std::uint32_t first, std::uint32_t last) {
  std::set<std::string> names;
  for (std::uint32_t n = first; n <= last; ++n) names.insert(frame_name(n));
  return names;
}

class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    exe_ = testing::built_program("tovarenix");
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    dir_ = fs::temp_directory_path() / ("tvx_host_run_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    for (std::uint32_t n = kFirst; n <= kLast; ++n)
      tvx::testing::write_rgb_png(frames() / frame_name(n), kWidth, kHeight, static_cast<std::uint8_t>(n % 200));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path frames() const { return dir_ / "frames"; }
  fs::path out() const { return dir_ / "out"; }
  fs::path cache() const { return dir_ / "cache"; }
  static fs::path stand_in_models() { return fs::path(TVX_BINARY_DIR) / "stand_in_models" / "models"; }

  // What the host sends, with the engine-agnostic options it always adds.
  std::vector<std::string> host_args(std::uint32_t start = kFirst, std::uint32_t end = kLast) const {
    // clang-format off
    return {"--network", "x", "-q", "0", "-g", "1", "--video", frames().string(), "-p",
            "frame_%05d.png", "--outputdir", out().string(), "--startFrame", std::to_string(start),
            "--endFrame", std::to_string(end), "--enginecache", cache().string()};
    // clang-format on
  }

  // A clean environment: no ORT_DYLIB_PATH, no TOVARENIX_* unless a test adds them.
  std::vector<std::string> clean_env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home").string(), "LC_ALL=C.UTF-8"};
  }

  ProcessResult tovarenix(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                          bool stderr_is_terminal = false) const {
    ProcessLaunch launch;
    launch.program = exe_;
    launch.args = std::move(args);
    launch.env = clean_env();
    launch.env.insert(launch.env.end(), extra_env.begin(), extra_env.end());
    launch.stderr_is_terminal = stderr_is_terminal;
    ProcessResult r = testing::run_process(launch);
    EXPECT_FALSE(r.timed_out) << "tovarenix did not end in time";
    return r;
  }

  // Every matte of the range is a grayscale PNG of the input's size.
  static void expect_mattes(const fs::path& dir, std::uint32_t first, std::uint32_t last, int fill = -1) {
    EXPECT_EQ(names_in(dir), mattes_named(first, last)) << "no temporary or stray file may be left";
    for (std::uint32_t n = first; n <= last; ++n) {
      auto matte = tvx::testing::read_gray_png(dir / frame_name(n));
      ASSERT_TRUE(matte.has_value()) << frame_name(n);
      EXPECT_EQ(matte->width, kWidth);
      EXPECT_EQ(matte->height, kHeight);
      if (fill >= 0) {
        EXPECT_TRUE(std::all_of(matte->pixels.begin(), matte->pixels.end(), [fill](std::uint8_t v) {
          return v == fill;
        })) << frame_name(n);
      }
    }
  }

  bool have_runtime() const { return fs::exists(exe_.parent_path() / "libonnxruntime.so"); }

  fs::path exe_;
  fs::path dir_;
};

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// The summary after a complete or cut run of `matted` of `requested` frames.
std::vector<Want> summary_lines(int matted, int requested, const std::string& truncated = "") {
  const std::string m = std::to_string(matted);
  const std::string r = std::to_string(requested);
  return {
      // Progress counts the planned frames.
      any_number(R"(\[2/3\] matte \d+/)" + m + R"( +\d+%.*)"),
      match(R"(\[2/3\] matte )" + m + "/" + m + R"( 100%(  [0-9.]+ fps)?)"),
      match(
          "frames:  " + m + " of " + r + " matted" + regex_escape(truncated) +
          R"(, median [0-9.]+ ms/frame \(compute [0-9.]+s, read [0-9.]+s( across \d+ lanes, so [0-9.]+s of clock)?, write [0-9.]+s\))"),
      any_number(
          R"(stages:  vision [0-9.]+ ms, decode [0-9.]+ ms, preprocess [0-9.]+ ms, postprocess [0-9.]+ ms per frame)"),
      match("total:   [0-9.]+s \u2014 " + m + " of " + r + " mattes written"),
  };
}

std::vector<Want> concat(std::vector<Want> a, const std::vector<Want>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Waiting notices, said only when loading takes long.
const Want kWaiting = any_number(R"(\[1/3\] .*)");

TEST_F(HostRun, StandInModelsOnTheCpuMatteTheWholeRange) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  const auto args = with(host_args(), {"--models", stand_in_models().string(), "--backend", "cpu"});
  const std::string models_line =
      "models:  " + regex_escape(stand_in_models().string()) + R"( \(fp32 vision-encoder\.onnx, \d+ MB\))";

  ProcessResult first = tovarenix(args);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  expect_lines(first.out,
               concat({exact("expect:  ~30s encoding 1 new concept (once per prompt; cached)"), kWaiting,
                       match(models_line), exact("engine:  cpu (requested explicitly)"),
                       exact("prompt:  \"person\" (encoded by the text encoder, and stored for next time)")},
                      summary_lines(24, 24)),
               "first run");
  expect_mattes(out(), kFirst, kLast);
  // The concept's features were stored once, under their final name.
  const auto stored = names_in(cache() / "prompts");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(std::regex_match(*stored.begin(), std::regex("p_[0-9a-f]{16}\\.bin"))) << *stored.begin();

  // The next sequence of the same prompt reads them back instead of encoding again.
  fs::remove_all(out());
  ProcessResult second = tovarenix(args);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  expect_lines(second.out,
               concat({kWaiting, match(models_line), exact("engine:  cpu (requested explicitly)"),
                       exact("prompt:  \"person\" (features read from prompts/, text encoder not loaded)")},
                      summary_lines(24, 24)),
               "second run");
  expect_mattes(out(), kFirst, kLast);
  EXPECT_EQ(names_in(cache() / "prompts"), stored);
}

// The host never passes --backend. Where TensorRT cannot run (this build ships the
// runtime without its TensorRT provider), a run says nothing of building engines or
// preparing the GPU, on its first run or any other.
TEST_F(HostRun, DefaultBackendWithoutTensorRtSaysNothingOfEngines) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  const auto args = with(host_args(), {"--models", stand_in_models().string()});
  for (const char* which : {"first", "second"}) {
    SCOPED_TRACE(which);
    fs::remove_all(out());
    ProcessResult r = tovarenix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The load stage's lines, paths as placeholders; waiting notices and the
    // matte stage's figures depend on the machine.
    std::string head;
    for (const auto& line : lines_of(r.out)) {
      if (line.starts_with("[2/3]")) break;
      if (line.starts_with("[1/3]")) continue;
      head += line + "\n";
    }
    head = std::regex_replace(head, std::regex(regex_escape(stand_in_models().string())), "{models}");
    head = std::regex_replace(head, std::regex(R"(, \d+ MB\))"), ", {size} MB)");
    testing::expect_golden(std::string("host_run_auto_without_tensorrt_") + which + ".txt", head);
    EXPECT_EQ(r.out.find("TensorRT"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("GPU for"), std::string::npos) << r.out;
  }
}

TEST_F(HostRun, RealShapeModelsOnTheCpuMatteTheSubject) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  const fs::path models = fs::path(TVX_BINARY_DIR) / "stand_in_models_real" / "models";
  // A saturated subject on the left half, grey on the right.
  constexpr std::uint32_t kShort = kFirst + 1;
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      rgb.insert(rgb.end(), x < kWidth / 2 ? std::initializer_list<std::uint8_t>{240, 50, 40}
                                           : std::initializer_list<std::uint8_t>{100, 100, 100});
  for (std::uint32_t n = kFirst; n <= kShort; ++n)
    tvx::testing::write_rgb_png(frames() / frame_name(n), kWidth, kHeight, rgb);
  const auto args = with(host_args(kFirst, kShort), {"--models", models.string(), "--backend", "cpu", "--verbose"});

  ProcessResult r = tovarenix(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The features, masks and logits the graphs hand over have the real graphs' sizes:
  // 256 channels at 288, 144 and twice 72 squared; 200 masks of 288 squared. The input
  // and the features are read where they lie: only the candidates (and the prompt's
  // text features, 32 KB) are copied.
  EXPECT_NE(r.out.find("\nbus:     12.2 MB in (read where it lies), 116.8 MB fpn handed to the decoder in place, "
                       "66.36 MB masks out per frame; 66.4 MB copied host-to-host, costing "),
            std::string::npos)
      << r.out;
  expect_mattes(out(), kFirst, kShort);
  for (std::uint32_t n = kFirst; n <= kShort; ++n) {
    const auto matte = tvx::testing::read_gray_png(out() / frame_name(n));
    ASSERT_TRUE(matte.has_value());
    const std::size_t row = std::size_t{kHeight / 2} * kWidth;
    EXPECT_GT(matte->pixels[row + 2], 200) << frame_name(n) << ": the subject is opaque";
    EXPECT_LT(matte->pixels[row + kWidth - 3], 50) << frame_name(n) << ": the background is clear";
  }
}

TEST_F(HostRun, NullBackendNeedsNoModelsAndWritesMidGrey) {
  // No models folder at all, and no runtime needed.
  const auto args = with(host_args(), {"--models", (dir_ / "no_models").string(), "--backend", "null"});
  ProcessResult r = tovarenix(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kNullWarning);
  // It encodes no prompt and reads no features, and says neither.
  expect_lines(r.out,
               concat({kWaiting, exact("models:  " + (dir_ / "no_models").string() + " (none loaded)"),
                       exact("engine:  null (requested explicitly)"),
                       exact("prompt:  \"person\" (not used: the null backend neither encodes nor reads prompt "
                             "features)")},
                      summary_lines(24, 24)),
               "null run");
  expect_mattes(out(), kFirst, kLast, 128);
  EXPECT_FALSE(fs::exists(dir_ / "no_models"));
}

// Links planted in the output folder where a matte's temporary file used to be
// named: the run neither writes through them nor moves them onto a matte's name.
TEST_F(HostRun, LinksPlantedInTheOutputFolderAreNotWrittenThrough) {
  const fs::path precious = dir_ / "precious.txt";
  const fs::path ghost = dir_ / "ghost.txt";
  { std::ofstream(precious, std::ios::binary) << "the user's own file\n"; }
  fs::create_directories(out());
  fs::create_symlink(precious, out() / "frame_01001.png.part");
  fs::create_symlink(ghost, out() / "frame_01002.png.part");

  ProcessResult r = tovarenix(with(host_args(), {"--models", (dir_ / "no_models").string(), "--backend", "null"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kNullWarning);
  EXPECT_EQ(testing::slurp(precious), "the user's own file\n");
  EXPECT_FALSE(fs::exists(ghost));
  for (const auto& [link, target] : {std::pair{"frame_01001.png.part", precious}, {"frame_01002.png.part", ghost}}) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(out() / link, ec), target) << link;
    fs::remove(out() / link, ec);
  }
  for (std::uint32_t n = kFirst; n <= kLast; ++n) EXPECT_FALSE(fs::is_symlink(out() / frame_name(n))) << n;
  expect_mattes(out(), kFirst, kLast, 128);
}

// A matte the file system refuses part-way (here the file size limit; a full disk
// reads the same) is reported as the write failure it is, and leaves no file.
TEST_F(HostRun, AMatteThatCannotBeWrittenIsReportedAsAWriteFailure) {
  ProcessLaunch launch;
  launch.program = "/bin/sh";
  // SIGXFSZ left at its default: the tool itself must not die of it.
  launch.args = {"-c", R"(ulimit -f 0; exec "$0" "$@")", exe_.string()};
  for (const auto& a : with(host_args(), {"--models", (dir_ / "no_models").string(), "--backend", "null"}))
    launch.args.push_back(a);
  launch.env = clean_env();
  ProcessResult r = testing::run_process(launch);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0] + "\n", kNullWarning);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("tovarenix: frame 01001: " + regex_escape((out() / "").string()) +
                                                    R"(frame_01001\.png\.\d+-[0-9a-f]{8}\.part: )" +
                                                    regex_escape("File too large (os error 27)"))))
      << lines[1];
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
}

// 20,000 nested normalizer Sequences (736 KB) once overflowed the stack in the
// vocabulary check, which runs even with the null backend: a crash, not an error.
TEST_F(HostRun, ADeeplyNestedTokenizerIsAnErrorNotACrash) {
  const fs::path models = dir_ / "models";
  fs::create_directories(models);
  {
    std::ofstream file(models / "tokenizer.json", std::ios::binary);
    file << R"({"model": {"type": "BPE", "vocab": {}, "merges": []}, "normalizer": )";
    for (int i = 0; i < 20000; ++i) file << R"({"type": "Sequence", "normalizers": [)";
    file << R"({"type": "Lowercase"})";
    for (int i = 0; i < 20000; ++i) file << "]}";
    file << "}\n";
  }
  ProcessResult r = tovarenix(with(host_args(), {"--models", models.string(), "--backend", "null"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "tovarenix: " + (models / "tokenizer.json").string() +
                       ": could not load the tokenizer: the JSON nests deeper than 256 levels\n");
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
}

TEST_F(HostRun, AMissingLaterFrameCutsTheRunShortAndStillSucceeds) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  fs::remove(frames() / frame_name(1010));
  fs::remove(frames() / frame_name(1015));  // only the first gap counts
  const auto args = with(host_args(), {"--models", stand_in_models().string(), "--backend", "cpu"});
  ProcessResult r = tovarenix(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "WARNING: input frame 01010 is missing; matting 1001..1009 instead of the requested "
            "1001..1024\n");
  expect_lines(r.out,
               concat({exact("expect:  ~30s encoding 1 new concept (once per prompt; cached)"), kWaiting,
                       match("models:  .*"), match("engine:  .*"), match("prompt:  .*")},
                      summary_lines(9, 24, " (input truncated at 01010)")),
               "cut run");
  expect_mattes(out(), kFirst, 1009);
}

TEST_F(HostRun, AMissingFirstFrameFailsBeforeAnythingIsWritten) {
  const auto args = with(host_args(1000, kLast), {"--models", stand_in_models().string(), "--backend", "cpu"});
  ProcessResult r = tovarenix(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovarenix: no input frame at " + (frames() / "frame_01000.png").string() +
                       " \u2014 the sequence does not start where --startFrame says\n");
  // The output folder is made before the frames are planned; it stays, empty.
  EXPECT_TRUE(fs::is_directory(out()));
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
  EXPECT_EQ(names_in(cache() / "prompts"), std::set<std::string>{});
}

TEST_F(HostRun, AMissingVideoFolderIsNamed) {
  const fs::path gone = dir_ / "no_such_frames";
  std::vector<std::string> args = host_args();
  *(std::find(args.begin(), args.end(), "--video") + 1) = gone.string();
  ProcessResult r = tovarenix(with(args, {"--models", (dir_ / "no_models").string(), "--backend", "null"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tovarenix: no folder at " + gone.string() + " \u2014 --video names the folder that holds the frames\n");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
}

// A frame that is there but cannot be looked at is no gap in the sequence: matting
// the frames before it would pass for the whole run. The run fails on it, naming it.
TEST_F(HostRun, AFrameThatCannotBeCheckedFailsTheRunInsteadOfEndingIt) {
  const auto refused = [&](const ProcessResult& r, const fs::path& frame, const std::string& reason) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovarenix: input frame " + frame.string() + " could not be checked: " + reason + "\n");
    EXPECT_EQ(names_in(out()), std::set<std::string>{});
  };
  const std::vector<std::string> null_backend = {"--models", (dir_ / "no_models").string(), "--backend", "null"};

  // A name one byte over the file system's limit: such a path may lead to a file
  // that exists (a long enough folder path does), so it is not a missing frame.
  const std::string stem(250, 'f');
  for (const char* n : {"8", "9"}) tvx::testing::write_rgb_png(frames() / (stem + n + ".png"), kWidth, kHeight, 9);
  std::vector<std::string> long_names = host_args(8, 10);
  *(std::find(long_names.begin(), long_names.end(), "-p") + 1) = stem + "%1d.png";
  long_names.insert(long_names.end(), null_backend.begin(), null_backend.end());
  refused(tovarenix(long_names), frames() / (stem + "10.png"), "File name too long (os error 36)");

  // A frame behind a folder the tool's user may not enter. Root enters every folder,
  // so there the tool runs as nobody, from a copy that nobody can reach.
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  fs::remove(frames() / frame_name(1005));
  fs::create_symlink(locked / frame_name(1005), frames() / frame_name(1005));
  fs::create_directories(out());
  fs::permissions(out(), fs::perms::all);
  std::vector<std::string> args = host_args();
  args.insert(args.end(), null_backend.begin(), null_backend.end());
  ProcessLaunch launch;
  launch.env = clean_env();
  launch.program = exe_;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root, and no setpriv to run the tool as another user";
    const fs::path copy = dir_ / "bin" / "tovarenix";
    fs::create_directories(copy.parent_path());
    fs::copy_file(exe_, copy);
    launch.program = "/usr/bin/setpriv";
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", copy.string()});
  }
  launch.args = args;
  ProcessResult r = testing::run_process(launch);
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(r.timed_out);
  refused(r, frames() / frame_name(1005), "Permission denied (os error 13)");
}

// An output folder that takes no new file is said before the models load, naming the
// folder, not minutes later on a temporary matte the user never made. As root, sysfs
// is such a folder.
TEST_F(HostRun, AnOutputFolderThatTakesNoFilesFailsBeforeTheModelsLoad) {
  const fs::path sys = "/sys";
  if (const int fd = ::open((sys / "tvx-probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      fd >= 0 || errno != EACCES) {
    if (fd >= 0) {
      ::close(fd);
      fs::remove(sys / "tvx-probe");
    }
    GTEST_SKIP() << "no sysfs here that refuses new files";
  }
  std::vector<std::string> args = host_args();
  *(std::find(args.begin(), args.end(), "--outputdir") + 1) = sys.string();
  ProcessResult r = tovarenix(with(args, {"--models", stand_in_models().string(), "--backend", "cpu"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovarenix: --outputdir /sys is not writable: Permission denied (os error 13)\n");
  EXPECT_EQ(names_in(cache() / "prompts"), std::set<std::string>{});
}

// A prefix with a folder in it puts the mattes below the output folder: a folder there
// that takes no file is said before the models load too, naming it.
TEST_F(HostRun, AMatteFolderBelowTheOutputFolderThatTakesNoFilesFailsBeforeTheModelsLoad) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  fs::create_directories(out());
  std::ofstream(out() / "plain") << "x";
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"absent/", "No such file or directory (os error 2)"},
      {"plain/", "Not a directory (os error 20)"},
  };
  for (const auto& [folder, reason] : cases) {
    SCOPED_TRACE(folder);
    ProcessResult r = tovarenix(
        with(host_args(), {"-w", folder + "frame_", "--models", stand_in_models().string(), "--backend", "cpu"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovarenix: the mattes' folder " + (out() / folder).parent_path().string() +
                         " is not writable: " + reason + "\n");
    EXPECT_EQ(names_in(cache() / "prompts"), std::set<std::string>{});
    EXPECT_EQ(names_in(out()), std::set<std::string>{"plain"});
  }
}

// A prefix that makes every matte's name longer than the output folder takes is said
// before the models load, naming the limit, not at the first frame after they loaded.
TEST_F(HostRun, MatteNamesTooLongForTheFolderFailBeforeTheModelsLoad) {
  fs::create_directories(out());
  const std::size_t name_max = name_max_in(out());
  const std::string prefix(name_max + 1 - frame_name(kFirst).substr(6).size(), 'w');  // 247 where names take 255
  ProcessResult r =
      tovarenix(with(host_args(), {"-w", prefix, "--models", stand_in_models().string(), "--backend", "cpu"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "") << "no banner: nothing was loaded";
  EXPECT_EQ(r.err, "tovarenix: matte " + (out() / (prefix + frame_name(kFirst).substr(6))).string() +
                       " has a name of " + std::to_string(name_max + 1) + " bytes, longer than the " +
                       std::to_string(name_max) + " bytes its folder allows; choose a shorter --wprefix\n");
  EXPECT_EQ(names_in(cache() / "prompts"), std::set<std::string>{});
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
}

// Arguments and paths are shown back on the host's terminal: an escape sequence in one
// must arrive as text, never as a command to the terminal.
TEST_F(HostRun, ControlBytesInArgumentsAndPathsAreShownEscaped) {
  const std::string title = "\x1b]0;PWNED\x07";
  const std::string clear = "\x1b[2J";
  const auto raw_control = [](const std::string& text) { return text.find_first_of("\x1b\x07") != std::string::npos; };

  const struct {
    std::vector<std::string> extra;
    std::string first_line;
  } refused[] = {
      {{"--bad" + title}, "error: unexpected argument '--bad\\u{1b}]0;PWNED\\u{7}' found"},
      {{"--threads", clear},
       "error: invalid value '\\u{1b}[2J' for '--threads <N>': expected decimal digits, with at most a leading '+'"},
      {{"--edge", title}, "error: invalid value '\\u{1b}]0;PWNED\\u{7}' for '--edge <EDGE>'"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> words = host_args();
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = tovarenix(words);
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).at(0), c.first_line);
    EXPECT_FALSE(raw_control(r.err)) << r.err;
    EXPECT_FALSE(fs::exists(out()));
  }

  // A path in an error.
  const fs::path hostile_video = dir_ / ("frames" + title);
  std::vector<std::string> args = host_args();
  *(std::find(args.begin(), args.end(), "--video") + 1) = hostile_video.string();
  const std::string no_models = (dir_ / "no_models").string();
  ProcessResult missing = tovarenix(with(args, {"--models", no_models, "--backend", "null"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tovarenix: no folder at " + dir_.string() +
                             "/frames\\u{1b}]0;PWNED\\u{7} \u2014 --video names the folder that holds the frames\n");

  // Paths in the banner; the mattes still land in the folder as named.
  const fs::path hostile_out = dir_ / ("out" + clear);
  args = host_args();
  *(std::find(args.begin(), args.end(), "--outputdir") + 1) = hostile_out.string();
  ProcessResult run =
      tovarenix(with(args, {"--models", no_models, "--backend", "null", "--verbose", "--wprefix", "m" + clear + "_"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(raw_control(run.out) || raw_control(run.err)) << run.out << run.err;
  EXPECT_NE(run.out.find("\noutput:  " + dir_.string() + "/out\\u{1b}[2J (m\\u{1b}[2J_%05d.png)\n"), std::string::npos)
      << run.out;
  EXPECT_TRUE(fs::is_regular_file(hostile_out / ("m" + clear + "_01001.png")));
}

// The run stores a new concept's features in the engine cache; when it cannot, the
// banner must not say it did, and the run goes on with the features in memory.
TEST_F(HostRun, AnEngineCacheThatCannotBeWrittenIsNotSaidToHoldTheFeatures) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  fs::create_directories(cache());
  const fs::path blocker = cache() / "prompts";  // a file where the folder must go
  std::ofstream(blocker) << "not a folder\n";
  const auto args = with(host_args(kFirst, kFirst + 1), {"--models", stand_in_models().string(), "--backend", "cpu"});
  for (int run = 0; run < 2; ++run) {
    ProcessResult r = tovarenix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_lines(r.out,
                 concat({exact("expect:  ~30s encoding 1 new concept (once per prompt; cached)"), kWaiting,
                         match("models:  .*"), exact("engine:  cpu (requested explicitly)"),
                         exact("prompt:  \"person\" (encoded by the text encoder)")},
                        summary_lines(2, 2)),
                 "run " + std::to_string(run));
    expect_mattes(out(), kFirst, kFirst + 1);
    EXPECT_EQ(testing::slurp(blocker), "not a folder\n");
    fs::remove_all(out());
  }
}

// A frame the reader refuses fails the run with its name and the cause in the user's
// terms, not a reader's internal wording: a frame without R, G and B says what it has;
// a JPEG that would take a pass over the image for each of thousands of scans is
// refused before that work; a tiled EXR cannot have tiles of no pixels.
TEST_F(HostRun, AnUnreadableFrameIsNamedWithItsCause) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string cause;
  } cases[] = {
      {"frame_01001.exr",
       [](const fs::path& path) {
         fixtures::ExrPart luminance;
         luminance.width = 8;
         luminance.height = 4;
         luminance.planes.push_back({"Y", Imf::HALF, std::vector<float>(32, 0.5f)});
         fixtures::write_exr(path, luminance);
       },
       "not a readable EXR image: invalid: the image has the channels \"Y\", but a frame needs channels named R, "
       "G and B in one layer"},
      {"frame_01001.exr",
       [](const fs::path& path) {
         fixtures::ExrPart tiled = fixtures::rgb_part(static_cast<int>(kWidth), static_cast<int>(kHeight), Imf::HALF);
         tiled.kind = fixtures::ExrPart::Tiled;
         tiled.tile = 4;
         fixtures::write_exr(path, tiled);
         std::vector<char> bytes = fixtures::file_bytes(path);
         const std::uint32_t zero_wide[2] = {0, 4};
         fixtures::patch_attribute(bytes, "tiles", "tiledesc", 4, zero_wide, sizeof zero_wide);
         fixtures::write_bytes(path, bytes);
       },
       "not a readable EXR image: invalid: Invalid tile size in image header."},
      {"frame_01001.jpg",
       [](const fs::path& path) {
         fixtures::JpegSpec s;
         s.width = kWidth, s.height = kHeight, s.pixels = fixtures::test_rgb(kWidth, kHeight), s.progressive = true;
         fixtures::write_file(path, fixtures::repeat_first_jpeg_scan(fixtures::make_jpeg(s), 2000));
       },
       "not a readable JPEG image: its scans visit more than 32 times its blocks"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("bad_" + std::to_string(i));
    fs::create_directories(folder);
    c.write(folder / c.name);
    std::vector<std::string> args = host_args(kFirst, kFirst);
    *(std::find(args.begin(), args.end(), "--video") + 1) = folder.string();
    *(std::find(args.begin(), args.end(), "-p") + 1) = "frame_%05d" + fs::path(c.name).extension().string();
    ProcessResult r = tovarenix(with(args, {"--models", (dir_ / "no_models").string(), "--backend", "null"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNullWarning + "tovarenix: " + (folder / c.name).string() + ": " + c.cause + "\n");
    EXPECT_EQ(names_in(out()), std::set<std::string>{});
  }
}

TEST_F(HostRun, AMissingContractArgumentIsAUsageErrorThatCreatesNothing) {
  const std::vector<std::pair<std::string, std::string>> contract = {
      {"--video", "--video <DIR>"},         {"-p", "--prefix <PATTERN>"},     {"--outputdir", "--outputdir <DIR>"},
      {"--startFrame", "--startFrame <N>"}, {"--endFrame", "--endFrame <N>"},
  };
  for (const auto& [option, shown] : contract) {
    std::vector<std::string> args = host_args();
    auto at = std::find(args.begin(), args.end(), option);
    ASSERT_NE(at, args.end());
    args.erase(at, at + 2);
    ProcessResult r = tovarenix(args);
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err.rfind("error: the following required arguments were not provided:\n  " + shown + "\n\n", 0), 0u)
        << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\nFor more information, try '--help'.\n")) << r.err;
    EXPECT_FALSE(fs::exists(out())) << option;
    EXPECT_FALSE(fs::exists(cache())) << option;
    EXPECT_EQ(names_in(dir_ / "home"), std::set<std::string>{}) << option;
  }
}

TEST_F(HostRun, AMistypedValueIsRefusedWithATip) {
  const struct {
    std::vector<std::string> extra;
    std::string golden;
  } cases[] = {
      {{"--backend", "cpuu"}, "host_run_backend_cpuu.txt"},
      {{"--edge", "bicubik"}, "host_run_edge_bicubik.txt"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = host_args();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = tovarenix(args);
    EXPECT_EQ(r.status, 2) << c.golden;
    EXPECT_EQ(r.out, "") << c.golden;
    testing::expect_golden(c.golden, r.err);
    EXPECT_FALSE(fs::exists(out())) << c.golden;
  }
}

// Splits a terminal transcript at each erase of the live line.
std::vector<std::string> live_pieces(const std::string& text) {
  const std::string erase = "\r\x1b[K";
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(erase, from)) != std::string::npos; from = at + erase.size())
    pieces.push_back(text.substr(from, at - from));
  pieces.push_back(text.substr(from));
  return pieces;
}

bool can_open_terminal() {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST_F(HostRun, ProgressIsALiveLineOnATerminalAndWholeLinesOnAPipe) {
  if (!have_runtime()) GTEST_SKIP() << "no ONNX Runtime beside the executable";
  if (!can_open_terminal()) GTEST_SKIP() << "no pseudo-terminal on this machine";
  // Enough frames on the cpu that the run may take several redraws; nothing below
  // depends on how many there are.
  constexpr std::uint32_t kLong = kFirst + 59;
  for (std::uint32_t n = kLast + 1; n <= kLong; ++n)
    tvx::testing::write_rgb_png(frames() / frame_name(n), kWidth, kHeight);
  const auto args =
      with(host_args(kFirst, kLong), {"--models", stand_in_models().string(), "--backend", "cpu", "--verbose"});

  // Terminal, --verbose: only the live line on standard error, redrawn in place and
  // erased when the stage ends; standard output keeps the banner and summary only.
  ProcessResult tty = tovarenix(args, {}, /*stderr_is_terminal=*/true);
  EXPECT_EQ(tty.status, 0) << tty.err;
  EXPECT_EQ(tty.out.find("[2/3]"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\ninput:   " + frames().string() + " (frame_%05d.png, PNG)\n"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\ntotal:   "), std::string::npos) << tty.out;
  const auto pieces = live_pieces(tty.err);
  ASSERT_GE(pieces.size(), 3u) << tty.err;
  EXPECT_EQ(pieces.front(), "") << "the live line starts with its erase";
  EXPECT_EQ(pieces.back(), "") << "the stage's end erases the live line";
  const std::regex waiting(R"(\[1/3\] .*)");
  const std::regex live(R"(\[2/3\] matte (\d+)/60 +\d+%(  [0-9.]+ fps)?)"
                        "( \u2014 \\S+( \\S+)? left)?");
  std::uint64_t last_done = 0;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (std::regex_match(pieces[i], waiting)) continue;  // while the models load
    std::smatch m;
    ASSERT_TRUE(std::regex_match(pieces[i], m, live)) << "piece " << i << ": " << pieces[i];
    const std::uint64_t done = std::stoull(m[1]);
    EXPECT_GT(done, last_done) << pieces[i];
    last_done = done;
  }
  EXPECT_EQ(last_done, 60u) << "the last frame is always drawn";
  expect_mattes(out(), kFirst, kLong);

  // Terminal at the default level: no frame progress at all.
  fs::remove_all(out());
  ProcessResult quiet_tty =
      tovarenix(with(host_args(kFirst, kLong), {"--models", stand_in_models().string(), "--backend", "cpu"}), {}, true);
  EXPECT_EQ(quiet_tty.status, 0) << quiet_tty.err;
  EXPECT_EQ(quiet_tty.err.find("[2/3]"), std::string::npos) << quiet_tty.err;
  EXPECT_EQ(quiet_tty.out.find("[2/3]"), std::string::npos) << quiet_tty.out;

  // A pipe, --verbose: whole lines on standard output, nothing on standard error.
  fs::remove_all(out());
  ProcessResult pipe = tovarenix(args);
  EXPECT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_EQ(pipe.err, "");
  const auto lines = lines_of(pipe.out);
  std::vector<std::string> progress;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(progress),
               [](const std::string& l) { return l.starts_with("[2/3]"); });
  ASSERT_FALSE(progress.empty()) << pipe.out;
  EXPECT_TRUE(std::regex_match(progress.back(), std::regex(R"(\[2/3\] matte 60/60 100%(  [0-9.]+ fps)?)")))
      << progress.back();
  EXPECT_EQ(pipe.out.find('\r'), std::string::npos);
  EXPECT_EQ(pipe.out.find('\x1b'), std::string::npos);
}

// ---------------------------------------------------------------------------------
// Where the runtime library is, and what a library that does not load is called.

// A packaging machine whose runtime sits in the models folder, not beside the
// executable: prompt encoding finds it there, as a run does.
TEST_F(HostRun, EncodePromptFindsTheRuntimeWhereARunDoes) {
  if (!have_runtime()) GTEST_SKIP() << "no runtime in this build";
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  fs::copy_file(exe_, install / "tovarenix");
  const fs::path models = testing::linked_stand_in_models(dir_ / "models");
  ProcessLaunch launch;
  launch.program = install / "tovarenix";
  launch.args = {"--encode-prompt", "person", "--models", models.string()};
  launch.env = clean_env();
  ProcessResult r = testing::run_process(launch);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path written = models / "prompts" / "p_5bd49c0b7a0b61e0.bin";
  EXPECT_TRUE(fs::is_regular_file(written)) << r.out;
  EXPECT_TRUE(r.out.starts_with("\"person\" -> " + written.string() + "\n")) << r.out;
}

// A runtime file that is there but does not load is named as what it is, with the
// loader's reason; it is not a model that failed to open. An explicit GPU provider is
// then simply not available.
TEST_F(HostRun, ARuntimeThatDoesNotLoadIsSaidPlainly) {
  const fs::path junk = dir_ / "libonnxruntime.so";
  std::ofstream(junk) << "not a shared library\n";
  const fs::path models = testing::linked_stand_in_models(dir_ / "models");
  const std::vector<std::string> env = {"ORT_DYLIB_PATH=" + junk.string()};
  const std::string unloadable = "tovarenix: " + junk.string() + ": could not load the ONNX Runtime library: ";
  for (const std::string backend : {"cpu", "auto"}) {
    SCOPED_TRACE(backend);
    ProcessResult r = tovarenix(with(host_args(), {"--models", models.string(), "--backend", backend}), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(unloadable)) << r.err;
    EXPECT_EQ(r.err.find("ONNX model"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  ProcessResult cuda = tovarenix(with(host_args(), {"--models", models.string(), "--backend", "cuda"}), env);
  EXPECT_EQ(cuda.status, 1);
  EXPECT_EQ(
      cuda.err,
      "tovarenix: " + EngineError(EngineError::BackendUnavailable{"cuda", nvidia_gpu_present("/")}).message() + "\n");

  ProcessResult encode = tovarenix({"--encode-prompt", "person", "--models", models.string()}, env);
  EXPECT_EQ(encode.status, 1);
  EXPECT_TRUE(encode.err.starts_with(unloadable)) << encode.err;
  EXPECT_EQ(encode.out, "");
}

// Without a runtime anywhere, prompt encoding still says first what its own steps find:
// an explicitly requested provider that is not there, or missing model files. The
// runtime is missed only where the text encoder's session would be made.
TEST_F(HostRun, EncodePromptLooksForTheRuntimeOnlyWhereTheSessionIsMade) {
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  fs::copy_file(exe_, install / "tovarenix");
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const fs::path models = testing::linked_stand_in_models(dir_ / "models");
  fs::remove(models / "libonnxruntime.so");
  using E = EngineError;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"no model files",
       {"--models", empty.string()},
       E(E::ModelsMissing{empty,
                          {"vision-encoder-1008x1008.onnx or vision-encoder.onnx",
                           "geo-encoder-mask-decoder-1008x1008.onnx or geo-encoder-mask-decoder.onnx", "tokenizer.json",
                           "text-encoder.onnx"}})
           .message()},
      {"tensorrt asked for",
       {"--models", models.string(), "--backend", "tensorrt"},
       E(E::BackendUnavailable{"tensorrt", nvidia_gpu_present("/")}).message()},
      {"everything but the runtime",
       {"--models", models.string()},
       E(E::RuntimeMissing{"libonnxruntime.so", {install / "libonnxruntime.so", models / "libonnxruntime.so"}})
           .message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessLaunch launch;
    launch.program = install / "tovarenix";
    launch.args = {"--encode-prompt", "person"};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    launch.env = clean_env();
    ProcessResult r = testing::run_process(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tovarenix: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(models / "prompts"));
  EXPECT_FALSE(fs::exists(empty / "prompts"));
}

// A prompt-feature file that cannot be written is said to be that, naming the file:
// the prompts folder is a file, a folder stands where the file goes, or the phrase is
// longer than the file format holds.
TEST_F(HostRun, EncodePromptWriteFailuresNameTheFile) {
  if (!have_runtime()) GTEST_SKIP() << "no runtime in this build";
  const std::string person_file = prompt_file_name("person");
  const std::string long_phrase(4097, 'a');
  const struct {
    const char* name;
    std::string phrase;
    std::function<void(const fs::path& models)> block;
    std::string why;
  } cases[] = {
      {"prompts is a file", "person", [](const fs::path& m) { std::ofstream(m / "prompts") << "x"; },
       "Not a directory (os error 20)"},
      {"a folder where the file goes", "person",
       [&](const fs::path& m) { fs::create_directories(m / "prompts" / person_file); }, "Is a directory (os error 21)"},
      {"a phrase over 4096 bytes", long_phrase, [](const fs::path&) {},
       "prompt features hold a string longer than 4096 bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path models = testing::linked_stand_in_models(dir_ / ("models" + std::to_string(n++)));
    c.block(models);
    ProcessResult r = tovarenix({"--encode-prompt", c.phrase, "--models", models.string(), "--backend", "cpu"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tovarenix: " + (models / "prompts" / prompt_file_name(c.phrase)).string() +
                         ": could not write the prompt-feature file: " + c.why + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A 22 KB tokenizer.json whose post-processor doubles the tokens 40 times once took
// memory up to any limit set, and the error then named the vision encoder. Encoding
// stops far short of that, under a modest address-space limit, and the error names
// tokenizer.json, in a run and in prompt encoding.
TEST_F(HostRun, ATokenizerThatMultipliesTokensIsAnError) {
  if (!have_runtime()) GTEST_SKIP() << "no runtime in this build";
  const fs::path models = testing::linked_stand_in_models(dir_ / "models");
  fs::remove(models / "tokenizer.json");
  auto tokenizer = nlohmann::json::parse(testing::slurp(stand_in_models() / "tokenizer.json"));
  tokenizer["post_processor"] = nlohmann::json::parse(test::doubling_post_processor(40));
  std::ofstream(models / "tokenizer.json") << tokenizer.dump();
  const std::string error = "tovarenix: " + (models / "tokenizer.json").string() +
                            ": could not load the tokenizer: the post-processor grows the encoding of 6 bytes of "
                            "text past 4288 bytes and tokens\n";
  const std::vector<std::string> commands[] = {
      with(host_args(), {"--models", models.string(), "--backend", "cpu"}),
      {"--encode-prompt", "person", "--models", models.string(), "--backend", "cpu"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    ProcessLaunch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "ulimit -v 2000000 && exec \"$0\" \"$@\"", exe_.string()};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = clean_env();
    ProcessResult r = testing::run_process(launch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error);
  }
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(models / "prompts"));
  EXPECT_FALSE(fs::exists(cache() / "prompts"));
}

// A frame one pixel wide and 20 million rows tall, or the other way round, is a few
// kilobytes on disk and within the read budget; its post-process once built tables
// for every plate row or column, about 1.9 GB. Under an address-space limit that
// leaves the runtime and the frame's own work room but no such tables, it is matted,
// with the matte of a small frame of the same grey (a uniform frame has a uniform
// stand-in subject).
TEST_F(HostRun, AFrameOnePixelThinIsMattedWithinTheFrameBudget) {
  if (!have_runtime()) GTEST_SKIP() << "no runtime in this build";
  constexpr std::uint8_t kGrey = 120;
  const auto run = [&](const std::string& name, std::uint32_t width, std::uint32_t height) {
    const fs::path frames = dir_ / name;
    fixtures::PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.color_type = PNG_COLOR_TYPE_GRAY;
    spec.rows.assign(std::size_t{width} * height, kGrey);
    spec.compression = 1;
    fs::create_directories(frames);
    const fixtures::Bytes png = fixtures::make_png(spec);
    std::ofstream(frames / frame_name(kFirst), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    ProcessLaunch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "ulimit -v 1500000 && exec \"$0\" \"$@\"", exe_.string()};
    // clang-format off
    const std::vector<std::string> args = {"--network", "x", "-q", "0", "-g", "1", "--video", frames.string(), "-p",
        "frame_%05d.png", "--outputdir", (out() / name).string(), "--startFrame", std::to_string(kFirst),
        "--endFrame", std::to_string(kFirst), "--enginecache", cache().string(), "--models",
        stand_in_models().string()};
    // clang-format on
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = clean_env();
    ProcessResult r = testing::run_process(launch);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    fs::remove_all(frames);
    // The tool's own reader: libpng's simplified one refuses a million rows or more.
    return read_frame(out() / name / frame_name(kFirst), false, InputColorSpace::Auto);
  };
  const auto small = run("small", kWidth, kHeight);
  ASSERT_TRUE(small.has_value()) << small.error().message();
  const std::uint8_t want = small->rgb.front();
  const struct { std::uint32_t width, height; } plates[] = {{1, 20'000'000}, {20'000'000, 1}};
  for (const auto& p : plates) {
    SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height));
    const auto matte = run("thin_" + std::to_string(p.width), p.width, p.height);
    ASSERT_TRUE(matte.has_value()) << matte.error().message();
    EXPECT_EQ(matte->width, p.width);
    EXPECT_EQ(matte->height, p.height);
    EXPECT_TRUE(std::all_of(matte->rgb.begin(), matte->rgb.end(), [&](std::uint8_t v) { return v == want; }));
  }
}

// ---------------------------------------------------------------------------------
// The mlx backend against the stand-in sidecar.

class HostRunMlx : public HostRun {
 protected:
  void SetUp() override {
    HostRun::SetUp();
    fs::create_directories(dir_ / "scripts");
    fs::create_directories(dir_ / "empty_models");
    fs::create_symlink(fs::path(TVX_SOURCE_DIR) / "tests/engine/fake_mlx_sidecar.py",
                       dir_ / "scripts" / "sam3_mlx_sidecar.py");
    // The interpreter notes each start, then becomes Python.
    std::ofstream(python()) << "#!/bin/sh\necho $$ >> '" << pids_file().string() << "'\nexec /usr/bin/python3 \"$@\"\n";
    fs::permissions(python(), fs::perms::owner_all);
    // Orphans come to this process, so a sidecar that outlives the run is seen here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    HostRun::TearDown();
  }

  fs::path python() const { return dir_ / "python"; }
  fs::path pids_file() const { return dir_ / "sidecar.pids"; }
  std::vector<std::string> mlx_env() const {
    return {"TOVARENIX_MLX_PYTHON=" + python().string(), "TOVARENIX_MLX_SCRIPTS=" + (dir_ / "scripts").string()};
  }
  std::vector<pid_t> sidecar_pids() const {
    std::vector<pid_t> pids;
    std::ifstream in(pids_file());
    for (long p; in >> p;) pids.push_back(static_cast<pid_t>(p));
    return pids;
  }
  std::vector<std::string> mlx_args(const std::string& prompt) const {
    return with(host_args(),
                {"--models", (dir_ / "empty_models").string(), "--backend", "mlx", "--text_prompt", prompt});
  }

  // No process of the run is left behind, running or unreaped; one that is gets
  // ended here so that it does not outlive the test.
  void expect_no_process_left() {
    int raw = 0;
    errno = 0;
    const pid_t left = ::waitpid(-1, &raw, WNOHANG);
    EXPECT_TRUE(left == -1 && errno == ECHILD) << "a process of the run outlived it (" << left << ")";
    if (left == -1) return;
    for (pid_t p : sidecar_pids()) ::kill(p, SIGKILL);
    while (::waitpid(-1, &raw, 0) > 0) {
    }
  }
};

TEST_F(HostRunMlx, TheSidecarMattesEveryFrameAndIsShutDown) {
  ProcessResult r = tovarenix(mlx_args("good"), mlx_env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out,
               concat({match("expect:  .*"), kWaiting,
                       exact("models:  mlx fake-1 on fake-device \u2014 672px input, 4px candidates, "
                             "instance-union matte, weights none"),
                       exact("engine:  mlx (requested explicitly)"), match("prompt:  \"good\" .*")},
                      summary_lines(24, 24)),
               "mlx run");
  expect_mattes(out(), kFirst, kLast);
  EXPECT_EQ(sidecar_pids().size(), 1u) << "one sidecar for the whole run";
  expect_no_process_left();
}

// A host that cancels a render sends SIGTERM. The sidecar, busy with a frame (and
// started by the engine's loader thread, which has long ended), must go with the run.
TEST_F(HostRunMlx, ACancelledRunTakesItsBusySidecarWithIt) {
  std::vector<std::string> argv_text{exe_.string()};
  for (const auto& a : mlx_args("busy")) argv_text.push_back(a);
  std::vector<std::string> env_text = clean_env();
  for (const auto& e : mlx_env()) env_text.push_back(e);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);

  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(126);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);

  // Wait until the sidecar has a frame in hand: the engine is open and in use.
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (err.find("fake sidecar: busy") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  ASSERT_NE(err.find("fake sidecar: busy"), std::string::npos) << err;

  ASSERT_EQ(::kill(run, SIGTERM), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(run, &raw, 0), run);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;

  const auto pids = sidecar_pids();
  ASSERT_EQ(pids.size(), 1u);
  // The orphaned sidecar comes to this process (a subreaper): it must end soon.
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && std::chrono::steady_clock::now() < limit) {
    int status = 0;
    const pid_t r = ::waitpid(pids[0], &status, WNOHANG);
    ended = r == pids[0] || (r < 0 && errno == ECHILD && ::kill(pids[0], 0) != 0);
    if (!ended) ::usleep(10'000);
  }
  EXPECT_TRUE(ended) << "the sidecar outlived the cancelled run";
  expect_no_process_left();
}

// Without the interpreter of the MLX port, as on every machine but a Mac set up for it.
TEST_F(HostRunMlx, WithoutTheMlxPortTheErrorSaysWhatTheBackendNeeds) {
  ProcessResult r = tovarenix(mlx_args("good"));
  EXPECT_EQ(r.status, 1);
  const std::string home = (dir_ / "home").string();
  std::string err = r.err;
  for (auto at = err.find(home); at != std::string::npos; at = err.find(home)) err.replace(at, home.size(), "{home}");
  testing::expect_golden("host_run_mlx_without_port.txt", err);
  EXPECT_FALSE(fs::exists(pids_file())) << "no sidecar may be started";
  expect_no_process_left();
}

TEST_F(HostRunMlx, ACompoundPromptFailsBeforeAnyProcessStarts) {
  ProcessResult r = tovarenix(mlx_args("good and err"), mlx_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tovarenix: the mlx backend cannot split the compound prompt \"good and err\" into 3 concepts "
            "yet \u2014 it would matte the whole string as one, which SAM 3 reads as a single concept that "
            "is usually absent, and every frame would come back black. Use one subject per run, or a "
            "backend that does the split: coreml on macOS, tensorrt/cuda/cpu elsewhere.\n");
  EXPECT_FALSE(fs::exists(pids_file())) << "no sidecar may be started";
  EXPECT_EQ(names_in(out()), std::set<std::string>{});
  // Only the estimate was said before the refusal.
  expect_lines(r.out, {match("expect:  .*"), kWaiting}, "compound prompt");
  expect_no_process_left();
}

}  // namespace
}  // namespace tvx
