// Small number-to-text helpers for the run's lines: fixed decimals (`fixed`, shared
// with every other report) and five-digit frame numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace tvx {

// A frame number zero-padded to five digits; a longer number is written whole.
std::string frame5(std::uint64_t frame);

// Stops the process: a broken invariant, not a way to report bad input.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace tvx
