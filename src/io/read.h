// Reading one input frame into RGB8. PNG and JPEG are display-referred: decoded and
// converted to 8-bit RGB only, with no colour transfer; EXR goes to read_exr.
// The format comes from the file name's extension, never from the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "io/exr.h"
#include "io/frame.h"
#include "io/png_direct.h"
#include "platform/values.h"

namespace tvx {

// Most memory a frame's decode may hold, checked before any pixel buffer is allocated:
// the RGB8 frame with whatever wider form the pixels pass through on the way (16-bit
// or interlaced rows, a PNG's whole inflated image, libjpeg's whole-image buffers, EXR
// bands and blocks). A PNG or JPEG file, read whole, is held to it by itself too.
inline constexpr std::uint64_t kDecodeBudget = 536'870'912;

// Thread-safe; writes nothing. Errors: UnknownExtension (before touching the file),
// Io (opening or reading it, or a path that is not a regular file), Decode (bytes the
// decoder refuses, or an image or file over the budget: "Memory limit exceeded"; a
// JPEG with more scans than any encoder writes: "more than 500 scans", or whose scans,
// each a pass over the blocks of its components, visit more blocks in all than 32 times
// the image's: "its scans visit more than 32 times its blocks"; either is refused before
// the scan that passes the bound is decoded).
// The last two arguments only matter for EXR.
FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize,
                              InputColorSpace color_space);

// Buffers a reader keeps from frame to frame, so that a sequence is read without a
// fresh multi-megabyte allocation per frame (which the allocator serves from ever new
// places, and the kernel faults in page by page). `rgb` is lent to the next decoded
// frame: give the frame's rgb back here once it is used. One per thread.
struct ReadBuffers {
  std::unique_ptr<std::uint8_t[]> file;  // the encoded bytes of the last file read
  std::size_t file_capacity = 0;
  std::vector<std::uint8_t> rgb;
  ExrBands exr;  // EXR frames' decoded bands
  PngDirectBuffers png;
};

// read_frame, reusing `buffers`.
FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space,
                              ReadBuffers& buffers);

// Which decoder reads a PNG file: the direct one where it takes the file, libpng for
// the rest (what read_frame does), or libpng alone. Both give the same frame or error.
enum class PngDecoder : std::uint8_t { Direct, Libpng };

// Decodes PNG or JPEG bytes held in memory; `path` only names the frame in errors and
// `file_bytes` is the number of bytes given. Never throws.
FrameResult<Frame> decode_frame(const std::filesystem::path& path, Format format, std::span<const std::uint8_t> bytes,
                                PngDecoder png = PngDecoder::Direct);

}  // namespace tvx
