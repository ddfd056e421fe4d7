// Reading a PNG or JPEG frame's file whole into a reader's buffer, held to the decode
// budget (io/read.h), before its bytes are decoded from memory.
//
// Reads until end of file: the size on disk is only a first guess, so a file that
// grows or shrinks meanwhile still reads whole. One larger than the budget is refused
// ("Memory limit exceeded"), before its first byte when its size says so, or once it has
// grown past it. Only a regular file is read (see open_regular_file).
#pragma once

#include <cstddef>
#include <filesystem>

#include "io/frame.h"
#include "io/read.h"

namespace tvx {

// The number of bytes read into buf.file, which is kept when large enough, else
// replaced. Errors: Io, or Decode for a file over the budget. May throw std::bad_alloc.
FrameResult<std::size_t> read_whole_file(const std::filesystem::path& path, Format format, ReadBuffers& buf);

}  // namespace tvx
