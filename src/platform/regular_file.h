// Opening a file read from outside (frames, prompt features, tokenizer files) for
// reading, refusing anything that is not a regular file: a FIFO put where a file is
// expected would block the open for good, and a device such as /dev/zero would read
// without end. Links are followed. The refusal happens without blocking and without
// reading a byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace tvx {

struct RegularFile {
  UniqueFd fd;             // blocking reads, close-on-exec
  std::uint64_t size = 0;  // as fstat gave it when opened
};

struct OpenFileError {
  // The errno of the failed call; EISDIR for a directory; 0 for any other kind of
  // file that is not a regular one (FIFO, socket, device).
  int code = 0;

  // "<system message> (os error N)", or "not a regular file" when code is 0.
  std::string text() const;
};

Result<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path);

}  // namespace tvx
