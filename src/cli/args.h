// A small declarative command-line parser: options with ids, long and short names,
// value names, typed value parsers, default texts, required flags, short and long
// help, possible-value lists with per-value help and hidden values, repeatable and
// counting flags. Usage errors render with exit status 2; help and version with 0.
//
// Rules that matter to the host contract:
// - long names match exactly (case included); a value joins a long name with '=' or
//   is the next argument; a short name takes the rest of its argument or the next;
// - an argument starting with "--" is never taken as a value; one starting with a
//   single '-' only when it looks like a (negative) number, so that the value parser
//   can refuse it with its own message;
// - a value option given twice keeps the last value; a flag given twice stays set;
// - an option marked `help_in_value_slot` followed by "--help" or "-h" where its value
//   would be shows the help, as the same word after a value does (never the joined
//   "--name=--help", whose value is given);
// - defaults are texts, parsed by the option's own value parser when it is absent;
// - an argument quoted back in a usage error has its control characters escaped
//   (`one_line_text`), so a stray escape sequence is shown, not obeyed.
//
// The value parsers are in cli/args_values.h; the "similar" tips come from
// cli/args_similar.h.
#pragma once

#include <any>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "cli/streams.h"
#include "platform/result.h"
#include "platform/values.h"

namespace tvx::args {

// The name the tool's help texts give this parser.
inline constexpr std::string_view kParserName = "tvx::args";

class Command;
struct Arg;

enum class ErrorKind {
  DisplayHelp,      // -h or --help: the help text, exit 0 on standard output
  DisplayVersion,   // -V or --version, exit 0 on standard output
  InvalidValue,     // a value that its parser refused (an empty enum value included)
  MissingValue,     // a value option without a value
  UnknownArgument,  // an undeclared option, or any word that is not an option
  UnexpectedValue,  // a value given to a flag or a count
  MissingRequired,  // required options absent, or a field absent from the result
};

// A usage error or a help/version display. Either already rendered (the parser made
// it against its command) or a plain message still to be rendered with `formatted`.
class Error {
 public:
  static Error rendered(ErrorKind kind, std::string text);
  static Error plain(ErrorKind kind, std::string message);

  ErrorKind kind() const { return kind_; }
  // The whole output, ending with a line feed once rendered; the bare message while plain.
  const std::string& text() const { return text_; }
  bool is_rendered() const { return rendered_; }
  int exit_code() const;
  bool to_stdout() const;
  // A plain message in the error layout of `command` (label, message, usage, hint);
  // an already rendered error keeps its text.
  Error formatted(const Command& command) &&;

 private:
  Error(ErrorKind kind, std::string text, bool rendered) : kind_(kind), text_(std::move(text)), rendered_(rendered) {}
  ErrorKind kind_;
  std::string text_;
  bool rendered_;
};

struct PossibleValue {
  std::string_view name;
  std::string_view help;  // empty: no help line
  bool hidden = false;
};

// Turns one argument (raw bytes as the platform gave them) into a typed value.
struct ValueParser {
  using Fn = std::function<Result<std::any, Error>(const Command&, const Arg*, std::string_view)>;
  std::type_index type = typeid(void);
  std::string type_name;
  Fn parse;
  std::vector<PossibleValue> possible_values;  // for help; empty unless a closed set
  bool numeric = false;                        // may take "-inf"/"-nan" as a value besides negative numbers
};

enum class Action { Set, SetTrue, Count, Append };

struct Arg {
  std::string id;
  std::string long_name;  // without the dashes
  char short_name = 0;    // 0: none
  std::string value_name;
  Action action = Action::Set;
  ValueParser parser;
  std::optional<std::string> default_text;
  bool required = false;
  bool help_in_value_slot = false;
  std::string help;
  std::string long_help;

