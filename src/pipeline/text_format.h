// Small number-to-text helpers for the run's lines: fixed decimals rounded to
// nearest with exact halves to even (printf semantics), and five-digit frame numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx {

// `value` with exactly `decimals` decimals ("%.*f").
std::string fixed(double value, int decimals);

// A frame number zero-padded to five digits; a longer number is written whole.
std::string frame5(std::uint64_t frame);

// Stops the process: a broken invariant, not a way to report bad input.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace tvx
