/*
 * Turns raw command-line text into typed values for the parser. Each public factory wraps a
 * conversion function in make_parser, which records the C++ type, its display name and whether the
 * value is numeric. make_parser also turns a conversion's failure reason into a rendered
 * invalid-value error that names the option. Shared helpers check digit strings, accumulate them
 * without overflow and recognise the float grammar, which looks_negative also uses to let a
 * dash-led number through as a value. invalid_choice builds the error for enumerated options.
 */
#include "cli/args_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cli/args_similar.h"
#include "platform/text.h"

namespace tvx::args {
namespace {

// Text counts as valid when lossy_utf8 leaves the bytes unchanged; any replacement makes the two
// texts differ.
bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// An error with no option to name shows "..." in its place.
std::string arg_display(const Arg* arg) { return arg != nullptr ? arg->display() : "..."; }

// "invalid value 'x' for '--threads <N>': reason", without usage (the value is the fault).
// The reason may quote the value, so it is escaped as the value is.
Error value_error(const Command& cmd, const Arg* arg, std::string_view given, std::string_view reason) {
  std::string msg = "invalid value '" + one_line_text(given) + "' for '" + arg_display(arg) + "'";
  if (!reason.empty()) msg += ": " + one_line_text(reason);
  return Error::rendered(ErrorKind::InvalidValue, cmd.render_error(msg, false));
}

bool all_digits(std::string_view s) {
  // Empty text is not digits, so "" or a lone sign fails every parser that checks this.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits into a u64; false on overflow.
bool digits_to_u64(std::string_view digits, std::uint64_t& out) {
  // Callers pass only text that passed all_digits. Overflow example: with out =
  // 1844674407370955161 and a next digit of 6, (18446744073709551615 - 6) / 10 =
  // 1844674407370955160 is smaller than out, so false; a 5 still fits and yields the u64 maximum.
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
  // Only one sign is dropped, so "-inf" and "+1.5" pass, but "+-1" leaves a sign where a digit
  // must be and fails.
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
  // "." alone or empty text has no digits and is refused; "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs at least one digit and nothing after it: "1e" and "1e+" fail, "1e+5"
    // passes.
    if (!all_digits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

Result<std::size_t, std::string> parse_size(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return fail(std::string("expected decimal digits, with at most a leading '+'"));
  std::uint64_t v = 0;
  // The second test matters where std::size_t is narrower than 64 bits.
  if (!digits_to_u64(digits, v) || v > std::numeric_limits<std::size_t>::max()) {
    return fail(std::string(s) + " is larger than " + std::to_string(std::numeric_limits<std::size_t>::max()));
  }
  return static_cast<std::size_t>(v);
}

template <class T>
ValueParser make_parser(std::string type_name, bool numeric,
                        std::function<Result<T, std::string>(std::string_view)> convert) {
  ValueParser p;
  p.type = typeid(T);
  p.type_name = std::move(type_name);
  p.numeric = numeric;
  // The lambda owns the moved conversion. A failure reason is wrapped with the option and the
  // quoted text, and a success is stored as a std::any of exactly T, which matches p.type.
  p.parse = [convert = std::move(convert)](const Command& cmd, const Arg* arg,
                                           std::string_view given) -> Result<std::any, Error> {
    auto value = convert(given);
    if (!value) return fail(value_error(cmd, arg, given, value.error()));
    return std::any(std::move(*value));
  };
  return p;
}

}  // namespace

bool looks_negative(std::string_view s, bool numeric) {
  // "-" alone and any text starting "--" are options, never values.
  if (s.size() < 2 || s[0] != '-' || s[1] == '-') return false;
  // A digit or '.' after the dash counts even for text parsers, so "-5" and "-.5" are values;
  // "-inf" is a value only when the parser is numeric.
  if ((s[1] >= '0' && s[1] <= '9') || s[1] == '.') return true;
  return numeric && float_syntax(s);
}

std::vector<std::string> visible_names(std::span<const PossibleValue> values) {
  std::vector<std::string> names;
  for (const auto& v : values) {
    if (!v.hidden) names.emplace_back(v.name);
  }
  return names;
}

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
    // A sign is accepted, so "-0" reads as 0. Any other negative, a u64 overflow or a value above
    // 4294967295 gives the same range message.
    if (!fits || (negative && v != 0) || v > std::numeric_limits<std::uint32_t>::max()) {
      return fail(std::string(s) + " is not in 0..=4294967295");
    }
    return static_cast<std::uint32_t>(v);
  });
}

ValueParser size_parser_up_to(std::size_t limit, std::string what_limit) {
  return make_parser<std::size_t>(
      "usize", true,
      [limit, what_limit = std::move(what_limit)](std::string_view s) -> Result<std::size_t, std::string> {
        auto value = parse_size(s);
        // The limit is checked only after parse_size succeeds; its own failure reason passes
        // through unchanged.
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
    // Without finite_only, "1e39" overflows to inf in strtof and is kept.
    if (finite_only && std::isinf(value)) return fail(std::string("not a finite number"));
    return value;
  });
}

ValueParser bool_parser() {
  return make_parser<bool>("bool", false, [](std::string_view s) -> Result<bool, std::string> {
    // Only the lowercase words match; "True" or "1" is refused.
    if (s == "true") return true;
    if (s == "false") return false;
    return fail(std::string("expected true or false"));
  });
}

ValueParser u8_parser() {
  return make_parser<std::uint8_t>("u8", true, [](std::string_view s) -> Result<std::uint8_t, std::string> {
    std::uint64_t v = 0;
    // Unlike u32_parser, no sign is accepted. all_digits runs first, so digits_to_u64 only ever
    // sees digits.
    if (!all_digits(s) || !digits_to_u64(s, v) || v > 255) return fail(std::string(s) + " is not in 0..=255");
    return static_cast<std::uint8_t>(v);
  });
}

std::string float_text(float value) {
  char buf[64];
  // With no format given, std::to_chars writes the shortest text that reads back to the same
  // float, so 0.5f gives "0.5".
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

Error invalid_choice(const Command& cmd, const Arg* arg, std::string_view given,
                     std::span<const PossibleValue> values) {
  const std::vector<std::string> names = visible_names(values);
  // An empty given text reads as a missing value rather than a wrong one.
  std::string msg = given.empty() ? "a value is required for '" + arg_display(arg) + "' but none was supplied"
                                  : "invalid value '" + one_line_text(given) + "' for '" + arg_display(arg) + "'";
  msg += "\n  [possible values: " + join(names, ", ") + "]";
  // The tip compares the lossy UTF-8 form of the given text, since jaro decodes code points.
  // Hidden values are neither listed nor suggested.
  if (auto tip = did_you_mean(lossy_utf8(given), names)) msg += "\n\n  tip: a similar value exists: '" + *tip + "'";
  return Error::rendered(ErrorKind::InvalidValue, cmd.render_error(msg, false));
}

}  // namespace tvx::args
