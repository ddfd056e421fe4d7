// The value parsers of the command-line parser (cli/args.h): each turns one argument,
// raw bytes as the platform gave them, into a typed value, or refuses it with a usage
// error that quotes the argument escaped and names the option ("invalid value 'x' for
// '--threads <N>': reason", exit status 2).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace tvx::args {

ValueParser text_parser();  // std::string; refuses invalid UTF-8
ValueParser path_parser();  // std::filesystem::path; any bytes
ValueParser u32_parser();   // optionally signed decimal within 0..=4294967295
// std::size_t: decimal digits after an optional '+', refusing a value above `limit`;
// `what_limit` names it in the error ("... is more than 64, <what_limit>").
ValueParser size_parser_up_to(std::size_t limit, std::string what_limit);
// Decimal float with sign, fraction, exponent, or inf/infinity in any case. NaN (also
// written "nan") is refused: no setting means anything with it. With `finite_only`,
// infinities are refused too.
ValueParser f32_parser(bool finite_only = false);
ValueParser bool_parser();  // "true" / "false": what a flag stores
ValueParser u8_parser();    // 0..=255: what a count stores

// The error for a text that names none of `values`: the visible names, and a tip
// naming the most similar one when any is similar enough.
Error invalid_choice(const Command& cmd, const Arg* arg, std::string_view given, std::span<const PossibleValue> values);

// The names of the values that are not hidden, in order: what help and errors list.
std::vector<std::string> visible_names(std::span<const PossibleValue> values);

// Whether an argument starting with a single '-' may still be a value: a negative
// number, or for a `numeric` parser anything of the float grammar ("-inf").
bool looks_negative(std::string_view arg, bool numeric);

// Shortest decimal text that reads back to the same float ("0.5", "4").
std::string float_text(float value);

}  // namespace tvx::args
