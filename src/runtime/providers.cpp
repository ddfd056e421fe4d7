/*
 * Decides which execution providers each session registers, and builds sessions with them.
 * choose_backend and resolve_backend turn a requested Backend into a concrete one using
 * provider_available. provider_available caches, per provider, whether the runtime lists it and
 * whether a scratch registration succeeds. session_builder lists the ProviderRegistration entries
 * for a backend and graph kind, session_plan adds threads, optimization level and config entries,
 * and session_options_for applies a plan to Ort::SessionOptions. append_provider does the C API
 * work for a single TensorRT or CUDA registration.
 */
#include "runtime/providers.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/env.h"
#include "platform/text.h"
#include "runtime/engine_cache.h"
#include "runtime/gpu_host.h"

namespace tvx {

namespace {

// Meaningful only for TensorRt and Cuda, because every other backend maps to the CUDA name;
// provider_available calls it only for those two.
std::string_view runtime_name(Backend provider) {
  return provider == Backend::TensorRt ? kTensorRtProviderName : kCudaProviderName;
}

// These deleters release the options objects on every return path of append_provider, including a
// failed update or append.
struct TrtOptionsRelease {
  void operator()(OrtTensorRTProviderOptionsV2* p) const { Ort::GetApi().ReleaseTensorRTProviderOptions(p); }
};
struct CudaOptionsRelease {
  void operator()(OrtCUDAProviderOptionsV2* p) const { Ort::GetApi().ReleaseCUDAProviderOptions(p); }
};

// Appends the provider with no options to throwaway session options. Success shows that
// registration works in this process, beyond the name being listed; any exception counts as
// unavailable.
bool scratch_registration_succeeds(Backend provider) {
  try {
    Ort::SessionOptions scratch;
    return !append_provider(scratch, ProviderRegistration{provider, {}}).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// Clamps the value for SetIntraOpNumThreads. For example, a size_t above INT_MAX becomes INT_MAX
// instead of wrapping to a negative int.
int saturating_int(std::size_t value) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<int>(std::min(value, kMax));
}

}  // namespace

EngineResult<BackendChoice> choose_backend(Backend requested, const ProviderAvailable& available, bool nvidia_gpu) {
  switch (requested) {
    case Backend::TensorRt:
    case Backend::Cuda:
      // An explicit GPU request never falls back to the CPU: when the provider is unavailable the
      // result is BackendUnavailable, which carries the nvidia_gpu flag.
      if (available(requested)) return BackendChoice{"requested explicitly", requested};
      return fail(EngineError(EngineError::BackendUnavailable{std::string(name_of(requested)), nvidia_gpu}));
    case Backend::Auto:
      // Auto prefers TensorRt, then Cuda, then Cpu, and never fails.
      if (available(Backend::TensorRt)) {
        return BackendChoice{"chosen by --backend auto; TensorRT is available", Backend::TensorRt};
      }
      if (available(Backend::Cuda)) {
        return BackendChoice{"chosen by --backend auto; TensorRT is not available, CUDA is", Backend::Cuda};
      }
      return BackendChoice{"chosen by --backend auto; no GPU provider is available", Backend::Cpu};
    case Backend::Mlx:
    case Backend::CoreMl:
    case Backend::Cpu:
    // Non-GPU backends are passed through unchanged, with no availability check.
    case Backend::Null: break;
  }
  return BackendChoice{"requested explicitly", requested};
}

EngineResult<BackendChoice> resolve_backend(Backend requested) {
  // A runtime that cannot be loaded lists no provider: an explicit GPU request is
  // unavailable, auto falls to the CPU, and the first session names the library.
  return choose_backend(
      requested,
      [](Backend provider) {
        // An error result, such as a runtime that fails to load, counts as not available.
        auto answer = provider_available(provider);
        return answer && *answer;
      },
      nvidia_gpu_present("/"));
}

std::vector<std::string> listed_providers() {
  // A runtime that cannot be loaded, or a listing that throws, gives an empty list rather than an
  // error.
  if (!ort_runtime()) return {};
  try {
    return Ort::GetAvailableProviders();
  } catch (const std::exception&) {
    return {};
  }
}

EngineResult<bool> provider_available(Backend provider) {
  // Non-GPU backends answer false without loading the runtime.
  if (provider != Backend::TensorRt && provider != Backend::Cuda) return false;
  auto runtime = ort_runtime();
  // The error is returned before the cache is touched, so a failed load is never cached and a
  // later call can still succeed.
  if (!runtime) return fail(std::move(runtime.error()));
  static std::mutex mutex;
  static std::map<Backend, bool> answers;
  std::lock_guard lock(mutex);
  // Answers are cached per backend for the life of the process, under the mutex. Only the first
  // query for a provider pays for the listing and the scratch registration.
  if (auto it = answers.find(provider); it != answers.end()) return it->second;
  const auto listed = listed_providers();
  const bool is_listed = std::find(listed.begin(), listed.end(), runtime_name(provider)) != listed.end();
  // Being listed is not enough: the provider must also register through
  // scratch_registration_succeeds.
  const bool available = is_listed && scratch_registration_succeeds(provider);
  answers.emplace(provider, available);
  return available;
}

ProviderOptions cuda_options() { return {{"device_id", "0"}}; }

ProviderOptions tensorrt_options(const EngineOptions& options, GraphKind kind, const ModelSet& set) {
  std::error_code ec;
  std::filesystem::create_directories(options.engine_cache_dir, ec);        // failure shows later, if at all
  const std::string cache = lossy_utf8(options.engine_cache_dir.native());  // a setting, not a message
  // One profile string serves as min, opt and max, so each graph kind gets a single fixed shape
  // profile.
  const std::string profile = tensorrt_profile(kind);
  // INT8 is enabled only for the vision encoder of kInt8Fp16Set; every other graph and set gets
  // trt_int8_enable "0".
  const bool int8 = kind == GraphKind::Vision && set == kInt8Fp16Set;
  // The decoder gets 4 partition iterations and every other kind 1000. The text encoder runs
  // without CUDA graphs. The engine and timing caches share one folder, and engine files carry
  // engine_cache_prefix(kind).
  return {
      {"device_id", "0"},
      {"trt_fp16_enable", "1"},
      {"trt_int8_enable", int8 ? "1" : "0"},
      {"trt_engine_cache_prefix", std::string(engine_cache_prefix(kind))},
      {"trt_layer_norm_fp32_fallback", "1"},
      {"trt_max_workspace_size", "4294967296"},
      {"trt_max_partition_iterations", kind == GraphKind::Decoder ? "4" : "1000"},
      {"trt_cuda_graph_enable", kind == GraphKind::Text ? "0" : "1"},
      {"trt_profile_min_shapes", profile},
      {"trt_profile_opt_shapes", profile},
      {"trt_profile_max_shapes", profile},
      {"trt_engine_cache_enable", "1"},
      {"trt_engine_cache_path", cache},
      {"trt_timing_cache_enable", "1"},
      {"trt_timing_cache_path", cache},
  };
}

std::vector<ProviderRegistration> session_builder(Backend provider, const EngineOptions& options, GraphKind kind,
                                                  const ModelSet& set, bool roialign_plugin) {
  switch (provider) {
    case Backend::TensorRt:
      // Without the RoiAlign plugin, the TensorRT decoder is given CUDA alone and no TensorRT
      // registration.
      if (kind == GraphKind::Decoder && !roialign_plugin) return {{Backend::Cuda, cuda_options()}};
      // CUDA is registered after TensorRT, so nodes that TensorRT does not take run on CUDA rather
      // than on the CPU provider; earlier registrations get first pick.
      return {{Backend::TensorRt, tensorrt_options(options, kind, set)}, {Backend::Cuda, cuda_options()}};
    case Backend::Cuda: return {{Backend::Cuda, cuda_options()}};
    // Cpu and the remaining backends register nothing, so the runtime's CPU provider runs the
    // whole graph.
    default: return {};
  }
}

std::vector<ProviderRegistration> session_builder(Backend provider, const EngineOptions& options, GraphKind kind,
                                                  const ModelSet& set) {
  // Only the tensorrt decoder depends on the plugin; nothing else pays for the search.
  const bool plugin = provider == Backend::TensorRt && kind == GraphKind::Decoder && probe_roialign_plugin();
  return session_builder(provider, options, kind, set, plugin);
}

bool find_roialign_plugin(const std::vector<std::filesystem::path>& dirs) {
  const std::string name(kRoiAlignPluginName);
  // True when any folder holds the plugin file; an empty folder list gives false.
  return std::any_of(dirs.begin(), dirs.end(), [&](const auto& dir) { return is_file(dir / name); });
}

bool probe_roialign_plugin() {
  // The search runs once per process, and later calls return that first answer even if the file
  // appears afterwards.
  static const bool answer = find_roialign_plugin(library_search_dirs());
  return answer;
}

std::optional<std::string> append_provider(Ort::SessionOptions& session_options,
                                           const ProviderRegistration& registration) {
  const OrtApi& api = Ort::GetApi();
  // These pointers borrow the registration's strings, which outlive every C API call below.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : registration.options) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  std::string message;
  if (registration.provider == Backend::TensorRt) {
    OrtTensorRTProviderOptionsV2* raw = nullptr;
    // A non-null status means failure; take_status_message turns it into the returned text and
    // releases it.
    if (OrtStatus* s = api.CreateTensorRTProviderOptions(&raw)) return take_status_message(s);
    std::unique_ptr<OrtTensorRTProviderOptionsV2, TrtOptionsRelease> trt(raw);
    // An empty option map skips the update and keeps the provider's defaults;
    // scratch_registration_succeeds takes this path.
    if (!keys.empty()) {
      if (OrtStatus* s = api.UpdateTensorRTProviderOptions(trt.get(), keys.data(), values.data(), keys.size())) {
        return take_status_message(s);
      }
    }
    if (OrtStatus* s = api.SessionOptionsAppendExecutionProvider_TensorRT_V2(session_options, trt.get())) {
      return take_status_message(s);
    }
    return std::nullopt;
  }
  if (registration.provider == Backend::Cuda) {
    OrtCUDAProviderOptionsV2* raw = nullptr;
    if (OrtStatus* s = api.CreateCUDAProviderOptions(&raw)) return take_status_message(s);
    std::unique_ptr<OrtCUDAProviderOptionsV2, CudaOptionsRelease> cuda(raw);
    if (!keys.empty()) {
      if (OrtStatus* s = api.UpdateCUDAProviderOptions(cuda.get(), keys.data(), values.data(), keys.size())) {
        return take_status_message(s);
      }
    }
    if (OrtStatus* s = api.SessionOptionsAppendExecutionProvider_CUDA_V2(session_options, cuda.get())) {
      return take_status_message(s);
    }
    return std::nullopt;
  }
  // Any backend other than TensorRt or Cuda fails here, with a message that names the backend.
  return std::string("no execution provider to register for the ") + std::string(name_of(registration.provider)) +
         " backend";
}

// Returns the backends actually appended, in order; a failing registration is dropped silently.
// For example, [TensorRt, Cuda] where TensorRT fails gives [Cuda].
std::vector<Backend> register_providers(Ort::SessionOptions& session_options,
                                        const std::vector<ProviderRegistration>& registrations) {
  std::vector<Backend> registered;
  for (const auto& registration : registrations) {
    // Optional by design: what no provider takes runs on the runtime's CPU provider.
    if (!append_provider(session_options, registration)) registered.push_back(registration.provider);
  }
  return registered;
}

ProviderOptions session_config_entries() {
  // Turns off spinning for intra-op and inter-op threads, so idle worker threads do not busy-wait
  // between runs.
  return {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
}

SessionPlan session_plan(const SessionContext& context, GraphKind kind) {
  SessionPlan plan;
  plan.providers = session_builder(context.provider, context.options, kind, context.set);
  // A threads value of 0 leaves the runtime's own default thread count.
  if (context.options.threads != 0) plan.intra_op_threads = saturating_int(context.options.threads);
  // TensorRT sessions run with every graph optimization turned off.
  plan.disable_optimization = context.provider == Backend::TensorRt;
  plan.config_entries = session_config_entries();
  return plan;
}

Ort::SessionOptions session_options_for(const SessionPlan& plan) {
  Ort::SessionOptions session_options;
  // The returned list is discarded, so a failed registration is not reported here.
  register_providers(session_options, plan.providers);
  if (plan.intra_op_threads) session_options.SetIntraOpNumThreads(*plan.intra_op_threads);
  if (plan.disable_optimization) session_options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
  for (const auto& [key, value] : plan.config_entries) session_options.AddConfigEntry(key.c_str(), value.c_str());
  return session_options;
}

namespace {

EngineResult<Ort::Session> build_session(const std::filesystem::path& model, const SessionPlan& plan) {
  // Loads the runtime if needed; a load failure is returned unchanged, before any options are
  // built.
  auto runtime = ort_runtime();
  if (!runtime) return fail(std::move(runtime.error()));
  try {
    // Any exception from the Session constructor becomes a Session error that names the model
    // path.
    return Ort::Session((*runtime)->env, model.c_str(), session_options_for(plan));
  } catch (const std::exception& e) {
    return fail(session_error(model, e));
  }
}

}  // namespace

EngineResult<Ort::Session> create_session(const SessionContext& context, const std::filesystem::path& model,
                                          GraphKind kind) {
  return build_session(model, session_plan(context, kind));
}

// Unlike session_plan, this sets only providers and config entries: no thread limit, and the
// runtime's default optimization level even for TensorRT.
EngineResult<Ort::Session> create_session_with_defaults(const SessionContext& context,
                                                        const std::filesystem::path& model, GraphKind kind) {
  SessionPlan plan;
  plan.providers = session_builder(context.provider, context.options, kind, context.set);
  plan.config_entries = session_config_entries();
  return build_session(model, plan);
}

}  // namespace tvx
