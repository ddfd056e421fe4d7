// The PNG file around a matte's zlib stream, and the checksums the file carries.
//
// The file is the signature, the IHDR of an 8-bit grayscale image (deflate, adaptive
// filtering, no interlace), the stream in IDAT chunks of at most kPngMaxLength bytes
// each, and IEND. The stream arrives as parts that are only joined in the chunks, so
// pieces compressed apart are never copied into one buffer first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvx {

inline constexpr std::uint32_t kPngMaxLength = 2'147'483'647;  // PNG's chunk-length and dimension limit

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// CRC-32 as PNG chunks carry it, continued from `crc` (0 to start).
std::uint32_t png_crc(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0);

// Adler-32 as a zlib stream carries it, continued from `adler` (1 to start).
std::uint32_t zlib_adler32(std::uint32_t adler, const std::uint8_t* p, std::size_t n);

// Makes `file` the PNG of a width x height image whose zlib stream is the parts of
// `stream` in order. `idat_crc` is the CRC-32 of "IDAT" and the whole stream: the
// chunk's own when the stream fits one chunk; the chunks of a longer one are
// checksummed here.
void put_gray8_png(std::uint32_t width, std::uint32_t height, std::span<const std::span<const std::uint8_t>> stream,
                   std::uint32_t idat_crc, std::vector<std::uint8_t>& file);

}  // namespace tvx
