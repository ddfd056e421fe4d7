// Execution providers and sessions: which provider runs the graphs (and why), the
// provider options of each graph, and session creation with those options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/options.h"
#include "platform/values.h"
#include "runtime/model_files.h"
#include "runtime/ort.h"
#include "runtime/sam3_graphs.h"

namespace tvx {

struct BackendChoice {
  std::string reason;
  Backend provider;
};

inline constexpr std::string_view kTensorRtProviderName = "TensorrtExecutionProvider";
inline constexpr std::string_view kCudaProviderName = "CUDAExecutionProvider";

// Key/value provider options in the order they are set.
using ProviderOptions = std::vector<std::pair<std::string, std::string>>;

// One provider to register on a session (tensorrt or cuda) with its options.
struct ProviderRegistration {
  Backend provider;
  ProviderOptions options;
  friend bool operator==(const ProviderRegistration&, const ProviderRegistration&) = default;
};

// Whether a GPU provider can run here.
using ProviderAvailable = std::function<bool(Backend provider)>;

// The choice for a requested backend given an availability answer: explicit
// tensorrt or cuda must be available; auto takes TensorRT, then CUDA, then CPU;
// every other value is taken as asked without a test. `nvidia_gpu` (whether this
// machine has an NVIDIA GPU, runtime/gpu_host.h) only shapes the refusal's advice.
EngineResult<BackendChoice> choose_backend(Backend requested, const ProviderAvailable& available, bool nvidia_gpu);
// The same with this machine's answers. Loads the runtime for auto, tensorrt and
// cuda; a runtime that cannot be loaded offers no GPU provider.
EngineResult<BackendChoice> resolve_backend(Backend requested);

// The providers the runtime lists (possibly more than can run); loads the runtime;
// empty when it cannot be loaded or the list cannot be had.
std::vector<std::string> listed_providers();
// A provider is available when the runtime lists it AND registering it on a scratch
// session options succeeds: a build may list providers whose libraries are absent.
// Asked once per provider per process. Needs a loaded runtime.
EngineResult<bool> provider_available(Backend provider);

ProviderOptions cuda_options();
// Creates the engine-cache folder (a failure is ignored) and returns the TensorRT
// options of one graph.
ProviderOptions tensorrt_options(const EngineOptions& options, GraphKind kind, const ModelSet& set);

// The registrations for one graph. The decoder goes to CUDA alone on tensorrt while
// the RoiAlign plugin is absent.
std::vector<ProviderRegistration> session_builder(Backend provider, const EngineOptions& options, GraphKind kind,
                                                  const ModelSet& set, bool roialign_plugin);
std::vector<ProviderRegistration> session_builder(Backend provider, const EngineOptions& options, GraphKind kind,
                                                  const ModelSet& set);

// True when a folder of `dirs` holds the RoiAlign plugin library as a file.
bool find_roialign_plugin(const std::vector<std::filesystem::path>& dirs);
// Searched once per process: the executable's folder, then the loader's search path.
bool probe_roialign_plugin();

// Registers one provider; the runtime's message when it refuses.
std::optional<std::string> append_provider(Ort::SessionOptions& session_options,
                                           const ProviderRegistration& registration);
// Registers each in order, skipping (silently) any that fails; returns those that took.
std::vector<Backend> register_providers(Ort::SessionOptions& session_options,
                                        const std::vector<ProviderRegistration>& registrations);

struct SessionContext {
  Backend provider;
  const EngineOptions& options;
  ModelSet set;
};

// Configuration entries every session of ours gets: the runtime's worker threads
// block between runs instead of spinning, which leaves the cores to the reader lanes
// and the writer and changes no result.
ProviderOptions session_config_entries();

// What create_session applies to a graph's session, as data.
struct SessionPlan {
  std::vector<ProviderRegistration> providers;
  std::optional<int> intra_op_threads;  // none: the runtime chooses
  bool disable_optimization = false;    // tensorrt optimises the graph itself
  ProviderOptions config_entries;       // session_config_entries()
};
SessionPlan session_plan(const SessionContext& context, GraphKind kind);

// The runtime's session options for a plan, providers registered as optional. Needs
// a loaded runtime; throws Ort::Exception when the runtime refuses a setting.
Ort::SessionOptions session_options_for(const SessionPlan& plan);

// A session for the model file; every runtime failure is Session with the path.
EngineResult<Ort::Session> create_session(const SessionContext& context, const std::filesystem::path& model,
                                          GraphKind kind);
// Options, providers and the session only: the runtime's own thread count and
// optimisation level apply (the prompt-encoding worker's session); its threads do
// not spin either.
EngineResult<Ort::Session> create_session_with_defaults(const SessionContext& context,
                                                        const std::filesystem::path& model, GraphKind kind);

}  // namespace tvx
