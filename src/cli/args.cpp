/*
 * Implements the parser behind Command::try_parse, its Error values and the typed Matches store.
 * Parser creates one Matches entry per declared Arg in declaration order, so an entry's index
 * always equals its Arg's index. run reads each word and sends it to long_option or short_cluster,
 * which both end in occur and then store; finish then checks required options and fills absent
 * values. Help, version and usage errors all come back as the error side of the Result.
 * print_error then sends them to standard output or standard error with exit status 0 or 2.
 */
#include "cli/args.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/args_similar.h"
#include "cli/args_values.h"
#include "platform/text.h"

namespace tvx::args {

// ---- Error -------------------------------------------------------------------------

Error Error::rendered(ErrorKind kind, std::string text) { return Error(kind, std::move(text), true); }
Error Error::plain(ErrorKind kind, std::string message) { return Error(kind, std::move(message), false); }

// Only help and version displays exit with 0; every usage error exits with 2.
int Error::exit_code() const { return to_stdout() ? 0 : 2; }

bool Error::to_stdout() const { return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion; }

// Rvalue-qualified so the text is moved, not copied; a plain message is wrapped by render_error
// with the usage line included.
Error Error::formatted(const Command& command) && {
  if (rendered_) return std::move(*this);
  return Error(kind_, command.render_error(text_, true), true);
}

int print_error(const Error& error, OutStream& out, OutStream& err) {
  OutStream& stream = error.to_stdout() ? out : err;
  stream.write(error.text());
  // Rendered texts from render_error, help and version_text already end in a line feed; only a
  // plain message needs one added.
  if (!error.is_rendered()) stream.write("\n");
  stream.flush();
  return error.exit_code();
}

// ---- Arg -------------------------------------------------------------------------------

std::string Arg::display() const {
  // The long name wins when both exist; a short-only option shows as "-x". A value option with
  // long name "backend" and value name "BACKEND" shows "--backend <BACKEND>".
  std::string out = long_name.empty() ? std::string("-") + short_name : "--" + long_name;
  if (takes_value()) out += " <" + value_name + ">";
  return out;
}

Arg value_arg(std::string id, std::string long_name, std::string value_name, ValueParser parser) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.action = Action::Set;
  a.parser = std::move(parser);
  return a;
}

Arg append_arg(std::string id, std::string long_name, std::string value_name, ValueParser parser) {
  Arg a = value_arg(std::move(id), std::move(long_name), std::move(value_name), std::move(parser));
  // Same as value_arg except the action, so store keeps every occurrence instead of only the last.
  a.action = Action::Append;
  return a;
}

Arg flag_arg(std::string id, std::string long_name) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.action = Action::SetTrue;
  // The bool parser makes the entry's declared type bool, which matches the std::any(true) stored
  // by occur and the false filled in by finish.
  a.parser = bool_parser();
  return a;
}

Arg count_arg(std::string id, std::string long_name) {
  Arg a = flag_arg(std::move(id), std::move(long_name));
  a.action = Action::Count;
  // The u8 parser makes the entry's type std::uint8_t, which the any_cast in occur relies on when
  // it reads the previous count.
  a.parser = u8_parser();
  return a;
}

// ---- Matches ------------------------------------------------------------------------------

bool Matches::contains(std::string_view id) const {
  // True only while the entry holds a value. After parsing, flags and counts always have one
  // because finish fills false or 0, so contains is true for them even when not given. remove_one
  // and remove_many clear the values, after which it is false.
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id && !e.values.empty(); });
}

Matches::Entry& Matches::checked(std::string_view id, std::type_index type, const std::string& type_name) {
  for (auto& e : entries_) {
    if (e.id != id) continue;
    if (e.type != type) {
      // definition_mismatch never returns, so neither this branch nor the one after the loop needs
      // a return value.
      definition_mismatch(id, "Could not read the value as " + type_name + ": it is declared as " + e.type_name + ".");
    }
    return e;
  }
  definition_mismatch(id, "No option has this id; make sure it is the id and not the long or short name.");
}

void definition_mismatch(std::string_view id, std::string_view description) {
  // %.*s is used with an explicit length because a string_view need not be null-terminated.
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %.*s\n", static_cast<int>(id.size()),
               id.data(), static_cast<int>(description.size()), description.data());
  std::fflush(stderr);
  std::abort();
}

// ---- Command ------------------------------------------------------------------------------

Command& Command::arg(Arg a) {
  // Duplicate names are not rejected; find_long and find_short return the first match in
  // declaration order.
  args_.push_back(std::move(a));
  return *this;
}

