#include "cli/check_graph.h"

#include <array>
#include <utility>

#include "cli/cli.h"

namespace tvx {

namespace {

constexpr std::array<GraphKind, 3> kGraphKinds = {GraphKind::Vision, GraphKind::Text, GraphKind::Decoder};
constexpr std::array<args::PossibleValue, 3> kGraphKindValues = {{
    {"vision", "The vision encoder (vision-encoder*.onnx)"},
    {"text", "The text encoder (text-encoder*.onnx)"},
    {"decoder", "The geometry encoder and mask decoder (geo-encoder-mask-decoder*.onnx)"},
}};

args::ValueParser graph_kind_parser() {
  args::ValueParser p;
  p.type = typeid(GraphKind);
  p.type_name = "GraphKind";
  p.parse = [](const args::Command& cmd, const args::Arg* arg,
               std::string_view given) -> Result<std::any, args::Error> {
    for (std::size_t i = 0; i < kGraphKindValues.size(); ++i) {
      if (kGraphKindValues[i].name == given) return std::any(kGraphKinds[i]);
    }
    return fail(args::invalid_choice(cmd, arg, given, kGraphKindValues));
  };
  p.possible_values.assign(kGraphKindValues.begin(), kGraphKindValues.end());
  return p;
}

}  // namespace

std::string_view graph_kind_name(GraphKind kind) { return kGraphKindValues[static_cast<std::size_t>(kind)].name; }

args::Command CheckGraphCli::command() {
  using namespace args;
  Command cmd("tovarenix");
  cmd.arg(value_arg("check_graph", "check-graph", "FILE", path_parser())
              .as_required()
              .with_help("The model file to check"));
  cmd.arg(value_arg("graph", "graph", "GRAPH", graph_kind_parser())
              .as_required()
              .with_help("Which of the three SAM 3 graphs the file must be"));
  cmd.about("Check that a model file is the SAM 3 graph this tool expects");
  return cmd;
}

Result<CheckGraphCli, args::Error> CheckGraphCli::from_matches(args::Matches& m) {
  CheckGraphCli c;
  auto model = m.remove_one<std::filesystem::path>("check_graph");
  if (!model) return fail(missing_field("check_graph"));
  auto graph = m.remove_one<GraphKind>("graph");
  if (!graph) return fail(missing_field("graph"));
  c.model = std::move(*model);
  c.graph = *graph;
  return c;
}

args::Error CheckGraphCli::format_error(args::Error error) { return std::move(error).formatted(command()); }

}  // namespace tvx
