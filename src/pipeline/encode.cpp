#include "pipeline/encode.h"

namespace tvx {

Result<std::vector<std::filesystem::path>, ErrorChain> run_encode_prompts(const EngineOptions& options,
                                                                          const std::vector<std::string>& texts,
                                                                          const EncodeDeps& deps) {
  const EncodeDeps defaults = default_encode_deps();
  const auto& find_runtime = deps.find_runtime ? deps.find_runtime : defaults.find_runtime;
  const auto& resolve = deps.resolve_backend ? deps.resolve_backend : defaults.resolve_backend;
  const auto& encode = deps.encode_prompts ? deps.encode_prompts : defaults.encode_prompts;

  // Looked for first, so that the provider is chosen with the runtime a run would
  // load. A runtime that is nowhere is said where the encoder makes its session, after
  // the backend and the model files have had their say.
  (void)find_runtime(options.models_dir);
  auto provider = resolve(options.backend);
  if (!provider) return fail(ErrorChain(std::move(provider.error())));
  auto written = encode(options, *provider, texts, options.models_dir / "prompts");
  if (!written) return fail(ErrorChain(std::move(written.error())));
  return std::move(*written);
}

}  // namespace tvx
