// Where the run meets the real engine. The null backend lives in the pipeline; the
// other backends and the prompt encoder are reached through the engine library.
#include "engine/providers.h"
#include "pipeline/encode.h"
#include "pipeline/engine_port.h"
#include "pipeline/run.h"
#if __has_include("engine/vocab.h")
#include "engine/vocab.h"
#define TVX_HAS_VOCAB 1
#endif

namespace tvx {

EngineOpener default_engine_opener() {
  return [](EngineOptions options) -> EngineResult<std::unique_ptr<EnginePort>> {
    if (options.backend == Backend::Null) return std::make_unique<NullEngine>(std::move(options));
    return fail(EngineError(EngineError::Inference{
        "this build cannot open the " + std::string(name_of(options.backend)) +
        " backend yet; only --backend null runs"}));
  };
}

std::function<EngineResult<void>(const EngineOptions&)> default_vocabulary_check() {
#ifdef TVX_HAS_VOCAB
  return [](const EngineOptions& options) { return check_prompt_vocabulary(options); };
#else
  return [](const EngineOptions&) -> EngineResult<void> { return {}; };
#endif
}

EncodeDeps default_encode_deps() {
  EncodeDeps deps;
  deps.resolve_backend = [](Backend requested) -> EngineResult<Backend> {
    auto choice = resolve_backend(requested);
    if (!choice) return fail(std::move(choice.error()));
    return choice->provider;
  };
  deps.encode_prompts = [](const EngineOptions&, Backend, const std::vector<std::string>&,
                           const std::filesystem::path&)
      -> EngineResult<std::vector<std::filesystem::path>> {
    return fail(EngineError(EngineError::Inference{"this build cannot encode prompts yet"}));
  };
  return deps;
}

}  // namespace tvx
