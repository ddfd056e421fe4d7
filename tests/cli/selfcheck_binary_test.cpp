// `tovarenix --selfcheck` as a user runs it: the whole report on standard output,
// nothing on standard error, exit 0 whatever the machine lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/gpu_host.h"
#include "shell_run.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;
using testing::shell_quote;

using testing::lines_of;

// One expected line: literal text, or a pattern for what varies (times).
struct Want {
  std::string text;
  bool pattern = false;
};

void expect_lines(const std::string& report, const std::vector<Want>& want) {
  const auto got = lines_of(report);
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string line = i < got.size() ? got[i] : "<none>";
    if (i >= want.size()) {
      ADD_FAILURE() << "extra line " << i << ": " << line;
    } else if (want[i].pattern) {
      // regex_match must cover the whole line, so patterns need no anchors, but literal
      // parentheses and dots in them must be escaped.
      EXPECT_TRUE(std::regex_match(line, std::regex(want[i].text))) << "line " << i << ": " << line;
    } else {
      EXPECT_EQ(line, want[i].text) << "line " << i;
    }
  }
}

class SelfCheckBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // TVX_BINARY_DIR comes from the build; the assertion stops the test at once when the
    // executable is not there.
    exe_ = fs::path(TVX_BINARY_DIR) / "bin" / "tovarenix";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    // The process id keeps concurrent test processes apart, and the remove_all clears a folder
    // left with the same name by an earlier run.
    dir_ = fs::temp_directory_path() / ("tvx_selfcheck_binary_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fakebin");
    fs::create_directories(dir_ / "emptybin");
    const auto smi = dir_ / "fakebin" / "nvidia-smi";
    // The fake driver tool writes a line to its standard error, then two GPU rows with a blank and
    // a spaces-only line between them; the second row has only a name and memory. The full report
    // expects [0] and [1] with "?" for the missing fields and no entry for the empty lines.
    std::ofstream(smi) << "#!/bin/sh\n"
                          "echo 'warming up the driver' >&2\n"
                          "printf 'NVIDIA RTX 6000 Ada Generation, 49140, 8.9, 552.22\\n\\n  \\nTesla T4, 15360\\n'\n";
    // owner_all includes execute, which the shell needs to run the script found through PATH.
    fs::permissions(smi, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the binary with PATH and `extra_env` set over an environment without the
  // variables that would steer the report.
  Outcome run(const std::vector<std::string>& args, const std::string& path_value, const std::string& extra_env = "") {
    // `env -u` drops each named variable before PATH and `extra_env` are set, so the host's own
    // model, cache and library settings cannot change the report; `extra_env` must already be
    // quoted.
    return testing::run_in_shell(exe_, args,
                                 "-u TOVARENIX_MODELS -u TOVARENIX_ENGINE_CACHE -u ORT_DYLIB_PATH "
                                 "-u LD_LIBRARY_PATH PATH=" +
                                     shell_quote(path_value) + " " + extra_env,
                                 dir_);
  }

  // fakebin comes first so its nvidia-smi shadows a real one; with PATH unset, /usr/bin:/bin keeps
  // the shell's own tools reachable.
  std::string fake_path() const {
    const char* path = std::getenv("PATH");
    return (dir_ / "fakebin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  fs::path exe_;
  fs::path dir_;
};

// The list as this machine gives it: without an NVIDIA GPU it says so first and notes nothing.
std::vector<Want> libs_not_found() {
  // This asks the real machine, not the fake tool, so the library lines follow the host while the
  // gpu lines follow the script.
  if (!nvidia_gpu_present("/"))
    return {{"libs:     no NVIDIA GPU on this machine, so none of these can be used here"},
            {"          libnvinfer.so.10           NOT FOUND"},
            {"          libnvinfer_plugin.so.10    NOT FOUND"},
            {"          libnvonnxparser.so.10      NOT FOUND"},
            {"          libnvinfer_vc_plugin.so.10 NOT FOUND"},
            {"          libcudnn.so.9              NOT FOUND"},
            {"          libcudart.so.13            NOT FOUND"},
            {"          libcublas.so.13            NOT FOUND"},
            {"          libcublasLt.so.13          NOT FOUND"}};
  // On a machine with an NVIDIA GPU each missing library is named with what it provides.
  return {{"libs:     libnvinfer.so.10           NOT FOUND — TensorRT"},
          {"          libnvinfer_plugin.so.10    NOT FOUND — TensorRT plugins"},
          {"          libnvonnxparser.so.10      NOT FOUND — TensorRT ONNX parser"},
          {"          libnvinfer_vc_plugin.so.10 NOT FOUND — without it the decoder runs on CUDA, not TensorRT"},
          {"          libcudnn.so.9              NOT FOUND — cuDNN"},
          {"          libcudart.so.13            NOT FOUND — CUDA runtime"},
          {"          libcublas.so.13            NOT FOUND — cuBLAS"},
          {"          libcublasLt.so.13          NOT FOUND — cuBLASLt"}};
}

TEST_F(SelfCheckBinary, FullReportOnTheStandInModels) {
  const fs::path models = fs::path(TVX_BINARY_DIR) / "stand_in_models" / "models";
  const auto cache = dir_ / "cache";
  // `--backend cpu` is passed so the load line reads "requested explicitly" and does not depend on
  // what providers the host has.
  const auto o = run({"--selfcheck", "--models", models.string(), "--enginecache", cache.string(), "--backend", "cpu"},
                     fake_path());
  EXPECT_EQ(o.status, 0);
  // Empty even though the fake tool wrote to its standard error: nothing of it may reach the
  // binary's.
  EXPECT_EQ(o.err, "");
  std::vector<Want> want = {
      {"tovarenix 0.1.5 --selfcheck"},
      {""},
      {"gpu:      [0] NVIDIA RTX 6000 Ada Generation — 49140 MiB, compute capability 8.9, driver 552.22"},
      {"gpu:      [1] Tesla T4 — 15360 MiB, compute capability ?, driver ?"},
      {"backends: tensorrt not available, cuda not available, cpu always"},
      {"decoder:  CPU — no GPU provider is available here"},
      {"runtime:  ORT_DYLIB_PATH unset (found beside the exe)"},
  };
  // The library lines sit between the runtime line and the models line.
  for (auto& lib : libs_not_found()) want.push_back(lib);
  const std::vector<Want> rest = {
      {"models:   " + models.string() + " — fp32 \\([0-9]+ MB across three files\\)", true},
      {"prompts:  text encoder present — 0 stored prompt(s) in models/prompts; \"person\" is encoded on first use, "
       "then cached per user"},
      {"engines:  " + cache.string() +
       " — holds no engines or stored prompts; TensorRT cannot run here, so none are built"},
      {"load:     [0-9]+\\.[0-9]s on cpu \\(requested explicitly\\)", true},
      {"bench:    synthetic 1920x1080, 20 frames after 3 warm-ups"},
      {"          median [0-9]+\\.[0-9] ms/frame unpipelined, p95 [0-9]+\\.[0-9] ms", true},
      {"          vision [0-9]+\\.[0-9], decode [0-9]+\\.[0-9], preprocess [0-9]+\\.[0-9], postprocess [0-9]+\\.[0-9] ms",
       true},
      // Only kilobytes of candidates and text features are copied on the stand-in set.
      {"          bus 0\\.0 MB/frame host-to-host in [0-9]+\\.[0-9] ms", true},
  };
  want.insert(want.end(), rest.begin(), rest.end());
  expect_lines(o.out, want);
  // Exactly the report: its last line's feed and nothing after.
  EXPECT_TRUE(o.out.ends_with(" ms\n")) << o.out;
}

TEST_F(SelfCheckBinary, WhatTheMachineLacksIsALineNotAFailure) {
  // No driver tool on the path, a runtime variable naming no file, no models.
  const auto o =
      run({"--selfcheck", "--models", (dir_ / "nomodels").string(), "--enginecache", (dir_ / "cache").string()},
          (dir_ / "emptybin").string(), "ORT_DYLIB_PATH=" + shell_quote((dir_ / "gone.so").string()));
  // Exit 0 even though the runtime, the driver tool and the models are all missing.
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // With the runtime unloadable there is no decoder, prompts or load line, and the backends line
  // points at the runtime line instead of listing providers.
  std::vector<Want> want = {
      {"tovarenix 0.1.5 --selfcheck"},
      {""},
      {"gpu:      nvidia-smi did not run — no NVIDIA driver?"},
      {"backends: ONNX Runtime is not loadable, so its providers were not probed (see the runtime line below)"},
      {"runtime:  " + (dir_ / "gone.so").string() + " (unreadable)"},
  };
  for (auto& lib : libs_not_found()) want.push_back(lib);
  const std::vector<Want> rest = {
      {"models:   " + (dir_ / "nomodels").string() + " is missing 3 SAM 3 model file\\(s\\): .*", true},
      {"engines:  " + (dir_ / "cache").string() +
       " — holds no engines or stored prompts; TensorRT cannot run here, so none are built"},
      {"bench:    not run — could not find libonnxruntime.so. Looked in: " + (dir_ / "gone.so").string() + ".*", true},
  };
  want.insert(want.end(), rest.begin(), rest.end());
  expect_lines(o.out, want);
}

TEST_F(SelfCheckBinary, NullBackendBenchmarksNothing) {
  const auto o = run({"--selfcheck", "--backend", "null", "--models", (dir_ / "nomodels").string(), "--enginecache",
                      (dir_ / "cache").string()},
                     fake_path());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  const auto lines = lines_of(o.out);
  // At least five lines are needed before taking the last five below.
  ASSERT_GE(lines.size(), 5u) << o.out;
  // The last five lines are load, the bench header, median, the stage times and the bus line; the
  // bench header and median lines are not checked.
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_TRUE(std::regex_match(tail[0], std::regex("load:     [0-9]+\\.[0-9]s on null \\(requested explicitly\\)")))
      << tail[0];
  // Every stage time is 0.0 with the null backend.
  EXPECT_EQ(tail[3], "          vision 0.0, decode 0.0, preprocess 0.0, postprocess 0.0 ms");
  EXPECT_EQ(tail[4], "          bus 0.0 MB/frame host-to-host in 0.0 ms");
}

}  // namespace
}  // namespace tvx