  // clang-format off
  Arg& with_short(char c) { short_name = c; return *this; }
  Arg& with_default(std::string text) { default_text = std::move(text); return *this; }
  Arg& as_required() { required = true; return *this; }
  Arg& with_help_in_value_slot() { help_in_value_slot = true; return *this; }
  Arg& with_help(std::string text) { help = std::move(text); return *this; }
  Arg& with_long_help(std::string text) { long_help = std::move(text); return *this; }
  // clang-format on

  bool takes_value() const { return action == Action::Set || action == Action::Append; }
  // How errors name the option: "--backend <BACKEND>", or "--quiet" for a flag.
  std::string display() const;
};

Arg value_arg(std::string id, std::string long_name, std::string value_name, ValueParser parser);
Arg append_arg(std::string id, std::string long_name, std::string value_name, ValueParser parser);
Arg flag_arg(std::string id, std::string long_name);
Arg count_arg(std::string id, std::string long_name);

// The parse result: per declared id, the typed values in command-line order (or the
// parsed default). Reading with another type than the declared one, or an id that
// the command does not define, is a programming error and stops the process.
class Matches {
 public:
  template <class T>
  std::optional<T> remove_one(std::string_view id) {
    Entry& e = checked(id, typeid(T), type_label<T>());
    if (e.values.empty()) return std::nullopt;
    T value = std::any_cast<T>(std::move(e.values.back()));
    e.values.clear();
    return value;
  }

  template <class T>
  std::vector<T> remove_many(std::string_view id) {
    Entry& e = checked(id, typeid(T), type_label<T>());
    std::vector<T> out;
    out.reserve(e.values.size());
    for (auto& v : e.values) out.push_back(std::any_cast<T>(std::move(v)));
    e.values.clear();
    return out;
  }

  bool contains(std::string_view id) const;

  // Used by the parser while it fills the result.
  struct Entry {
    std::string id;
    std::type_index type = typeid(void);
    std::string type_name;
    std::vector<std::any> values;
  };
  std::vector<Entry>& entries() { return entries_; }

 private:
  template <class T>
  static std::string type_label() {
    if constexpr (std::is_same_v<T, std::string>) return "String";
    else if constexpr (std::is_same_v<T, std::filesystem::path>) return "PathBuf";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::size_t>) return "usize";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, Backend>) return "Backend";
    else if constexpr (std::is_same_v<T, Precision>) return "Precision";
    else if constexpr (std::is_same_v<T, InputColorSpace>) return "InputColorSpace";
    else if constexpr (std::is_same_v<T, EdgeFilter>) return "EdgeFilter";
    else return typeid(T).name();
  }
  Entry& checked(std::string_view id, std::type_index type, const std::string& type_name);
  std::vector<Entry> entries_;
};

// "Mismatch between definition and access of `{id}`. {description}", then abort.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view description);

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  Command& arg(Arg a);
  // clang-format off
  Command& version(std::string v) { version_ = std::move(v); return *this; }
  Command& about(std::string text) { about_ = std::move(text); return *this; }
  Command& long_about(std::string text) { long_about_ = std::move(text); return *this; }
  // clang-format on

  const std::string& name() const { return name_; }
  const std::vector<Arg>& args() const { return args_; }
  bool has_version() const { return !version_.empty(); }
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;

  // `argv` starts with the program's own path, which is skipped.
  Result<Matches, Error> try_parse(std::span<const std::string> argv) const;

  // "Usage: tovarenix [OPTIONS] --video <DIR> ..." (no line feed).
  std::string usage() const;
  // -h (short) or --help (long) output, ending with a line feed.
  std::string help(bool long_form) const;
  // "tovarenix 0.1.5\n".
  std::string version_text() const;

  // The error layout for a message: label, message, usage line and help hint.
  std::string render_error(std::string_view message, bool with_usage) const;

 private:
  bool has_long_help() const;

  std::string name_;
  std::string version_;
  std::string about_;
  std::string long_about_;
  std::vector<Arg> args_;
};

// Writes an error or display to its stream (standard output for help and version,
// standard error otherwise), flushes it, and gives the exit status.
int print_error(const Error& error, OutStream& out, OutStream& err);

}  // namespace tvx::args