const Arg* Command::find_long(std::string_view name) const {
  for (const auto& a : args_) {
    // The empty check matters: "--=x" splits into an empty body, which must not match a short-only
    // option whose long name is empty.
    if (!a.long_name.empty() && a.long_name == name) return &a;
  }
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const auto& a : args_) {
    if (a.short_name != 0 && a.short_name == c) return &a;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(const Command& cmd, std::span<const std::string> argv) : cmd_(cmd), argv_(argv) {
    for (const auto& a : cmd_.args()) {
      // One entry per Arg, in args() order; entry() depends on this order to find an Arg's entry
      // by index.
      matches_.entries().push_back({a.id, a.parser.type, a.parser.type_name, {}});
    }
  }

  Result<Matches, Error> run() {
    bool only_words = false;
    // Starts at 1 to skip the program path. next_value may advance pos_ inside an iteration, so a
    // consumed value is skipped here.
    for (pos_ = 1; pos_ < argv_.size(); ++pos_) {
      const std::string& word = argv_[pos_];
      Result<void, Error> r;
      // There are no positional arguments, so after "--" every word is rejected.
      if (only_words) {  // NOLINT(bugprone-branch-clone): after "--" a word is unexpected, like a plain one
        r = fail(unexpected(word, std::nullopt));
      } else if (word == "--") {
        only_words = true;
      } else if (word.size() > 2 && word.starts_with("--")) {
        r = long_option(word);
      } else if (word.size() > 1 && word[0] == '-' && word != "--") {
        r = short_cluster(word);
      } else {
        r = fail(unexpected(word, std::nullopt));
      }
      if (!r) return fail(std::move(r.error()));
    }
    if (auto r = finish(); !r) return fail(std::move(r.error()));
    return std::move(matches_);
  }

 private:
  Matches::Entry& entry(const Arg& a) {
    // Pointer arithmetic is valid only because a always points into cmd_.args(), as find_long,
    // find_short and the loops do.
    const auto index = static_cast<std::size_t>(&a - cmd_.args().data());
    return matches_.entries()[index];
  }

  Error unexpected(std::string_view word, std::optional<std::string> tip) {
    std::string msg = "unexpected argument '" + one_line_text(word) + "' found";
    if (tip) msg += "\n\n  tip: a similar argument exists: '" + *tip + "'";
    return Error::rendered(ErrorKind::UnknownArgument, cmd_.render_error(msg, true));
  }

  Error missing_value(const Arg& a) {
    // A closed-set option with no value goes through invalid_choice with an empty value instead of
    // the generic missing-value message.
    if (!a.parser.possible_values.empty()) {
      return invalid_choice(cmd_, &a, "", a.parser.possible_values);
    }
    return Error::rendered(
        ErrorKind::MissingValue,
        cmd_.render_error("a value is required for '" + a.display() + "' but none was supplied", false));
  }

  // The next argument, when it can be a value.
  std::optional<std::string_view> next_value(const Arg& a) {
    if (pos_ + 1 >= argv_.size()) return std::nullopt;
    const std::string& next = argv_[pos_ + 1];
    // The next word is taken when it is empty, does not start with '-', is exactly "-", or passes
    // looks_negative. So "--help" after a value option is never taken as its value.
    const bool ok = next.empty() || next[0] != '-' || next == "-" || looks_negative(next, a.parser.numeric);
    if (!ok) return std::nullopt;
    ++pos_;
    return std::string_view(next);
  }

  Result<void, Error> store(const Arg& a, std::string_view value) {
    auto parsed = a.parser.parse(cmd_, &a, value);
    if (!parsed) return fail(std::move(parsed.error()));
    auto& values = entry(a).values;
    // Set keeps only the last value; Append accumulates them in command-line order.
    if (a.action == Action::Set) values.clear();
    values.push_back(std::move(*parsed));
    return {};
  }

  Result<void, Error> occur(const Arg& a, std::optional<std::string_view> attached) {
    // Flags and counts refuse an attached value, as in "--quiet=1" or "-q=1".
    if (a.action == Action::SetTrue || a.action == Action::Count) {
      if (attached) {
        return fail(Error::rendered(ErrorKind::UnexpectedValue,
                                    cmd_.render_error("unexpected value '" + one_line_text(*attached) + "' for '" +
                                                          a.display() + "' found; no more were expected",
                                                      true)));
      }
      auto& values = entry(a).values;
      if (a.action == Action::SetTrue) {
        values.assign(1, std::any(true));
      } else {
        // The count saturates at 255 instead of wrapping to 0. "-vvv" gives 3.
        const std::uint8_t count = values.empty() ? 0 : std::any_cast<std::uint8_t>(values.back());
        values.assign(1, std::any(static_cast<std::uint8_t>(count == 255 ? 255 : count + 1)));
      }
      return {};
    }
    std::optional<std::string_view> value = attached;
    // An attached empty value such as "--name=" is present and goes to the parser; only a truly
    // absent value looks at the next word.
    if (!value) value = next_value(a);
    if (!value) {
      // Checked only after next_value refused the next word: "--encode-prompt --help" shows help,
      // while "--encode-prompt=--help" stores "--help" as the value.
      if (auto help = help_in_value_slot(a)) return fail(std::move(*help));
      return fail(missing_value(a));
    }
    return store(a, *value);
  }

  // An option left without its value by a help request: the user asks what the
  // command takes (`tovarenix --encode-prompt --help`), not for a value.
  std::optional<Error> help_in_value_slot(const Arg& a) const {
    if (!a.help_in_value_slot || pos_ + 1 >= argv_.size()) return std::nullopt;
    const std::string& next = argv_[pos_ + 1];
    if (next == "--help") return Error::rendered(ErrorKind::DisplayHelp, cmd_.help(true));
    if (next == "-h") return Error::rendered(ErrorKind::DisplayHelp, cmd_.help(false));
    return std::nullopt;
  }

  Result<void, Error> long_option(std::string_view word) {
    std::string_view body = word.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=', so "--name=a=b" gives the value "a=b".
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (const Arg* a = cmd_.find_long(body)) return occur(*a, attached);
    // Built-in help and version are checked only after declared names, so a declared long name
    // "help" takes precedence. "--version" counts only when a version text is set.
    if (body == "help" || (body == "version" && cmd_.has_version())) {
      if (attached) {
        const std::string shown = body == "help" ? "--help" : "--version";
        return fail(Error::rendered(ErrorKind::UnexpectedValue,
                                    cmd_.render_error("unexpected value '" + one_line_text(*attached) + "' for '" +
                                                          shown + "' found; no more were expected",
                                                      true)));
      }
      return fail(body == "help" ? Error::rendered(ErrorKind::DisplayHelp, cmd_.help(true))
                                 : Error::rendered(ErrorKind::DisplayVersion, cmd_.version_text()));
    }
    // The suggestion candidates are the declared long names plus the built-in names that this
    // command accepts.
    std::vector<std::string> names;
    for (const auto& a : cmd_.args()) {
      if (!a.long_name.empty()) names.push_back(a.long_name);
    }
    names.emplace_back("help");
    if (cmd_.has_version()) names.emplace_back("version");
    auto tip = did_you_mean(lossy_utf8(body), names);
    if (tip) *tip = "--" + *tip;
    // With an attached value, only the option part is quoted: "--colr=red" is reported as
    // "--colr".
    return fail(unexpected(attached ? word.substr(0, body.size() + 2) : word, tip));
  }

  Result<void, Error> short_cluster(std::string_view word) {
    // Flags each use one character; the first value-taking option takes the rest. "-vofile" sets v
    // and gives o "file". "-o" alone leaves the value to next_value. "-o=" attaches an empty
    // value, because i + 1 is not the word's end.
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char c = word[i];
      if (const Arg* a = cmd_.find_short(c)) {
        if (!a->takes_value()) {
          if (auto r = occur(*a, std::nullopt); !r) return r;
          continue;
        }
        std::string_view rest = word.substr(i + 1);
        if (rest.starts_with("=")) rest.remove_prefix(1);
        return occur(*a, rest.empty() && i + 1 == word.size() ? std::nullopt : std::optional<std::string_view>(rest));
      }
      // -h and -V are built in only when no declared option uses that letter; -V also needs a
      // version.
      if (c == 'h') return fail(Error::rendered(ErrorKind::DisplayHelp, cmd_.help(false)));
      if (c == 'V' && cmd_.has_version()) {
        return fail(Error::rendered(ErrorKind::DisplayVersion, cmd_.version_text()));
      }
      // A byte of a multi-byte character shows as the whole character, not a fragment.
      std::size_t at = i;
      next_code_point(word, at);
      // The quoted character runs from i to where next_code_point leaves at.
      return fail(unexpected(std::string("-").append(word.substr(i, at - i)), std::nullopt));
    }
    return {};
  }

  Result<void, Error> finish() {
    std::vector<std::string> missing;
    for (const auto& a : cmd_.args()) {
      // Every missing required option is collected in declaration order and reported in one error.
      if (a.required && entry(a).values.empty()) missing.push_back(a.display());
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& m : missing) msg += "\n  " + m;
      return fail(Error::rendered(ErrorKind::MissingRequired, cmd_.render_error(msg, true)));
    }
    // Defaults are filled only after the required check, so a required option with a default still
    // fails when absent.
    for (const auto& a : cmd_.args()) {
      auto& values = entry(a).values;
      if (!values.empty()) continue;
      if (a.action == Action::SetTrue) {
        values.emplace_back(false);
      } else if (a.action == Action::Count) {
        values.emplace_back(std::uint8_t{0});
      } else if (a.default_text) {
        auto parsed = a.parser.parse(cmd_, &a, *a.default_text);
        if (!parsed) return fail(std::move(parsed.error()));
        values.push_back(std::move(*parsed));
      }
    }
    return {};
  }

  const Command& cmd_;
  std::span<const std::string> argv_;
  // Kept as a member so next_value and help_in_value_slot can look at, and advance past, the
  // following word.
  std::size_t pos_ = 1;
  Matches matches_;
};

}  // namespace

Result<Matches, Error> Command::try_parse(std::span<const std::string> argv) const { return Parser(*this, argv).run(); }

}  // namespace tvx::args
