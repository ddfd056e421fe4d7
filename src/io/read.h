// Reading one input frame into RGB8. PNG and JPEG are display-referred: decoded and
// converted to 8-bit RGB only, with no colour transfer; EXR goes to read_exr.
// The format comes from the file name's extension, never from the content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "io/frame.h"
#include "platform/values.h"

namespace tvx {

// Largest decoded image (width * height * channels * bytes per sample of the
// decoder's output) accepted; checked before any pixel buffer is allocated.
inline constexpr std::uint64_t kDecodeBudget = 536'870'912;

// Thread-safe; writes nothing. Errors: UnknownExtension (before touching the file),
// Io (reading), Decode (bytes the decoder refuses, or an image over the budget).
// The last two arguments only matter for EXR.
FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize,
                              InputColorSpace color_space);

// Decodes PNG or JPEG bytes held in memory; `path` only names the frame in errors and
// `file_bytes` is the number of bytes given. Never throws.
FrameResult<Frame> decode_frame(const std::filesystem::path& path, Format format,
                                std::span<const std::uint8_t> bytes);

}  // namespace tvx
