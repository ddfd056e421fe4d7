// EngineOptions: what Engine::open takes. A plain value, copied and moved freely.
// Its initialisers, with those of the PostProcessSettings it holds, are the one place
// the engine settings' defaults are written: a run's settings hold it, and the command
// line's help shows these values as its defaults.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/post_process_settings.h"
#include "platform/values.h"

namespace tvx {

struct EngineOptions {
  std::filesystem::path models_dir;
  std::filesystem::path engine_cache_dir;  // also the parent of the second prompts folder
  std::string text_prompt = "person";
  PostProcessSettings post_process;
  std::size_t threads = 0;  // intra-op threads; 0 lets the runtime choose
  bool allow_unknown_words = false;
  Precision precision = Precision::Auto;
  Backend backend = Backend::Auto;  // requested, not yet resolved

  bool operator==(const EngineOptions&) const = default;
};

}  // namespace tvx
