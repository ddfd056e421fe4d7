// The PNG frames the direct decoder (io/png_direct.h) does not take, decoded from
// memory with libpng: palette, low-bit gray and tRNS expanded, the rows converted to
// RGB8 as io/rgb8_rows.h says, no colour chunk applied. What the decode holds at its
// peak (the frame, the decoded rows before their conversion, libpng's row buffers) is
// checked against the decode budget (io/read.h) before any pixel buffer is allocated,
// and what the budget leaves bounds libpng's own chunk allocations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "io/frame.h"

namespace tvx {

// The frame of `bytes`, decoded into `rgb`'s storage; `path` only names it in errors.
// Errors: Decode, with libpng's text or "Memory limit exceeded". May throw
// std::bad_alloc, which read_frame and decode_frame turn into a Decode error.
FrameResult<Frame> decode_png_libpng(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     std::vector<std::uint8_t>&& rgb);

}  // namespace tvx
