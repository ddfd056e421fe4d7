// The ONNX Runtime layer. The library is loaded at run time by its full path, asked
// for API version 22, and given one process-wide environment whose own logging is
// kept off the console. Everything else uses the C++ wrapper (Ort::Session, ...)
// once ort_runtime() has succeeded; wrapper exceptions become EngineError values.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/env.h"

namespace tvx {

// The API version the engine asks for; nothing newer is called. The wrapper header
// is newer than that, so some wrapper methods reach functions the requested table
// does not promise: Value::GetTensorData (use GetTensorMutableData),
// TensorTypeAndShapeInfo of GetTensorSizeInBytes, MemoryInfo's V2 constructor,
// Env from OrtEnvCreationOptions, the Graph/Node/ValueInfo readers, CopyTensors,
// SharedAllocator and EpDevice calls.
inline constexpr std::uint32_t kOrtApiVersion = 22;

// The loaded runtime. Lives until the process ends; never unloaded.
struct OrtRuntime {
  std::filesystem::path library;
  const OrtApi* api = nullptr;
  std::string version;  // the library's own version text
  Ort::Env env{nullptr};
};

// Loads the runtime on first use (later calls return the same one): from
// ORT_DYLIB_PATH when set, else the first library file found beside the executable
// or in the loader's search folders. A failed load is not remembered, so a later
// call may succeed once the environment is fixed.
EngineResult<OrtRuntime*> ort_runtime();
// The same, loading from `library` when no runtime is loaded yet (tests, tools).
EngineResult<OrtRuntime*> ort_runtime_from(const std::filesystem::path& library);
// Where ort_runtime() would load from, with the given inputs.
EngineResult<std::filesystem::path> ort_library_path(const EnvLookup& env,
                                                     const std::optional<std::filesystem::path>& exe_dir);
// The runtime if one is loaded, without trying to load one.
OrtRuntime* ort_runtime_if_loaded() noexcept;

// Checks that `library` loads as an ONNX Runtime offering API version 22, without
// making it the process's runtime. The library is unloaded again.
EngineResult<std::string> probe_ort_library(const std::filesystem::path& library);

// A runtime failure while running: Inference with the runtime's text, unchanged.
EngineError engine_error_from_ort(const Ort::Exception& error);
EngineError engine_error_from_ort(const std::exception& error);
// A runtime failure while opening a model file or building a graph.
EngineError session_error(const std::filesystem::path& path, const std::exception& error);

// The text of a runtime status, and the status released. Empty for success.
std::string take_status_message(OrtStatus* status);

// Tensor dimensions for messages: "[1, 3, 1008, 1008]".
std::string dims_text(std::span<const std::int64_t> dims);

}  // namespace tvx
