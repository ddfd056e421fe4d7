// The tovarenix executable itself: exit codes, which stream gets what, and a closed
// pipe on standard output. Full matting runs are covered with the run pipeline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli.h"
#include "cli_test_util.h"
#include "common/stand_in.h"
#include "shell_run.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fs::path(TVX_BINARY_DIR) / "bin" / "tovarenix";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    dir_ = fs::temp_directory_path() / ("tvx_cli_binary_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::vector<std::string>& args) {
    // TOVARENIX_* are cleared so that the defaults do not depend on who runs the tests.
    return testing::run_in_shell(exe_, args, "-u TOVARENIX_MODELS -u TOVARENIX_ENGINE_CACHE", dir_);
  }

  fs::path exe_;
  fs::path dir_;
};

TEST_F(Binary, HelpAndVersionGoToStandardOutputWithStatusZero) {
  Outcome h = run({"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, Cli::command().help(false));
  EXPECT_EQ(h.err, "");
  Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tovarenix 0.1.5\n");
  Outcome s = run({"--selfcheck", "--help"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, SelfCheckCli::command().help(true));
  Outcome e = run({"-h", "--encode-prompt"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, EncodePromptCli::command().help(false));
  Outcome m = run({"--encode-prompt", "--help"});
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.out, EncodePromptCli::command().help(true));
  EXPECT_EQ(m.err, "");
}

TEST_F(Binary, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--video", "v", "-p", "x_%05d.png", "--outputdir", "o", "--startFrame", "1"},
      {"--video", "v", "-p", "x_%05d.png", "--outputdir", "o", "--startFrame", "-2", "--endFrame", "3"},
      {"--video", "v", "-p", "x_%05d.png", "--outputdir", "o", "-s", "1", "-e", "3", "--quiet=true"},
      {"--selfcheck", "--video", "v"},
      {"--selfcheck", "--encode-prompt", "cat"},
      {"--encode-prompt"},
  };
  for (const auto& args : cases) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << (args.empty() ? "(none)" : args.back());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("error: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("For more information, try '--help'.\n"), std::string::npos);
  }
}

// The mode the model fetcher runs on every graph: the real file on the real runtime.
TEST_F(Binary, CheckGraphAnswersWithItsExitCode) {
  const std::string vision = (test::stand_in_models_dir() / "vision-encoder.onnx").string();
  const std::string planes = (test::stand_in_variants_dir() / "decoder-two-planes.onnx").string();
  Outcome ok = run({"--check-graph", vision, "--graph", "vision"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, vision + ": the SAM 3 vision encoder this tool expects\n");
  EXPECT_EQ(ok.err, "");
  Outcome other = run({"--check-graph", planes, "--graph", "decoder"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "tovarenix: " + planes +
                           " is not the SAM 3 geometry encoder and mask decoder this tool expects: instances is 2 in "
                           "pred_masks but 3 in pred_boxes; instances is 2 in pred_masks but 3 in pred_logits\n");
  Outcome usage = run({"--check-graph", vision});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("error: ", 0), 0u) << usage.err;
}

// The fetcher's check of tokenizer.json: loaded as a run loads it, or the run's reason.
TEST_F(Binary, CheckGraphLoadsATokenizerAsARunDoes) {
  const std::string good = (test::stand_in_models_dir() / "tokenizer.json").string();
  Outcome ok = run({"--check-graph", good, "--graph", "tokenizer"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, good + ": a tokenizer this tool loads\n");
  EXPECT_EQ(ok.err, "");

  // The head of the real file, as a download cut short leaves it.
  std::ifstream in(good, std::ios::binary);
  std::string head(4000, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  ASSERT_EQ(in.gcount(), 4000);
  const std::string cut = (dir_ / "tokenizer.json").string();
  std::ofstream(cut, std::ios::binary) << head;
  Outcome bad = run({"--check-graph", cut, "--graph", "tokenizer"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("tovarenix: " + cut + ": could not load the tokenizer: not valid JSON: ", 0), 0u) << bad.err;
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

// The runtime's own open of a FIFO waits for a writer for ever: anything but a
// regular file is refused before the runtime sees it.
TEST_F(Binary, CheckGraphRefusesWhatIsNoRegularFile) {
  const fs::path fifo = dir_ / "vision-encoder.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "decoder.onnx";
  fs::create_directories(folder);
  for (const auto& [file, graph, reason] : {std::tuple{fifo, "vision", "not a regular file"},
                                            std::tuple{folder, "decoder", "Is a directory (os error 21)"}}) {
    testing::ProcessLaunch launch;
    launch.program = exe_;
    launch.args = {"--check-graph", file.string(), "--graph", graph};
    launch.env = {"PATH=/usr/bin:/bin"};
    launch.time_limit = std::chrono::seconds(30);
    const testing::ProcessResult r = testing::run_process(launch);
    ASSERT_FALSE(r.timed_out) << file;
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tovarenix: " + file.string() + ": could not open as an ONNX model: " + reason + "\n");
  }
}

TEST_F(Binary, AClosedPipeOnStandardOutputIsNotADeath) {
  // Standard output is a pipe whose reader is already gone: every write fails with
  // EPIPE, and the process must still end normally.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string exe = exe_.string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(exe.c_str(), exe.c_str(), "--help", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0);
}

}  // namespace
}  // namespace tvx
