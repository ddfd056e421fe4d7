/*
 * Backs the four option-value enums with paired tables: a list of enumerators and, in the same
 * order, a table of command-line name, help text and hidden flag. Parsing walks the name table for
 * an exact match and returns the enumerator at the same index, so the two arrays must stay
 * aligned. possible_value indexes the table by the enumerator's integer value, so each
 * enumerator's value must also equal its position. The macro writes the four ValueEnum members for
 * each enum, and enum_parser wraps the typed parser into a type-erased one for the argument
 * library.
 */
#include "cli/value_enums.h"

#include <array>
#include <typeinfo>

#include "cli/args_values.h"

namespace tvx {

namespace {

using PV = args::PossibleValue;

#ifdef __APPLE__
// Chosen at compile time, so the help for coreml on each platform describes what the value does
// there.
constexpr std::string_view kCoreMlHelp =
    "macOS only: two Core ML models loaded directly, and no Python at all. Faster than `mlx` and the one "
    "`--backend auto` prefers where both are installed (M17)";
#else
// Core ML exists only on macOS; elsewhere the value still runs, but on the CPU.
constexpr std::string_view kCoreMlHelp =
    "Core ML is macOS only: here it runs the ONNX models on ONNX Runtime's CPU provider, as `cpu` does, and "
    "`--backend auto` never picks it";
#endif

// Order must match kBackendValues entry for entry: parse_enum returns kBackends[i] for the name
// found at kBackendValues[i].
constexpr std::array<Backend, 7> kBackends = {Backend::Auto,   Backend::TensorRt, Backend::Cuda, Backend::Mlx,
                                              Backend::CoreMl, Backend::Cpu,      Backend::Null};
// null is the only hidden entry in any of the four tables: visible_names leaves it out, but
// parse_enum still matches it.
const std::array<PV, 7> kBackendValues = {{
    {"auto", "Best available: TensorRT, then CUDA, then CPU", false},
    {"tensorrt", "", false},
    {"cuda", "", false},
    {"mlx",
     "macOS only: a persistent MLX process. Not an ONNX Runtime provider \u2014 see "
     "`src/engine/mlx_sidecar.cpp` for why the Core ML EP is not one either",
     false},
    {"coreml", kCoreMlHelp, false},
    {"cpu", "", false},
    {"null",
     "Constant mid-grey, no models loaded. For exercising the file contract, not for producing mattes \u2014 "
     "hidden so it cannot be picked by accident from `--help`",
     true},
}};

constexpr std::array<Precision, 4> kPrecisions = {Precision::Auto, Precision::Fp32, Precision::Fp16, Precision::Int8};
const std::array<PV, 4> kPrecisionValues = {{
    {"auto", "FP32 on the CPU, FP16 on CUDA, INT8 vision on TensorRT", false},
    {"fp32", "", false},
    {"fp16", "", false},
    {"int8", "INT8 vision with FP16 text and decoder. Only TensorRT can use the quantised graph", false},
}};

constexpr std::array<InputColorSpace, 4> kColorSpaces = {InputColorSpace::Auto, InputColorSpace::Srgb,
                                                         InputColorSpace::Linear, InputColorSpace::AcesCg};
const std::array<PV, 4> kColorSpaceValues = {{
    {"auto", "sRGB for PNG and JPEG, scene-linear for EXR", false},
    {"srgb", "", false},
    {"linear", "Linear Rec.709 \u2014 what the iOS EXR path writes", false},
    {"acescg", "ACEScg \u2014 what the cine EXR and BRAW paths write", false},
}};

constexpr std::array<EdgeFilter, 2> kEdgeFilters = {EdgeFilter::Bilinear, EdgeFilter::Bicubic};
const std::array<PV, 2> kEdgeFilterValues = {{
    {"bilinear", "Two taps per axis. What every measurement before M9 was made with", false},
    {"bicubic",
     "Four taps per axis, Keys' cubic. Follows the curve between two coarse logit samples instead of "
     "cutting the corner",
     false},
}};

// Linear scan of at most seven names; a match at index i returns values()[i]. A given text of
// "CUDA" matches nothing, since the comparison is exact, and falls through to invalid_choice with
// the full table, hidden names included.
template <class E>
Result<E, args::Error> parse_enum(const args::Command& cmd, const args::Arg* arg, std::string_view given) {
  const auto names = ValueEnum<E>::possible_values();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].name == given) return ValueEnum<E>::values()[i];
  }
  return fail(args::invalid_choice(cmd, arg, given, names));
}

