// What a command prints of itself (declared in cli/args.h): usage, help, version and
// the layout of its errors.
#include "cli/args.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/args_values.h"
#include "platform/text.h"

namespace tvx::args {
namespace {

// Closes every rendered error, whether or not the usage line is included.
constexpr std::string_view kHint = "For more information, try '--help'.";

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// One block of long help, each line indented; empty lines stay empty.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  // Uses <= so text after the last line feed is kept: "a\nb" gives two indented lines, and "a\n"
  // gives an indented "a" plus an empty line. Empty lines get no indent, so they carry no trailing
  // spaces.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) out += spaces(indent);
    out += line;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace

// The help row's wording depends on this. It is true for a long about, any long_help, or any
// visible possible value with help text.
bool Command::has_long_help() const {
  if (!long_about_.empty()) return true;
  for (const auto& a : args_) {
    if (!a.long_help.empty()) return true;
    for (const auto& v : a.parser.possible_values) {
      if (!v.hidden && !v.help.empty()) return true;
    }
  }
  return false;
}

std::string Command::usage() const {
  std::string out = "Usage: " + name_ + " [OPTIONS]";
  for (const auto& a : args_) {
    // Only required options appear after [OPTIONS], in declaration order.
    if (a.required) out.append(" ").append(a.display());
  }
  return out;
}

std::string Command::version_text() const { return name_ + " " + version_ + "\n"; }

std::string Command::render_error(std::string_view message, bool with_usage) const {
  std::string out = "error: " + std::string(message) + "\n\n";
  // missing_value passes false, so its error has no usage line and goes straight to the hint.
  if (with_usage) out += usage() + "\n\n";
  out += std::string(kHint) + "\n";
  return out;
}

std::string Command::help(bool long_form) const {
  struct Row {
    std::string label;  // "-x, --name <V>"
    std::string short_text;
    std::string long_text;
  };
  std::vector<Row> rows;
  for (const auto& a : args_) {
    Row r;
    // Four spaces match the width of "-x, ", so long names line up whether or not a short name
    // exists.
    r.label = a.short_name != 0 ? std::string("-") + a.short_name + ", " : std::string("    ");
    r.label += a.display();

    const std::vector<std::string> names = visible_names(a.parser.possible_values);
    std::vector<std::string> short_parts;
    if (!a.help.empty()) short_parts.push_back(a.help);
    if (a.default_text) short_parts.push_back("[default: " + *a.default_text + "]");
    if (!names.empty()) short_parts.push_back("[possible values: " + join(names, ", ") + "]");
    r.short_text = join(short_parts, " ");

    std::vector<std::string> blocks;
    // The long text prefers long_help and falls back to the short help.
    if (!a.long_help.empty()) {
      blocks.push_back(a.long_help);
    } else if (!a.help.empty()) {
      blocks.push_back(a.help);
    }
    if (a.default_text) blocks.push_back("[default: " + *a.default_text + "]");
    if (!names.empty()) {
      const bool any_help = std::any_of(a.parser.possible_values.begin(), a.parser.possible_values.end(),
                                        [](const PossibleValue& v) { return !v.hidden && !v.help.empty(); });
      if (any_help) {
        std::size_t longest = 0;
        for (const auto& n : names) longest = std::max(longest, n.size());
        std::string list = "Possible values:";
        for (const auto& v : a.parser.possible_values) {
          if (v.hidden) continue;
          list += "\n- " + std::string(v.name);
          // Names are padded to a common column: with "fast" and "accurate", longest is 8, so
          // "fast:" is followed by 5 spaces.
          if (!v.help.empty()) list.append(":").append(spaces(longest - v.name.size() + 1)).append(v.help);
        }
        blocks.push_back(std::move(list));
      } else {
        blocks.push_back("[possible values: " + join(names, ", ") + "]");
      }
    }
    r.long_text = join(blocks, "\n\n");
    rows.push_back(std::move(r));
  }
  const bool long_available = has_long_help();
  // The -h and --help rows tell the user whether the other form shows anything different.
  rows.push_back({"-h, --help", long_available ? "Print help (see more with '--help')" : "Print help",
                  long_available ? "Print help (see a summary with '-h')" : "Print help"});
  if (has_version()) rows.push_back({"-V, --version", "Print version", "Print version"});

  std::string out;
  const std::string& head = (long_form && !long_about_.empty()) ? long_about_ : about_;
  if (!head.empty()) out += head + "\n\n";
  out += usage() + "\n\nOptions:\n";
  if (long_form) {
    // Long form puts a blank line between rows and indents each block 10 spaces under its label.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out += "\n";
      out += "  " + rows[i].label + "\n";
      if (!rows[i].long_text.empty()) append_indented(out, rows[i].long_text, 10);
    }
  } else {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.label.size());
    for (const auto& r : rows) {
      out += "  " + r.label;
      // Short form aligns the texts two spaces after the longest label. A 12-wide label next to a
      // 20-wide one gets 10 spaces.
      if (!r.short_text.empty()) out += spaces(width - r.label.size() + 2) + r.short_text;
      out += "\n";
    }
  }
  return out;
}

}  // namespace tvx::args
