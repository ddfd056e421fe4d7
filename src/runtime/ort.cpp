/*
 * Loads the ONNX Runtime shared library, gets its API table, and keeps one process-wide
 * OrtRuntime. load_library opens the file, calls OrtGetApiBase and asks for kOrtApiVersion.
 * install then points the C++ wrapper at that table, creates the Env, pins the library and
 * publishes the runtime in g_runtime. ort_runtime, ort_runtime_from and ort_runtime_if_loaded all
 * hold g_mutex, so concurrent first calls load at most one runtime. The other helpers turn runtime
 * exceptions and statuses into EngineError values or text.
 */
#include "runtime/ort.h"

#include <memory>
#include <mutex>
#include <new>

#include "platform/dynlib.h"
#include "platform/text.h"

namespace tvx {

namespace {

using GetApiBaseFn = const OrtApiBase* (*)();

struct Loaded {
  DynLib lib;
  const OrtApi* api;
  std::string version;
};

// Load failures name the file and the loader's own reason.
EngineError load_error(const std::filesystem::path& path, const std::string& why) {
  return EngineError(EngineError::RuntimeUnloadable{path, one_line_text(why)});
}

EngineResult<Loaded> load_library(const std::filesystem::path& path) {
  auto lib = DynLib::open(path);
  if (!lib) return fail(load_error(path, lib.error()));
  // When the symbol is not exported, the failure is reported with the file path instead of calling
  // through a null pointer.
  auto get_base = reinterpret_cast<GetApiBaseFn>(lib->symbol("OrtGetApiBase"));
  if (get_base == nullptr) return fail(load_error(path, "it does not export OrtGetApiBase"));
  const OrtApiBase* base = get_base();
  if (base == nullptr) return fail(load_error(path, "OrtGetApiBase returned nothing"));
  // GetVersionString may be absent from the base table; the version then reads "unknown", both in
  // messages and in OrtRuntime::version.
  const char* version = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  std::string version_text = version != nullptr ? version : "unknown";
  // GetApi returns null when the library cannot offer the requested table; the message then pairs
  // the library's version text with kOrtApiVersion.
  const OrtApi* api = base->GetApi(kOrtApiVersion);
  if (api == nullptr) {
    return fail(
        load_error(path, "version " + version_text + " does not offer API version " + std::to_string(kOrtApiVersion)));
  }
  return Loaded{std::move(*lib), api, std::move(version_text)};
}

std::mutex g_mutex;
OrtRuntime* g_runtime = nullptr;  // set once, never freed: sessions may outlive statics

EngineResult<OrtRuntime*> install(const std::filesystem::path& path) {
  auto loaded = load_library(path);
  if (!loaded) return fail(std::move(loaded.error()));
  // This must run before any wrapper object is made, including the Env below, because the wrapper
  // reaches the runtime through the table set here.
  Ort::InitApi(loaded->api);
  auto runtime = std::make_unique<OrtRuntime>();
  runtime->library = loaded->lib.path();
  runtime->api = loaded->api;
  runtime->version = loaded->version;
  // Env construction throws on failure. On that path the unique_ptr frees the runtime, keep_loaded
  // is never reached and g_runtime stays null, so the next call tries the load again.
  try {
    // The console belongs to the tool's own lines: only fatal runtime errors log.
    runtime->env = Ort::Env(ORT_LOGGING_LEVEL_FATAL, "tovarenix");
    // Besides the opt-out variable main sets: nothing about a run leaves the machine.
    runtime->env.DisableTelemetryEvents();
  } catch (const std::exception& e) {
    return fail(load_error(path, std::string("its environment could not be created: ") + e.what()));
  }
  // The library is pinned only after every step has succeeded, because the Env and every later
  // session call into it.
  loaded->lib.keep_loaded();
  // From here on, each ort_runtime or ort_runtime_from call returns this pointer without loading
  // anything.
  g_runtime = runtime.release();
  return g_runtime;
}

}  // namespace

EngineResult<std::filesystem::path> ort_library_path(const EnvLookup& env,
                                                     const std::optional<std::filesystem::path>& exe_dir) {
  // A set ORT_DYLIB_PATH wins outright and is not checked for a file; a wrong path surfaces in
  // install as RuntimeUnloadable.
  if (auto value = env("ORT_DYLIB_PATH")) return std::filesystem::path(*value);
  const std::string name(kOrtLibraryName);
  std::vector<std::filesystem::path> tried;
  // Folders are tried in the order library_search_dirs gives them. Every path tried is kept, so
  // RuntimeMissing lists all of them.
  for (const auto& dir : library_search_dirs(exe_dir, env(kLibrarySearchVar))) {
    auto candidate = dir / name;
    if (is_file(candidate)) return candidate;
    tried.push_back(std::move(candidate));
  }
  return fail(EngineError(EngineError::RuntimeMissing{name, std::move(tried)}));
}

EngineResult<OrtRuntime*> ort_runtime_from(const std::filesystem::path& library) {
  std::lock_guard lock(g_mutex);
  // When a runtime is already loaded it is returned, and `library` is ignored even if it names a
  // different file.
  if (g_runtime != nullptr) return g_runtime;
  return install(library);
}

EngineResult<OrtRuntime*> ort_runtime() {
  std::lock_guard lock(g_mutex);
  if (g_runtime != nullptr) return g_runtime;
  auto path = ort_library_path(process_env(), executable_dir());
  if (!path) return fail(std::move(path.error()));
  return install(*path);
}

OrtRuntime* ort_runtime_if_loaded() noexcept {
  std::lock_guard lock(g_mutex);
  return g_runtime;
}

// There is no Ort::InitApi, no Env and no keep_loaded here, so the probed library never becomes
// the wrapper's runtime.
EngineResult<std::string> probe_ort_library(const std::filesystem::path& library) {
  auto loaded = load_library(library);
  if (!loaded) return fail(std::move(loaded.error()));
  return loaded->version;
}

EngineError engine_error_from_ort(const Ort::Exception& error) {
  return EngineError(EngineError::Inference{error.what()});
}

EngineError engine_error_from_ort(const std::exception& error) {
  return EngineError(EngineError::Inference{error.what()});
}

EngineError session_error(const std::filesystem::path& path, const std::exception& error) {
  return EngineError(EngineError::Session{path, error.what()});
}

// Takes ownership of the status and releases it before returning, so the caller must not use it
// again. A null status means success and gives an empty string.
std::string take_status_message(OrtStatus* status) {
  if (status == nullptr) return {};
  const OrtApi& api = Ort::GetApi();
  const char* message = api.GetErrorMessage(status);
  std::string text = message != nullptr ? message : "";
  api.ReleaseStatus(status);
  return text;
}

// An empty span gives "[]"; one dimension, for example {7}, gives "[7]".
std::string dims_text(std::span<const std::int64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

}  // namespace tvx
