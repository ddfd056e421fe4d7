// The --check-graph tool mode, which the model fetcher runs on every graph before
// it moves the file into place: the file is opened on the CPU provider, as the
// engine opens its sessions, and its inputs and outputs are held to the interface
// the engine expects of that graph. Exit 0 when they match, 1 when they do not (or
// the file is no model), 2 for a usage error. No help text of the tool lists it.
#pragma once

#include <filesystem>

#include "cli/args.h"
#include "platform/result.h"
#include "runtime/sam3_graphs.h"

namespace tvx {

struct CheckGraphCli {
  std::filesystem::path model;
  GraphKind graph = GraphKind::Vision;

  static args::Command command();
  static Result<CheckGraphCli, args::Error> from_matches(args::Matches& matches);
  static args::Error format_error(args::Error error);
};

// "vision", "text" or "decoder", as the option takes it.
std::string_view graph_kind_name(GraphKind kind);

}  // namespace tvx
