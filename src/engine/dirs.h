// Where the engine looks when the command line does not say: the models folder,
// the engine-cache folder, and the ONNX Runtime library. Nothing here writes to disk.
// Each operation has a form that takes its inputs (environment lookup, executable
// folder) and the plain form that reads the process's own.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"
#include "platform/env.h"

namespace tvx {

// TOVARENIX_MODELS as given; else the executable's folder joined with "models";
// else the relative "models".
std::filesystem::path default_models_dir();
std::filesystem::path default_models_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& exe_dir);

// TOVARENIX_ENGINE_CACHE as given; else LOCALAPPDATA/Tovarenix/engines;
// USERPROFILE/AppData/Local/Tovarenix/engines; XDG_CACHE_HOME/tovarenix/engines;
// HOME/.cache/tovarenix/engines; else the relative "engines".
std::filesystem::path default_engine_cache_dir();
std::filesystem::path default_engine_cache_dir(const EnvLookup& env);

// Where the runtime library was found, and whether ORT_DYLIB_PATH already said so.
struct OrtLocation {
  std::filesystem::path path;
  bool from_env = false;
};

// ORT_DYLIB_PATH when set (it must name a file, nothing else is tried); otherwise
// the library beside the executable, then in the models folder. RuntimeMissing
// lists every place tried, in order.
EngineResult<OrtLocation> locate_onnx_runtime(const std::filesystem::path& models_dir, const EnvLookup& env,
                                              const std::optional<std::filesystem::path>& exe_dir);
// The same on the process, setting ORT_DYLIB_PATH to what was found. Must run
// before the first runtime call of the process.
EngineResult<void> find_onnx_runtime(const std::filesystem::path& models_dir);

// Cheap presence test for the self-check: ORT_DYLIB_PATH names a file when set;
// otherwise the library lies beside the executable; true when that folder is unknown.
bool ort_present();
bool ort_present(const EnvLookup& env, const std::optional<std::filesystem::path>& exe_dir);

}  // namespace tvx
