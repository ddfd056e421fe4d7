// Mattes out as 8-bit grayscale PNG files, the host's input. A file is written whole
// under "<name>.png.part" in the target folder and renamed onto its final name, so
// the final name never shows a partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "io/frame.h"
#include "platform/result.h"

namespace tvx {

// Writes `pixels` (width * height gray bytes, row-major) as a PNG at `path` through
// the temporary name; returns the file's size. Errors: MatteSize (wrong byte count,
// nothing touched), Io (create, size, close: temporary path; rename: final path),
// Decode "PNG" (encoding or writing the data: temporary path). A temporary file is
// left behind when a later step fails.
FrameResult<std::uint64_t> write_matte_png(const std::filesystem::path& path, std::uint32_t width,
                                           std::uint32_t height, std::span<const std::uint8_t> pixels);

// The file bytes write_matte_png writes: signature, IHDR (8-bit gray, no interlace),
// one IDAT per 2^31-1 bytes of a zlib stream (header 0x78 0x01) of the rows, each
// filtered by the lowest signed-byte score of Up, Sub, Average and Paeth, and IEND.
// The error is the encoder's text ("Zero width not allowed", ...).
Result<std::vector<std::uint8_t>, std::string> encode_matte_png(std::uint32_t width, std::uint32_t height,
                                                               std::span<const std::uint8_t> pixels);

// "<path without extension>.png.part": where the file is written before the rename.
std::filesystem::path matte_temp_path(const std::filesystem::path& path);

}  // namespace tvx
