// The prompt-encoding driver: looks for the runtime library as a run does (so an
// install that can run can also encode), picks the execution provider, names the
// models folder's "prompts" as the target and hands the texts, each whole, to the
// engine's prompt encoder. Engine errors pass through unchanged; a runtime that is not
// found is the encoder's error, once the model files are found.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/options.h"
#include "pipeline/error_chain.h"
#include "platform/result.h"
#include "platform/values.h"

namespace tvx {

struct EncodeDeps {
  // Looks for the runtime library (ORT_DYLIB_PATH, beside the executable, in the
  // models folder) before anything loads it. Its error is not the driver's to report.
  std::function<EngineResult<void>(const std::filesystem::path& models_dir)> find_runtime;
  // The provider a requested backend resolves to.
  std::function<EngineResult<Backend>(Backend requested)> resolve_backend;
  // Writes one prompt-feature file per text into `target`; the written paths in order.
  std::function<EngineResult<std::vector<std::filesystem::path>>(const EngineOptions& options, Backend provider,
                                                                 const std::vector<std::string>& texts,
                                                                 const std::filesystem::path& target)>
      encode_prompts;
};

// Every empty member of `deps` is replaced by the engine's own.
Result<std::vector<std::filesystem::path>, ErrorChain> run_encode_prompts(const EngineOptions& options,
                                                                          const std::vector<std::string>& texts,
                                                                          const EncodeDeps& deps = {});

// The engine's own services (see engine_port.h for the run's).
EncodeDeps default_encode_deps();

}  // namespace tvx
