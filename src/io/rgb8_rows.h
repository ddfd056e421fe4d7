// Decoded pixel rows into RGB8, as every frame reader converts them: gray repeated,
// alpha dropped (no blending), 16-bit samples reduced to the nearest 8-bit value.
#pragma once

#include <cstdint>
#include <cstring>

namespace tvx {

// Nearest 8-bit value of a big-endian 16-bit sample: v * 255 / 65535 rounded.
inline std::uint8_t reduce16(const std::uint8_t* be) {
  const unsigned v = (unsigned{be[0]} << 8) | be[1];
  return static_cast<std::uint8_t>((v + 128) / 257);
}

// One row of `width` pixels of 1 (gray), 2 (gray+alpha), 3 (RGB) or 4 (RGBA)
// channels of 1 or 2 bytes each.
inline void row_to_rgb8(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, unsigned channels,
                        unsigned bytes_per_sample) {
  if (bytes_per_sample == 1) {
    switch (channels) {
      case 1:
        for (std::uint32_t x = 0; x < width; ++x, dst += 3) dst[0] = dst[1] = dst[2] = src[x];
        return;
      case 2:
        for (std::uint32_t x = 0; x < width; ++x, dst += 3, src += 2) dst[0] = dst[1] = dst[2] = src[0];
        return;
      case 3: std::memcpy(dst, src, std::size_t{width} * 3); return;
      default:
        for (std::uint32_t x = 0; x < width; ++x, dst += 3, src += 4) {
          dst[0] = src[0];
          dst[1] = src[1];
          dst[2] = src[2];
        }
        return;
    }
  }
  const std::size_t step = std::size_t{channels} * 2;
  for (std::uint32_t x = 0; x < width; ++x, dst += 3, src += step) {
    if (channels <= 2) {
      dst[0] = dst[1] = dst[2] = reduce16(src);
    } else {
      dst[0] = reduce16(src);
      dst[1] = reduce16(src + 2);
      dst[2] = reduce16(src + 4);
    }
  }
}

}  // namespace tvx
