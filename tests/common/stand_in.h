// Where the build put the generated stand-in model set, and the runtime for tests.
#pragma once

#include <filesystem>

#include "common/temp_dir.h"
#include "runtime/ort.h"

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

}  // namespace tvx::test
