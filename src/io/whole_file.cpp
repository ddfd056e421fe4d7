#include "io/whole_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "io/frame_decode.h"
#include "platform/regular_file.h"

namespace tvx {

FrameResult<std::size_t> read_whole_file(const std::filesystem::path& path, Format format, ReadBuffers& buf) {
  auto file = open_regular_file(path);
  if (!file) return fail(io_error_at(path, OsError::of(file.error())));
  if (file->size > kDecodeBudget) return fail(over_budget_error(path, format));
  const int fd = file->fd.get();
  // A byte over the size, so that the read that meets the end needs no bigger block; a
  // size of 0 (a file that does not say) starts at 64 KiB and doubles.
  const std::size_t guess = file->size > 0 ? static_cast<std::size_t>(file->size) + 1 : 65536;
  if (!buf.file || buf.file_capacity < guess) {
    buf.file.reset();  // the old bytes are not needed: free them before the new block
    buf.file_capacity = 0;
    buf.file = std::make_unique_for_overwrite<std::uint8_t[]>(guess);
    buf.file_capacity = guess;
  }
  std::size_t size = 0;
  for (;;) {
    if (size == buf.file_capacity) {
      if (size > kDecodeBudget) return fail(over_budget_error(path, format));
      const std::size_t grown = std::min<std::size_t>(buf.file_capacity * 2, kDecodeBudget + 1);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      std::memcpy(bigger.get(), buf.file.get(), size);
      buf.file = std::move(bigger);
      buf.file_capacity = grown;
    }
    const ssize_t n = ::read(fd, buf.file.get() + size, buf.file_capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_at(path, OsError::last()));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return size;
}

}  // namespace tvx
