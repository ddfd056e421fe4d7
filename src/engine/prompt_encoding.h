// The packaging step: run the text encoder over each value, whole and as given, and
// store one prompt-feature file per value, so a model set can ship without its text
// encoder. Encoding is all-or-nothing; files are written afterwards, one by one.
// The runtime library is looked for (as a run does) once the model files are found,
// just before the text encoder's session is made.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/options.h"
#include "engine/prompt_features.h"
#include "platform/values.h"
#include "runtime/model_files.h"

namespace tvx {

// The paths written, in the order of the values. A file that cannot be written is
// PromptFileWrite naming it; the files before it stay.
EngineResult<std::vector<std::filesystem::path>> encode_prompts(const EngineOptions& options, Backend provider,
                                                                const std::vector<std::string>& values,
                                                                const std::filesystem::path& target_dir);

// The worker's body, run on the thread "sam3-encode-prompts".
EngineResult<std::vector<PromptFeatures>> encode_prompts_worker(const std::filesystem::path& text_encoder,
                                                                const std::filesystem::path& tokenizer,
                                                                Backend provider, const EngineOptions& options,
                                                                const ModelSet& set,
                                                                const std::vector<std::string>& values);

}  // namespace tvx
