// The checks an EXR file passes before OpenEXR reads its headers.
//
// First the identifier (magic number and format version 2), so that the common ways a
// file is not an EXR at all get their fixed wording. Then a walk over the headers ahead
// of OpenEXR, which allocates for a length it reads from the file before it reads what
// the length announces: a length that runs past the end of the file is refused here, so
// that a small file cannot make it allocate gigabytes. The walk takes each value's
// length the way OpenEXR does (fixed for most types, the size field for a few, the
// value's own contents for channel lists and previews); where it cannot follow, it
// stops and leaves the verdict to OpenEXR.
//
// Reads only through `read_at`, and only forward: each read starts past the one
// before, and a read that finds no byte is the last. What `read_at` throws passes
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "io/exr.h"
#include "platform/result.h"

namespace tvx::exr {

// Up to n bytes of the file at offset `at` into `out`; fewer only at its end.
using ReadAt = std::function<std::size_t(std::uint64_t at, char* out, std::size_t n)>;

// Errors: Invalid "file identifier missing" or "reference to missing bytes";
// NotSupported "file versions other than 2.0 are not supported".
Result<void, ExrReadError> prewalk_headers(const ReadAt& read_at, std::uint64_t file_bytes);

}  // namespace tvx::exr
