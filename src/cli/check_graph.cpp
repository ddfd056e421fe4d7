/*
 * Declares the arguments of the graph-checking tool mode and reads them into a CheckGraphCli: a
 * model path, and which kind of file it must be. The --graph values come from a fixed table whose
 * positions line up with kCheckedFiles. checked_graph then maps the chosen kind to the graph the
 * file must be, with none for the tokenizer.
 */
#include "cli/check_graph.h"

#include <array>
#include <utility>

#include "cli/args_values.h"
#include "cli/cli.h"

namespace tvx {

namespace {

// In GraphKind's order, the tokenizer last.
constexpr std::array<CheckedFile, 4> kCheckedFiles = {CheckedFile::Vision, CheckedFile::Text, CheckedFile::Decoder,
                                                      CheckedFile::Tokenizer};
// Position i here names kCheckedFiles[i]. Reordering one table without the other would make a name
// parse as the wrong file.
constexpr std::array<args::PossibleValue, 4> kGraphKindValues = {{
    {"vision", "The vision encoder (vision-encoder*.onnx)"},
    {"text", "The text encoder (text-encoder*.onnx)"},
    {"decoder", "The geometry encoder and mask decoder (geo-encoder-mask-decoder*.onnx)"},
    {"tokenizer", "The tokenizer (tokenizer.json)"},
}};

args::ValueParser graph_kind_parser() {
  args::ValueParser p;
  p.type = typeid(CheckedFile);
  p.type_name = "CheckedFile";
  p.parse = [](const args::Command& cmd, const args::Arg* arg,
               std::string_view given) -> Result<std::any, args::Error> {
    for (std::size_t i = 0; i < kGraphKindValues.size(); ++i) {
      // Matching is exact and case-sensitive; any other text becomes the possible-values error
      // with a similarity tip.
      if (kGraphKindValues[i].name == given) return std::any(kCheckedFiles[i]);
    }
    return fail(args::invalid_choice(cmd, arg, given, kGraphKindValues));
  };
  // Copying the table into possible_values lets help and errors list the same names the parse
  // accepts.
  p.possible_values.assign(kGraphKindValues.begin(), kGraphKindValues.end());
  return p;
}

}  // namespace

std::optional<GraphKind> checked_graph(CheckedFile file) {
  switch (file) {
    case CheckedFile::Vision: return GraphKind::Vision;
    case CheckedFile::Text: return GraphKind::Text;
    case CheckedFile::Decoder: return GraphKind::Decoder;
    // The tokenizer has no graph, so it falls out of the switch to none.
    case CheckedFile::Tokenizer: break;
  }
  return std::nullopt;
}

args::Command CheckGraphCli::command() {
  using namespace args;
  Command cmd("tovarenix");
  cmd.arg(value_arg("check_graph", "check-graph", "FILE", path_parser())
              .as_required()
              .with_help_in_value_slot()
              .with_help("The model file to check"));
  cmd.arg(value_arg("graph", "graph", "GRAPH", graph_kind_parser())
              .as_required()
              .with_help("Which of the three SAM 3 graphs the file must be, or the tokenizer"));
  cmd.about("Check that a model file is the SAM 3 graph this tool expects, or a tokenizer it loads");
  return cmd;
}

Result<CheckGraphCli, args::Error> CheckGraphCli::from_matches(args::Matches& m) {
  CheckGraphCli c;
  auto model = m.remove_one<std::filesystem::path>("check_graph");
  // An absent value becomes the missing-argument error naming the id.
  if (!model) return fail(missing_field("check_graph"));
  auto file = m.remove_one<CheckedFile>("graph");
  if (!file) return fail(missing_field("graph"));
  c.model = std::move(*model);
  c.file = *file;
  return c;
}

// The command is built anew on each call to format the error against it.
args::Error CheckGraphCli::format_error(args::Error error) { return std::move(error).formatted(command()); }

}  // namespace tvx
