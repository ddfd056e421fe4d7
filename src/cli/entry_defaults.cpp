// The real services behind the program entry.
#include "cli/entry.h"

#include "engine/dirs.h"
#include "selfcheck/selfcheck.h"
#include "pipeline/encode.h"
#include "pipeline/run.h"

namespace tvx {

EntryDeps default_entry_deps() {
  EntryDeps d;
  d.run = [](const RunConfig& config, Progress& progress) { return run(config, progress); };
  d.encode_prompts = [](const EngineOptions& options, const std::vector<std::string>& texts) {
    return run_encode_prompts(options, texts);
  };
  d.selfcheck_report = [](const EngineOptions& options, std::string_view version) {
    return selfcheck_report(options, version);
  };
  d.dirs.models_dir = [] { return default_models_dir(); };
  d.dirs.engine_cache_dir = [] { return default_engine_cache_dir(); };
  d.out = &standard_output();
  d.err = &standard_error();
  d.stderr_is_tty = stderr_is_terminal;
  d.clock = [] { return std::chrono::steady_clock::now(); };
  return d;
}

}  // namespace tvx
