// The "a similar argument/value exists" tips of the command-line parser: the known
// name most like a mistyped one, by Jaro similarity.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tvx::args {

// Jaro similarity of two texts, code point by code point, case-sensitive.
double jaro(std::string_view a, std::string_view b);

// The candidate most similar to `given` above 0.7; a later candidate wins a tie.
std::optional<std::string> did_you_mean(std::string_view given, std::span<const std::string> candidates);

}  // namespace tvx::args
