// The four closed sets offered as option values (--backend, --precision,
// --inputcolorspace, --edge): per value its command-line name, help line and hidden
// flag, the exact matching of a given text, and the default texts of the options.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "platform/result.h"
#include "platform/values.h"

namespace tvx {

template <class E>
struct ValueEnum;

#define TVX_VALUE_ENUM(E)                                          \
  template <>                                                      \
  struct ValueEnum<E> {                                            \
    static std::span<const E> values();                            \
    static args::PossibleValue possible_value(E value);            \
    static std::span<const args::PossibleValue> possible_values(); \
    static std::vector<std::string> visible_names();               \
  };

TVX_VALUE_ENUM(Backend)
TVX_VALUE_ENUM(Precision)
TVX_VALUE_ENUM(InputColorSpace)
TVX_VALUE_ENUM(EdgeFilter)
#undef TVX_VALUE_ENUM

// Matches the given argument byte for byte against every name, hidden ones included
// (so --backend null works); anything else is the invalid-value usage error, with a
// tip when a visible name is similar.
Result<Backend, args::Error> parse_backend(const args::Command& cmd, const args::Arg* arg, std::string_view given);
Result<Precision, args::Error> parse_precision(const args::Command& cmd, const args::Arg* arg, std::string_view given);
Result<InputColorSpace, args::Error> parse_input_color_space(const args::Command& cmd, const args::Arg* arg,
                                                             std::string_view given);
Result<EdgeFilter, args::Error> parse_edge_filter(const args::Command& cmd, const args::Arg* arg,
                                                  std::string_view given);

// The value parsers above, with their possible values for help.
args::ValueParser backend_parser();
args::ValueParser precision_parser();
args::ValueParser input_color_space_parser();
args::ValueParser edge_filter_parser();

// An option's default as text: the default value's name.
template <class E>
std::string default_text(E value) {
  return std::string(ValueEnum<E>::possible_value(value).name);
}

}  // namespace tvx
