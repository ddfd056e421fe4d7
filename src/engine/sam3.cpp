/*
 * Opens the segmentation engine and passes frames to its backend. open_with checks the prompt
 * vocabulary, then opens the null backend, the MLX sidecar or ONNX Runtime according to
 * options.backend. It moves the opened backend's implementation, reason, model files and
 * feature-storage flags into a new Engine. Frame calls go through impl_, and each frame that
 * succeeds adds its stats to totals_. run_frame_ort picks the bound or host path from the state's
 * frame_path.
 */
#include "engine/sam3.h"

#include <chrono>
#include <utility>

#include "engine/concepts.h"
#include "engine/dirs.h"
#include "engine/engine_backend.h"
#include "engine/mlx_sidecar.h"
#include "engine/sam3_bound_path.h"
#include "engine/sam3_host_path.h"
#include "engine/sam3_loader.h"
#include "engine/vocab.h"
#include "platform/clock.h"
#include "processing/postprocess.h"
#include "runtime/providers.h"

namespace tvx {
namespace {

using Clock = std::chrono::steady_clock;

// This is the reason given for the null and MLX backends; open_ort replaces it with the reason
// from the provider choice.
constexpr const char* kRequestedExplicitly = "requested explicitly";

}  // namespace

// Defined here rather than in the header because EngineBackend is only forward-declared there, and
// std::unique_ptr's destructor needs the complete type.
Engine::Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

// ---- opening ---------------------------------------------------------------

EngineResult<Engine> Engine::open(EngineOptions options) { return open_with(std::move(options), std::nullopt); }

EngineResult<Engine> Engine::open_on_device(EngineOptions options, DeviceProfile device) {
  return open_with(std::move(options), std::move(device));
}

namespace {

// An opened backend and what the engine tells of it.
struct OpenedBackend {
  std::unique_ptr<EngineBackend> impl;
  Backend backend = Backend::Null;
  std::string reason = kRequestedExplicitly;
  std::optional<ModelFiles> model_files;
  // The null backend keeps both flags true, MLX clears features_from_storage, and ONNX Runtime
  // takes both flags from the loader's state.
  bool features_from_storage = true;
  bool new_features_stored = true;
};

OpenedBackend open_null() {
  OpenedBackend opened;
  opened.impl = null_backend();
  return opened;
}

EngineResult<OpenedBackend> open_mlx(const EngineOptions& options) {
  // A prompt that splits into two or more concepts is refused before any sidecar process is
  // spawned.
  const auto concepts = split_concepts(options.text_prompt);
  if (concepts.size() >= 2)
    return fail(EngineError(EngineError::CompoundPromptUnsupported{options.text_prompt, concepts.size(),
                                                                   std::string(name_of(Backend::Mlx))}));
  auto sidecar = MlxSidecar::spawn(mlx_sidecar_env(mlx_scripts_dir(), mlx_resolution(), options.text_prompt));
  if (!sidecar) return fail(sidecar.error());
  OpenedBackend opened;
  opened.impl = mlx_backend(std::move(*sidecar));
  opened.backend = Backend::Mlx;
  opened.features_from_storage = false;
  return opened;
}

EngineResult<OpenedBackend> open_ort(const EngineOptions& options, std::optional<DeviceProfile> device) {
  // The runtime library is looked for first, then the provider is chosen, and only then are the
  // model files resolved for that provider's set.
  if (auto found = find_onnx_runtime(options.models_dir); !found) return fail(found.error());
  auto choice = resolve_backend(options.backend);
  if (!choice) return fail(choice.error());
  const ModelSet set = model_set_for(options.precision, choice->provider);
  auto files = resolve_model_files(options.models_dir, set, /*require_text=*/false);
  if (!files) return fail(files.error());

  // Stored features are checked before the loader starts, so a failure there costs no session.
  if (auto stored = check_stored_features(*files, options); !stored) return fail(stored.error());

  // Without a device from open_on_device, the device bound to the chosen provider is used.
  if (!device) device = bound_device_for(choice->provider);
  auto state = spawn_loader(*files, options, choice->provider, std::move(device));
  if (!state) return fail(state.error());
  OpenedBackend opened;
  opened.features_from_storage = state->features_from_storage;
  opened.new_features_stored = state->new_features_stored;
  opened.impl = ort_backend(std::move(*state));
  opened.backend = choice->provider;
  opened.reason = std::move(choice->reason);
  opened.model_files = std::move(*files);
  return opened;
}

}  // namespace

EngineResult<Engine> Engine::open_with(EngineOptions options, std::optional<DeviceProfile> device) {
  if (auto checked = check_prompt_vocabulary(options); !checked) return fail(checked.error());

  // An immediately invoked lambda, so that each backend's result lands in one variable.
  auto opened = [&]() -> EngineResult<OpenedBackend> {
    if (options.backend == Backend::Null) return open_null();
    if (options.backend == Backend::Mlx) return open_mlx(options);
    // Any backend other than Null and Mlx goes through ONNX Runtime, where resolve_backend decides
    // the provider.
    return open_ort(options, std::move(device));
  }();
  if (!opened) return fail(std::move(opened.error()));
  Engine engine;
  engine.impl_ = std::move(opened->impl);
  engine.reason_ = std::move(opened->reason);
  engine.backend_ = opened->backend;
  engine.options_ = std::move(options);
  engine.model_files_ = std::move(opened->model_files);
  engine.features_from_storage_ = opened->features_from_storage;
  engine.new_features_stored_ = opened->new_features_stored;
  return engine;
}

// ---- frames ----------------------------------------------------------------

bool Engine::resizes_on_device() const { return impl_->resizes_on_device(); }
const MlxSidecar* Engine::mlx() const { return impl_->mlx(); }
const OrtState* Engine::ort() const { return impl_->ort(); }

EngineResult<std::optional<FrameOutput>> Engine::run_frame(const FrameInput& input) {
  auto output = impl_->run_frame(input);
  // Stats are added only when the call succeeded and produced a frame, so errors and empty outputs
  // leave totals_ unchanged.
  if (output && *output) totals_.add((*output)->stats());
  return output;
}

void Engine::reuse_masks(std::vector<float>&& masks) { impl_->reuse_masks(std::move(masks)); }

EngineResult<Matte> Engine::run_benchmark_frame(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgb) {
  // The size is computed in 64 bits so a large frame cannot overflow: 1920 × 1080 × 3 is 6220800
  // bytes.
  const std::uint64_t want = std::uint64_t{width} * height * 3;
  if (rgb.size() != want) return fail(EngineError(EngineError::FrameSize{width, height, rgb.size(), want}));
  auto output = impl_->run_rgb_frame(width, height, rgb);
  if (!output) return fail(output.error());
  // With no candidates, the result is a single-channel matte of width × height bytes, all set to
  // 128, and no stats are added.
  if (!*output) return Matte{std::vector<std::uint8_t>(std::size_t{width} * height, 128), width, height};

  // Only the post-processing is timed here. Its time joins the frame's stats, which are added only
  // when the matte succeeds.
  const auto t = Clock::now();
  auto matte = postprocess_to_matte(**output, options_.post_process, width, height);
  const double q = seconds_since(t);
  if (!matte) return fail(matte.error());
  FrameStats stats = (*output)->stats();
  stats.stages.postprocess_s = q;
  totals_.add(stats);
  return std::move(*matte);
}

EngineResult<FrameOutput> run_frame_ort(OrtState& state, const FrameInput& input) {
  // Any frame_path other than Bound takes the host path.
  if (state.frame_path == FramePath::Bound) return run_bound_frame(state, input);
  return run_host_frame(state, input);
}

}  // namespace tvx
