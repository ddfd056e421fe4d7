// Where the run meets the real segmentation engine: an adapter from Engine to the
// run's EnginePort, the engine's vocabulary check, and the prompt encoder.
#include <memory>

#include "engine/dirs.h"
#include "engine/mlx_sidecar.h"
#include "engine/prompt_encoding.h"
#include "engine/sam3.h"
#include "engine/vocab.h"
#include "pipeline/encode.h"
#include "pipeline/engine_port.h"
#include "pipeline/run.h"
#include "runtime/gpu_host.h"
#include "runtime/model_files.h"
#include "runtime/providers.h"

namespace tvx {

namespace {

// Forwards each EnginePort call to the owned Engine, renaming where the names differ
// (features_from_store reads features_from_storage), and adds nothing of its own but the writer's
// postprocess seconds, kept in a separate counter.
class EngineAdapter final : public EnginePort {
 public:
  explicit EngineAdapter(Engine engine) : engine_(std::move(engine)) {}

  EngineResult<std::optional<FrameOutput>> run_frame(const FrameInput& input) override {
    return engine_.run_frame(input);
  }
  bool resizes_on_device() const override { return engine_.resizes_on_device(); }
  Backend backend() const override { return engine_.backend(); }
  std::string reason() const override { return engine_.reason(); }
  bool features_from_store() const override { return engine_.features_from_storage(); }
  bool new_features_stored() const override { return engine_.new_features_stored(); }
  std::optional<LoadedModelSet> model_set() const override {
    const auto& files = engine_.model_files();
    // No resolved model files means no set to show; otherwise the label, the vision encoder path
    // and the summed size from model_files_size.
    if (!files) return std::nullopt;
    return LoadedModelSet{std::string(files->set.label), files->vision, model_files_size(*files)};
  }
  std::optional<std::string> sidecar_description() const override {
    // Only an engine whose mlx() returns non-null gets a description, built from that sidecar's
    // handshake.
    if (const MlxSidecar* mlx = engine_.mlx()) return describe_mlx_sidecar(mlx->handshake());
    return std::nullopt;
  }
  const EngineOptions& options() const override { return engine_.options(); }
  FrameStats totals() const override {
    // A copy of the engine's totals, so each call returns the engine's postprocess time plus all
    // the writer's seconds so far, and repeated calls add nothing twice.
    FrameStats t = engine_.totals();
    t.stages.postprocess_s += writer_postprocess_s_;
    return t;
  }
  // The engine keeps its own totals read-only; the writer's share is added on top.
  void add_postprocess_seconds(double seconds) override { writer_postprocess_s_ += seconds; }
  void reuse_masks(std::vector<float>&& masks) override { engine_.reuse_masks(std::move(masks)); }

 private:
  Engine engine_;
  double writer_postprocess_s_ = 0;
};

}  // namespace

EngineOpener default_engine_opener() {
  // An open error passes through unchanged; on success the Engine is moved into the adapter and
  // boxed as an EnginePort.
  return [](EngineOptions options) -> EngineResult<std::unique_ptr<EnginePort>> {
    auto engine = Engine::open(std::move(options));
    if (!engine) return fail(std::move(engine.error()));
    return std::make_unique<EngineAdapter>(std::move(*engine));
  };
}

std::function<EngineResult<void>(const EngineOptions&)> default_vocabulary_check() {
  return [](const EngineOptions& options) { return check_prompt_vocabulary(options); };
}

std::function<bool(const RunConfig&)> default_tensorrt_check() {
  return [](const RunConfig& config) {
    // False when no runtime is located (looked for with the models folder, the process environment
    // and the executable's folder); otherwise tensorrt_usable decides for that runtime path and
    // the process's GPU host.
    auto runtime = locate_onnx_runtime(config.engine.models_dir, process_env(), executable_dir());
    return runtime && tensorrt_usable(runtime->path, process_gpu_host());
  };
}

EncodeDeps default_encode_deps() {
  // Every member is filled, so run_encode_prompts can fall back member by member for any that a
  // caller leaves empty.
  EncodeDeps deps;
  deps.find_runtime = [](const std::filesystem::path& models_dir) { return find_onnx_runtime(models_dir); };
  deps.resolve_backend = [](Backend requested) -> EngineResult<Backend> {
    // Of the resolved choice only its provider is kept; a resolve error passes through.
    auto choice = resolve_backend(requested);
    if (!choice) return fail(std::move(choice.error()));
    return choice->provider;
  };
  deps.encode_prompts = [](const EngineOptions& options, Backend provider, const std::vector<std::string>& texts,
                           const std::filesystem::path& target) {
    return encode_prompts(options, provider, texts, target);
  };
  return deps;
}

}  // namespace tvx
