// Where the build put the generated stand-in model set, and the runtime for tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/ort.h"

namespace tvx::test {

// A complete models folder: fp32, fp16 and int8 names, tokenizer.json (when the
// tokenizer generator exists) and a link to the runtime library.
inline std::filesystem::path stand_in_models_dir() { return TVX_BINARY_DIR "/stand_in_models/models"; }
// Broken graphs: decoder-two-planes, decoder-3d-masks, decoder-two-presence,
// vision-wrong-output, text-wrong-output, text-int-features, text-short-features
// (text_features [1,32,128]), not-onnx (each with ".onnx").
inline std::filesystem::path stand_in_variants_dir() { return TVX_BINARY_DIR "/stand_in_models/variants"; }
inline std::filesystem::path stand_in_ort_library() { return stand_in_models_dir() / "libonnxruntime.so"; }

// Loads the process's runtime from the build's copy (once; later calls are cheap).
inline OrtRuntime* test_ort_runtime() {
  auto runtime = ort_runtime_from(stand_in_ort_library());
  return runtime ? *runtime : nullptr;
}

// A fresh folder under the system's temporary folder, removed with everything in it
// when the owner goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tvx_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tvx::test
