// The three command lines under the name "tovarenix": the run parser Cli (the host's
// contract: five required arguments, version 0.1.5) and the two tool-mode parsers,
// SelfCheckCli (--selfcheck) and EncodePromptCli (--encode-prompt). Each tool mode has
// a parser of its own so that the contract arguments stay required for a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "core/options.h"
#include "pipeline/run_config.h"
#include "platform/result.h"
#include "platform/values.h"

namespace tvx {

inline constexpr std::string_view kVersion = "0.1.5";

// The largest --threads any parser accepts: four per processor the process may run on
// (platform/processors.h), and never fewer than 64. More only costs start-up time and memory inside session creation.
std::size_t max_intra_op_threads();
// The largest --read-lanes: two per processor the process may run on, and never fewer
// than 16. Each
// lane holds frames in flight (tens of megabytes at 4K), and decoding is bound by the
// processors, so more lanes only cost memory.
std::size_t max_read_lanes();

struct Cli {
  std::optional<std::string> network;  // accepted and ignored
  std::optional<std::string> quality;  // accepted and ignored
  std::optional<std::string> gpu;      // accepted and ignored
  // The run's settings as given, the defaults filled in; the engine's two folders stay
  // empty: run_config_from fills them from `models` and `enginecache` or the defaults.
  RunConfig config;
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> enginecache;
  std::uint8_t verbose = 0;
  bool quiet = false;
  bool selfcheck = false;
  std::vector<std::string> encode_prompt;

  // Adds the options in order, then version, about and long about.
  static args::Command define_options(args::Command cmd);
  // The run command: "tovarenix" through define_options.
  static args::Command command();
  // Moves every field out by id; an absent field is the missing-argument error.
  static Result<Cli, args::Error> from_matches(args::Matches& matches);
  // An error raised while reading the record, rendered against the run command.
  static args::Error format_error(args::Error error);
};

struct SelfCheckCli {
  bool selfcheck = false;
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> enginecache;
  // The prompt, backend, precision, threads and the matte's settings; the folders as in Cli.
  EngineOptions engine;

  static args::Command define_options(args::Command cmd);
  static args::Command command();
  static Result<SelfCheckCli, args::Error> from_matches(args::Matches& matches);
  static args::Error format_error(args::Error error);
};

struct EncodePromptCli {
  std::vector<std::string> encode_prompt;  // never empty after a successful parse
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> enginecache;
  // The backend, precision and threads; the rest are engine_defaults(); the folders as in Cli.
  EngineOptions engine = engine_defaults();

  // The engine's defaults but the CPU provider: the features are the same on any, and
  // a machine that packages a ship set need have no GPU.
  static EngineOptions engine_defaults();
  static args::Command define_options();
  static args::Command command() { return define_options(); }
  static Result<EncodePromptCli, args::Error> from_matches(args::Matches& matches);
  static args::Error format_error(args::Error error);
};

// "the following required argument was not provided: {id}", still to be rendered.
args::Error missing_field(std::string_view id);

}  // namespace tvx
