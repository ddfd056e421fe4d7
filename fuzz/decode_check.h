// The check behind the PNG and JPEG fuzz targets: decoding any bytes from memory gives
// a frame or a Decode error, never a crash, a leak or an exception; a frame holds
// exactly width*height*3 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "io/read.h"

inline int check_decode(const char* name, tvx::Format format, const std::uint8_t* data, std::size_t size) {
  auto f = tvx::decode_frame(name, format, std::span<const std::uint8_t>(data, size));
  if (f) {
    if (f->width == 0 || f->height == 0) std::abort();
    if (f->rgb.size() != std::size_t{f->width} * f->height * 3) std::abort();
    if (f->file_bytes != size) std::abort();
  } else if (!f.error().is<tvx::FrameError::Decode>()) {
    std::abort();
  } else {
    (void)f.error().message();
  }
  return 0;
}
