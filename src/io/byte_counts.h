// Byte counts for the decode budget that stop at the top instead of wrapping
// (platform/saturating.h): a header may claim any size, and any count past the
// budget is as good as infinite.
#pragma once

#include <cstdint>

#include "io/read.h"
#include "platform/saturating.h"

namespace tvx {

// What the budget leaves for a decoder's own allocations, at least one byte (the
// libraries read 0 as "no limit").
inline std::uint64_t budget_left(std::uint64_t held) { return held < kDecodeBudget ? kDecodeBudget - held : 1; }

}  // namespace tvx
