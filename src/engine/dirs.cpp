/*
 * Resolves the default folders and the ONNX Runtime library from environment variables and the
 * executable's folder, trying sources in a fixed order where the first one set wins. Each form
 * that takes an EnvLookup and an optional executable folder has a plain twin that passes
 * process_env() and executable_dir(). find_onnx_runtime is the only one that changes process
 * state: it writes the path it found into ORT_DYLIB_PATH, where the runtime layer loads from.
 */
#include "engine/dirs.h"

#include <string>
#include <vector>

namespace tvx {

namespace {
constexpr const char* kOrtPathVar = "ORT_DYLIB_PATH";
}

std::filesystem::path default_models_dir(const EnvLookup& env, const std::optional<std::filesystem::path>& exe_dir) {
  if (auto value = env("TOVARENIX_MODELS")) return std::filesystem::path(*value);
  if (exe_dir) return *exe_dir / "models";
  return "models";
}

std::filesystem::path default_models_dir() { return default_models_dir(process_env(), executable_dir()); }

std::filesystem::path default_engine_cache_dir(const EnvLookup& env) {
  using std::filesystem::path;
  if (auto v = env("TOVARENIX_ENGINE_CACHE")) return path(*v);
  // LOCALAPPDATA is tried before USERPROFILE, XDG_CACHE_HOME and HOME; with only HOME=/h set the
  // result is /h/.cache/tovarenix/engines.
  if (auto v = env("LOCALAPPDATA")) return path(*v) / "Tovarenix" / "engines";
  if (auto v = env("USERPROFILE")) return path(*v) / "AppData" / "Local" / "Tovarenix" / "engines";
  if (auto v = env("XDG_CACHE_HOME")) return path(*v) / "tovarenix" / "engines";
  if (auto v = env("HOME")) return path(*v) / ".cache" / "tovarenix" / "engines";
  return "engines";
}

std::filesystem::path default_engine_cache_dir() { return default_engine_cache_dir(process_env()); }

EngineResult<OrtLocation> locate_onnx_runtime(const std::filesystem::path& models_dir, const EnvLookup& env,
                                              const std::optional<std::filesystem::path>& exe_dir) {
  const std::string name(kOrtLibraryName);
  if (auto value = env(kOrtPathVar)) {
    std::filesystem::path given(*value);
    // A set variable that names no file is an error, not a cue to search elsewhere, and the error
    // lists only that path.
    if (is_file(given)) return OrtLocation{std::move(given), true};
    return fail(EngineError(EngineError::RuntimeMissing{name, {std::move(given)}}));
  }
  std::vector<std::filesystem::path> candidates;
  // The folder beside the executable comes first, then the models folder; the same list is
  // reported when neither holds the file.
  if (exe_dir) candidates.push_back(*exe_dir / name);
  candidates.push_back(models_dir / name);
  for (const auto& candidate : candidates) {
    if (is_file(candidate)) return OrtLocation{candidate, false};
  }
  return fail(EngineError(EngineError::RuntimeMissing{name, std::move(candidates)}));
}

EngineResult<void> find_onnx_runtime(const std::filesystem::path& models_dir) {
  auto found = locate_onnx_runtime(models_dir, process_env(), executable_dir());
  if (!found) return fail(std::move(found.error()));
  if (!found->from_env) {
    // The runtime layer loads from this variable, once, for the rest of the process.
    std::error_code ec;
    // An absolute path keeps the variable valid if the working directory changes later; when
    // absolute() fails, the path as found is stored.
    auto full = std::filesystem::absolute(found->path, ec);
    set_env_var(kOrtPathVar, (ec ? found->path : full).native());
  }
  return {};
}

bool ort_present(const EnvLookup& env, const std::optional<std::filesystem::path>& exe_dir) {
  if (auto value = env(kOrtPathVar)) return is_file(std::filesystem::path(*value));
  if (exe_dir) return is_file(*exe_dir / std::string(kOrtLibraryName));
  // With no executable folder there is nothing to look at, so the check passes; the models folder
  // is not consulted here.
  return true;
}

bool ort_present() { return ort_present(process_env(), executable_dir()); }

}  // namespace tvx