// Builds a type-erased parser: the lambda captures nothing, parses through parse_enum and boxes
// the enumerator in std::any, whose type matches p.type, so a reader can any_cast it back to E.
template <class E>
args::ValueParser enum_parser(std::string type_name) {
  args::ValueParser p;
  p.type = typeid(E);
  p.type_name = std::move(type_name);
  p.parse = [](const args::Command& cmd, const args::Arg* arg,
               std::string_view given) -> Result<std::any, args::Error> {
    auto value = parse_enum<E>(cmd, arg, given);
    if (!value) return fail(std::move(value.error()));
    return std::any(*value);
  };
  // Copies every entry, hidden ones included, each with its hidden flag.
  const auto values = ValueEnum<E>::possible_values();
  p.possible_values.assign(values.begin(), values.end());
  return p;
}

template <class E, std::size_t N>
std::vector<std::string> visible(const std::array<PV, N>& table) {
  std::vector<std::string> names;
  for (const auto& v : table) {
    if (!v.hidden) names.emplace_back(v.name);
  }
  return names;
}

}  // namespace

// possible_value indexes kTable by the enumerator's integer value, so Backend::Null must convert
// to 6 to reach the null entry.
#define TVX_VALUE_ENUM_IMPL(E, kList, kTable)                                                                     \
  std::span<const E> ValueEnum<E>::values() { return kList; }                                                     \
  args::PossibleValue ValueEnum<E>::possible_value(E value) { return (kTable)[static_cast<std::size_t>(value)]; } \
  std::span<const args::PossibleValue> ValueEnum<E>::possible_values() { return kTable; }                         \
  std::vector<std::string> ValueEnum<E>::visible_names() { return visible<E>(kTable); }

TVX_VALUE_ENUM_IMPL(Backend, kBackends, kBackendValues)
TVX_VALUE_ENUM_IMPL(Precision, kPrecisions, kPrecisionValues)
TVX_VALUE_ENUM_IMPL(InputColorSpace, kColorSpaces, kColorSpaceValues)
TVX_VALUE_ENUM_IMPL(EdgeFilter, kEdgeFilters, kEdgeFilterValues)
#undef TVX_VALUE_ENUM_IMPL

Result<Backend, args::Error> parse_backend(const args::Command& cmd, const args::Arg* arg, std::string_view given) {
  return parse_enum<Backend>(cmd, arg, given);
}
Result<Precision, args::Error> parse_precision(const args::Command& cmd, const args::Arg* arg, std::string_view given) {
  return parse_enum<Precision>(cmd, arg, given);
}
Result<InputColorSpace, args::Error> parse_input_color_space(const args::Command& cmd, const args::Arg* arg,
                                                             std::string_view given) {
  return parse_enum<InputColorSpace>(cmd, arg, given);
}
Result<EdgeFilter, args::Error> parse_edge_filter(const args::Command& cmd, const args::Arg* arg,
                                                  std::string_view given) {
  return parse_enum<EdgeFilter>(cmd, arg, given);
}

// Each parser carries its enum's typeid and a readable type name beside the parse function.
args::ValueParser backend_parser() { return enum_parser<Backend>("Backend"); }
args::ValueParser precision_parser() { return enum_parser<Precision>("Precision"); }
args::ValueParser input_color_space_parser() { return enum_parser<InputColorSpace>("InputColorSpace"); }
args::ValueParser edge_filter_parser() { return enum_parser<EdgeFilter>("EdgeFilter"); }

}  // namespace tvx
