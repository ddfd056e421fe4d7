// Host pre-process: one RGB8 frame to the vision encoder's planar f32 input of
// 1 x 3 x size x size, a bilinear resize (the linear taps of resample.h) followed by
// v / 127.5 - 1. The pre-process head graph computes the same values operation for
// operation; a change here is a change there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace tvx {

// `rgb` is row-major R, G, B, exactly width * height * 3 bytes. Returns
// 3 * size * size values, planes R, G, B, each row-major; empty for size 0.
// Fails with Shape for a zero width or height (or an output too large to hold) and
// with FrameSize when the byte count is not width * height * 3; it never reads
// outside `rgb`.
EngineResult<std::vector<float>> preprocess_frame(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> rgb, std::size_t size);

// The same into `out`, whose storage is kept when it is large enough (a reader that
// resizes frame after frame reuses one buffer); `out` is left empty on failure.
EngineResult<void> preprocess_frame_into(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                                         std::size_t size, std::vector<float>& out);

}  // namespace tvx
