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
#include "platform/result.h"
#include "platform/values.h"

namespace tvx {

inline constexpr std::string_view kVersion = "0.1.5";

// The largest --threads any parser accepts: four per logical processor, and never
// fewer than 64. More only costs start-up time and memory inside session creation.
std::size_t max_intra_op_threads();
// The largest --read-lanes: two per logical processor, and never fewer than 16. Each
// lane holds frames in flight (tens of megabytes at 4K), and decoding is bound by the
// processors, so more lanes only cost memory.
std::size_t max_read_lanes();

struct Cli {
  std::optional<std::string> network;  // accepted and ignored
  std::optional<std::string> quality;  // accepted and ignored
  std::optional<std::string> gpu;      // accepted and ignored
  std::filesystem::path video;
  std::string prefix;
  std::filesystem::path outputdir;
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;
  std::string wprefix;
  std::string text_prompt;
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> enginecache;
  Backend backend = Backend::Auto;
  float threshold = 0;
  EdgeFilter edge = EdgeFilter::Bicubic;
  float alpha_gain = 0;
  std::size_t threads = 0;
  std::size_t read_lanes = 0;
  Precision precision = Precision::Auto;
  bool allow_unknown_words = false;
  InputColorSpace inputcolorspace = InputColorSpace::Auto;
  bool legacy_exr_normalize = false;
  std::uint8_t verbose = 0;
  bool quiet = false;
  bool selfcheck = false;
  std::vector<std::string> encode_prompt;

  // Adds the 26 options in order, then version, about and long about.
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
  Backend backend = Backend::Auto;
  Precision precision = Precision::Auto;
  float threshold = 0;
  EdgeFilter edge = EdgeFilter::Bicubic;
  float alpha_gain = 0;
  std::size_t threads = 0;
  std::string text_prompt;

  static args::Command define_options(args::Command cmd);
  static args::Command command();
  static Result<SelfCheckCli, args::Error> from_matches(args::Matches& matches);
  static args::Error format_error(args::Error error);
};

struct EncodePromptCli {
  std::vector<std::string> encode_prompt;  // never empty after a successful parse
  std::optional<std::filesystem::path> models;
  std::optional<std::filesystem::path> enginecache;
  Backend backend = Backend::Cpu;
  Precision precision = Precision::Auto;
  std::size_t threads = 0;

  static args::Command define_options();
  static args::Command command() { return define_options(); }
  static Result<EncodePromptCli, args::Error> from_matches(args::Matches& matches);
  static args::Error format_error(args::Error error);
};

// "the following required argument was not provided: {id}", still to be rendered.
args::Error missing_field(std::string_view id);

}  // namespace tvx
