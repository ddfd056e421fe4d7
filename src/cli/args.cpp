#include "cli/args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace tvx::args {

namespace {

constexpr std::string_view kHint = "For more information, try '--help'.";

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next_code_point(s, pos));
  return out;
}

std::vector<std::string> visible_names(std::span<const PossibleValue> values) {
  std::vector<std::string> names;
  for (const auto& v : values) {
    if (!v.hidden) names.emplace_back(v.name);
  }
  return names;
}

std::string arg_display(const Arg* arg) { return arg != nullptr ? arg->display() : "..."; }

// "invalid value 'x' for '--threads <N>': reason", without usage (the value is the fault).
// The reason may quote the value, so it is escaped as the value is.
Error value_error(const Command& cmd, const Arg* arg, std::string_view given, std::string_view reason) {
  std::string msg = "invalid value '" + one_line_text(given) + "' for '" + arg_display(arg) + "'";
  if (!reason.empty()) msg += ": " + one_line_text(reason);
  return Error::rendered(ErrorKind::InvalidValue, cmd.render_error(msg, false));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits into a u64; false on overflow.
bool digits_to_u64(std::string_view digits, std::uint64_t& out) {
  out = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

// The float grammar: sign, then digits with an optional fraction (or a fraction
// alone), then an optional exponent; or inf, infinity, nan in any letter case.
bool float_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (equal_ascii_fold(s, "inf") || equal_ascii_fold(s, "infinity") || equal_ascii_fold(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

// A single-dash argument that a value option may take: a negative number.
bool looks_negative(std::string_view s, bool numeric) {
  if (s.size() < 2 || s[0] != '-' || s[1] == '-') return false;
  if ((s[1] >= '0' && s[1] <= '9') || s[1] == '.') return true;
  return numeric && float_syntax(s);
}

template <class T>
ValueParser make_parser(std::string type_name, bool numeric,
                        std::function<Result<T, std::string>(std::string_view)> convert) {
  ValueParser p;
  p.type = typeid(T);
  p.type_name = std::move(type_name);
  p.numeric = numeric;
  p.parse = [convert = std::move(convert)](const Command& cmd, const Arg* arg,
                                           std::string_view given) -> Result<std::any, Error> {
    auto value = convert(given);
    if (!value) return fail(value_error(cmd, arg, given, value.error()));
    return std::any(std::move(*value));
  };
  return p;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// One block of long help, each line indented; empty lines stay empty.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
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

// ---- Error -------------------------------------------------------------------------

Error Error::rendered(ErrorKind kind, std::string text) { return Error(kind, std::move(text), true); }
Error Error::plain(ErrorKind kind, std::string message) { return Error(kind, std::move(message), false); }

int Error::exit_code() const { return to_stdout() ? 0 : 2; }

bool Error::to_stdout() const { return kind_ == ErrorKind::DisplayHelp || kind_ == ErrorKind::DisplayVersion; }

Error Error::formatted(const Command& command) && {
  if (rendered_) return std::move(*this);
  return Error(kind_, command.render_error(text_, true), true);
}

int print_error(const Error& error, OutStream& out, OutStream& err) {
  OutStream& stream = error.to_stdout() ? out : err;
  stream.write(error.text());
  if (!error.is_rendered()) stream.write("\n");
  stream.flush();
  return error.exit_code();
}

// ---- value parsers -------------------------------------------------------------------

ValueParser text_parser() {
  return make_parser<std::string>("String", false, [](std::string_view s) -> Result<std::string, std::string> {
    if (!valid_utf8(s)) return fail(std::string("not valid UTF-8 text"));
    return std::string(s);
  });
}

ValueParser path_parser() {
  return make_parser<std::filesystem::path>("PathBuf", false,
                                            [](std::string_view s) -> Result<std::filesystem::path, std::string> {
                                              return std::filesystem::path(std::string(s));
                                            });
}

ValueParser u32_parser() {
  return make_parser<std::uint32_t>("u32", true, [](std::string_view s) -> Result<std::uint32_t, std::string> {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_digits(digits)) return fail(std::string("not a whole number"));
    std::uint64_t v = 0;
    const bool fits = digits_to_u64(digits, v);
    if (!fits || (negative && v != 0) || v > std::numeric_limits<std::uint32_t>::max()) {
      return fail(std::string(s) + " is not in 0..=4294967295");
    }
    return static_cast<std::uint32_t>(v);
  });
}

namespace {

Result<std::size_t, std::string> parse_size(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return fail(std::string("expected decimal digits, with at most a leading '+'"));
  std::uint64_t v = 0;
  if (!digits_to_u64(digits, v) || v > std::numeric_limits<std::size_t>::max()) {
    return fail(std::string(s) + " is larger than " + std::to_string(std::numeric_limits<std::size_t>::max()));
  }
  return static_cast<std::size_t>(v);
}

}  // namespace

ValueParser size_parser() { return make_parser<std::size_t>("usize", true, parse_size); }

ValueParser size_parser_up_to(std::size_t limit, std::string what_limit) {
  return make_parser<std::size_t>(
      "usize", true,
      [limit, what_limit = std::move(what_limit)](std::string_view s) -> Result<std::size_t, std::string> {
        auto value = parse_size(s);
        if (value && *value > limit) {
          return fail(std::string(s) + " is more than " + std::to_string(limit) + ", " + what_limit);
        }
        return value;
      });
}

ValueParser f32_parser(bool finite_only) {
  return make_parser<float>("f32", true, [finite_only](std::string_view s) -> Result<float, std::string> {
    if (!float_syntax(s)) return fail(std::string("not a number"));
    // strtof rounds correctly and gives inf on overflow; the text is plain ASCII and
    // the process keeps the "C" locale, so the decimal point is '.'.
    const std::string text(s);
    const float value = std::strtof(text.c_str(), nullptr);
    // A NaN compares false with everything: a threshold or gain of NaN would only
    // turn every matte black.
    if (std::isnan(value)) return fail(std::string("not a number"));
    if (finite_only && std::isinf(value)) return fail(std::string("not a finite number"));
    return value;
  });
}

ValueParser bool_parser() {
  return make_parser<bool>("bool", false, [](std::string_view s) -> Result<bool, std::string> {
    if (s == "true") return true;
    if (s == "false") return false;
    return fail(std::string("expected true or false"));
  });
}

ValueParser u8_parser() {
  return make_parser<std::uint8_t>("u8", true, [](std::string_view s) -> Result<std::uint8_t, std::string> {
    std::uint64_t v = 0;
    if (!all_digits(s) || !digits_to_u64(s, v) || v > 255) return fail(std::string(s) + " is not in 0..=255");
    return static_cast<std::uint8_t>(v);
  });
}

std::string float_text(float value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// ---- Arg -------------------------------------------------------------------------------

std::string Arg::display() const {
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
  a.action = Action::Append;
  return a;
}

Arg flag_arg(std::string id, std::string long_name) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.action = Action::SetTrue;
  a.parser = bool_parser();
  return a;
}

Arg count_arg(std::string id, std::string long_name) {
  Arg a = flag_arg(std::move(id), std::move(long_name));
  a.action = Action::Count;
  a.parser = u8_parser();
  return a;
}

// ---- Matches ------------------------------------------------------------------------------

bool Matches::contains(std::string_view id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id && !e.values.empty(); });
}

Matches::Entry& Matches::checked(std::string_view id, std::type_index type, const std::string& type_name) {
  for (auto& e : entries_) {
    if (e.id != id) continue;
    if (e.type != type) {
      definition_mismatch(id, "Could not read the value as " + type_name + ": it is declared as " + e.type_name + ".");
    }
    return e;
  }
  definition_mismatch(id, "No option has this id; make sure it is the id and not the long or short name.");
}

void definition_mismatch(std::string_view id, std::string_view description) {
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %.*s\n", static_cast<int>(id.size()),
               id.data(), static_cast<int>(description.size()), description.data());
  std::fflush(stderr);
  std::abort();
}

// ---- similarity ---------------------------------------------------------------------------

double jaro(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size(), false);
  std::vector<bool> b_hit(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // Whole transpositions: an odd count of out-of-order matches rounds down.
  const double t = static_cast<double>(half_transpositions / 2);  // NOLINT(bugprone-integer-division)
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::optional<std::string> did_you_mean(std::string_view given, std::span<const std::string> candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    const double score = jaro(given, c);
    if (score > 0.7 && score >= best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

Error invalid_choice(const Command& /*cmd*/, const Arg* arg, std::string_view given,
                     std::span<const PossibleValue> values) {
  const std::string shown = one_line_text(given);
  const std::vector<std::string> names = visible_names(values);
  std::string text = "error: ";
  if (given.empty()) {
    text += "a value is required for '" + arg_display(arg) + "' but none was supplied\n";
  } else {
    text += "invalid value '" + shown + "' for '" + arg_display(arg) + "'\n";
  }
  text += "  [possible values: " + join(names, ", ") + "]\n";
  if (auto tip = did_you_mean(lossy_utf8(given), names)) {
    text += "\n  tip: a similar value exists: '" + *tip + "'\n";
  }
  text += "\n" + std::string(kHint) + "\n";
  return Error::rendered(ErrorKind::InvalidValue, std::move(text));
}

// ---- Command ------------------------------------------------------------------------------

Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}

const Arg* Command::find_long(std::string_view name) const {
  for (const auto& a : args_) {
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
    if (a.required) out += " " + a.display();
  }
  return out;
}

std::string Command::version_text() const { return name_ + " " + version_ + "\n"; }

std::string Command::render_error(std::string_view message, bool with_usage) const {
  std::string out = "error: " + std::string(message) + "\n\n";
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
    r.label = a.short_name != 0 ? std::string("-") + a.short_name + ", " : std::string("    ");
    r.label += a.display();

    const std::vector<std::string> names = visible_names(a.parser.possible_values);
    std::vector<std::string> short_parts;
    if (!a.help.empty()) short_parts.push_back(a.help);
    if (a.default_text) short_parts.push_back("[default: " + *a.default_text + "]");
    if (!names.empty()) short_parts.push_back("[possible values: " + join(names, ", ") + "]");
    r.short_text = join(short_parts, " ");

    std::vector<std::string> blocks;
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
          if (!v.help.empty()) list += ":" + spaces(longest - v.name.size() + 1) + std::string(v.help);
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
  rows.push_back({"-h, --help", long_available ? "Print help (see more with '--help')" : "Print help",
                  long_available ? "Print help (see a summary with '-h')" : "Print help"});
  if (has_version()) rows.push_back({"-V, --version", "Print version", "Print version"});

  std::string out;
  const std::string& head = (long_form && !long_about_.empty()) ? long_about_ : about_;
  if (!head.empty()) out += head + "\n\n";
  out += usage() + "\n\nOptions:\n";
  if (long_form) {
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
      if (!r.short_text.empty()) out += spaces(width - r.label.size() + 2) + r.short_text;
      out += "\n";
    }
  }
  return out;
}

namespace {

class Parser {
 public:
  Parser(const Command& cmd, std::span<const std::string> argv) : cmd_(cmd), argv_(argv) {
    for (const auto& a : cmd_.args()) {
      matches_.entries().push_back({a.id, a.parser.type, a.parser.type_name, {}});
    }
  }

  Result<Matches, Error> run() {
    bool only_words = false;
    for (pos_ = 1; pos_ < argv_.size(); ++pos_) {
      const std::string& word = argv_[pos_];
      Result<void, Error> r;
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
    const auto index = static_cast<std::size_t>(&a - cmd_.args().data());
    return matches_.entries()[index];
  }

  Error unexpected(std::string_view word, std::optional<std::string> tip) {
    std::string msg = "unexpected argument '" + one_line_text(word) + "' found";
    if (tip) msg += "\n\n  tip: a similar argument exists: '" + *tip + "'";
    return Error::rendered(ErrorKind::UnknownArgument, cmd_.render_error(msg, true));
  }

  Error missing_value(const Arg& a) {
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
    const bool ok = next.empty() || next[0] != '-' || next == "-" || looks_negative(next, a.parser.numeric);
    if (!ok) return std::nullopt;
    ++pos_;
    return std::string_view(next);
  }

  Result<void, Error> store(const Arg& a, std::string_view value) {
    auto parsed = a.parser.parse(cmd_, &a, value);
    if (!parsed) return fail(std::move(parsed.error()));
    auto& values = entry(a).values;
    if (a.action == Action::Set) values.clear();
    values.push_back(std::move(*parsed));
    return {};
  }

  Result<void, Error> occur(const Arg& a, std::optional<std::string_view> attached) {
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
        const std::uint8_t count = values.empty() ? 0 : std::any_cast<std::uint8_t>(values.back());
        values.assign(1, std::any(static_cast<std::uint8_t>(count == 255 ? 255 : count + 1)));
      }
      return {};
    }
    std::optional<std::string_view> value = attached;
    if (!value) value = next_value(a);
    if (!value) {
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
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (const Arg* a = cmd_.find_long(body)) return occur(*a, attached);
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
    std::vector<std::string> names;
    for (const auto& a : cmd_.args()) {
      if (!a.long_name.empty()) names.push_back(a.long_name);
    }
    names.emplace_back("help");
    if (cmd_.has_version()) names.emplace_back("version");
    auto tip = did_you_mean(lossy_utf8(body), names);
    if (tip) *tip = "--" + *tip;
    return fail(unexpected(attached ? word.substr(0, body.size() + 2) : word, tip));
  }

  Result<void, Error> short_cluster(std::string_view word) {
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
      if (c == 'h') return fail(Error::rendered(ErrorKind::DisplayHelp, cmd_.help(false)));
      if (c == 'V' && cmd_.has_version()) {
        return fail(Error::rendered(ErrorKind::DisplayVersion, cmd_.version_text()));
      }
      // A byte of a multi-byte character shows as the whole character, not a fragment.
      std::size_t at = i;
      next_code_point(word, at);
      return fail(unexpected("-" + std::string(word.substr(i, at - i)), std::nullopt));
    }
    return {};
  }

  Result<void, Error> finish() {
    std::vector<std::string> missing;
    for (const auto& a : cmd_.args()) {
      if (a.required && entry(a).values.empty()) missing.push_back(a.display());
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& m : missing) msg += "\n  " + m;
      return fail(Error::rendered(ErrorKind::MissingRequired, cmd_.render_error(msg, true)));
    }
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
  std::size_t pos_ = 1;
  Matches matches_;
};

}  // namespace

Result<Matches, Error> Command::try_parse(std::span<const std::string> argv) const { return Parser(*this, argv).run(); }

}  // namespace tvx::args
