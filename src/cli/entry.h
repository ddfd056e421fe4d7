// The program entry: the mode choice by a plain scan of the raw arguments, the run
// mode (Cli -> RunConfig -> run, exit 0 or 1) and the tool modes (--selfcheck,
// --encode-prompt, and --check-graph, which no help text lists). Usage errors end with 2 before anything of the mode
// has run; help and version with 0. Everything the modes call from outside comes in through EntryDeps, so tests can
// drive them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/console_progress.h"
#include "cli/streams.h"
#include "core/options.h"
#include "pipeline/error_chain.h"
#include "pipeline/report.h"
#include "pipeline/run_config.h"
#include "platform/result.h"
#include "runtime/sam3_graphs.h"

namespace tvx {

enum class Mode { Run, SelfCheck, EncodePrompt, CheckGraph };

// "--selfcheck" as a whole argument wins; else "--encode-prompt"; else
// "--check-graph"; else a run.
// Only exact, whole arguments count (not "--selfcheck=x", not another letter case).
Mode choose_mode(std::span<const std::string> argv);

// 0 with --quiet, whatever --verbose says; else 1, 2, or 3 for two or more --verbose.
std::uint8_t verbosity_level(std::uint8_t verbose, bool quiet);

struct DirDefaults {
  std::function<std::filesystem::path()> models_dir;        // default_models_dir
  std::function<std::filesystem::path()> engine_cache_dir;  // default_engine_cache_dir
};

// The parsed settings with the folders resolved; a folder's default is computed only
// when its option was absent.
RunConfig run_config_from(const Cli& cli, const DirDefaults& dirs);
// The engine options of the two tool modes, resolved alike; neither checks the prompt
// against the vocabulary.
EngineOptions selfcheck_options(const SelfCheckCli& cli, const DirDefaults& dirs);
EngineOptions encode_prompt_options(const EncodePromptCli& cli, const DirDefaults& dirs);

struct EntryDeps {
  std::function<Result<RunSummary, ErrorChain>(const RunConfig&, Progress&)> run;
  std::function<Result<std::vector<std::filesystem::path>, ErrorChain>(const EngineOptions&,
                                                                       const std::vector<std::string>&)>
      encode_prompts;
  // The self-check report builder (options, version) -> whole report text.
  std::function<std::string(const EngineOptions&, std::string_view)> selfcheck_report;
  // Whether a model file is the graph the engine expects; the error says why not.
  std::function<Result<void, ErrorChain>(const std::filesystem::path&, GraphKind)> check_graph;
  // Whether a tokenizer.json loads as a run loads it; the error says why not.
  std::function<Result<void, ErrorChain>(const std::filesystem::path&)> check_tokenizer;
  DirDefaults dirs;
  OutStream* out = nullptr;  // standard output
  OutStream* err = nullptr;  // standard error
  std::function<bool()> stderr_is_tty;
  ConsoleProgress::Clock clock;
};

// The real services and the process's streams.
EntryDeps default_entry_deps();

// The whole program after process set-up: returns the exit code (0, 1 or 2).
int run_main(std::span<const std::string> argv, const EntryDeps& deps);

int run_mode(std::span<const std::string> argv, const EntryDeps& deps);
int selfcheck_mode(std::span<const std::string> argv, const EntryDeps& deps);
int encode_prompt_mode(std::span<const std::string> argv, const EntryDeps& deps);
int check_graph_mode(std::span<const std::string> argv, const EntryDeps& deps);

// "tovarenix: " and the error chain on one line.
std::string error_line(const ErrorChain& error);

}  // namespace tvx
