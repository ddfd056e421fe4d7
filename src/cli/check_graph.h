// The --check-graph tool mode, which the model fetcher runs on every file before it
// moves the file into place: a graph is opened on the CPU provider, as the engine
// opens its sessions, and its inputs and outputs are held to the interface the
// engine expects of that graph; a tokenizer.json (--graph tokenizer) is loaded as a
// run loads it. Exit 0 when the file passes, 1 when it does not (or is no model),
// 2 for a usage error. No help text of the tool lists it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "cli/args.h"
#include "platform/result.h"
#include "runtime/sam3_graphs.h"

namespace tvx {

// What --graph names: one of the three graphs, or the tokenizer file.
enum class CheckedFile : std::uint8_t { Vision, Text, Decoder, Tokenizer };

// The graph the file must be; none for the tokenizer.
std::optional<GraphKind> checked_graph(CheckedFile file);

struct CheckGraphCli {
  std::filesystem::path model;
  CheckedFile file = CheckedFile::Vision;

  static args::Command command();
  static Result<CheckGraphCli, args::Error> from_matches(args::Matches& matches);
  static args::Error format_error(args::Error error);
};

}  // namespace tvx
