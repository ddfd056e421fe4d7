// JPEG frames decoded from memory into RGB8 with libjpeg-turbo: gray repeated, colour
// converted to RGB by libjpeg, CMYK and YCCK by us from libjpeg's CMYK (Adobe's
// inverted inks recognised), no colour transfer. The RGB8 frame, the row gray and CMYK
// decode into, and libjpeg's whole-image coefficient buffers are checked against the
// decode budget (io/read.h) before any pixel buffer is allocated; what the budget
// leaves after ours is libjpeg's memory limit. A file that runs out of data before its
// last row is refused, not filled with grey, and so is one with more than 500 scans, or
// whose scans visit more than 32 times the image's blocks, before the scan that passes
// the bound is decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "io/frame.h"

namespace tvx {

// The frame of `bytes`, decoded into `rgb`'s storage; `path` only names it in errors.
// Errors: Decode, with libjpeg's text, "Memory limit exceeded" or the bound passed. May
// throw std::bad_alloc, which read_frame and decode_frame turn into a Decode error.
FrameResult<Frame> decode_jpeg(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               std::vector<std::uint8_t>&& rgb);

}  // namespace tvx
