/*
 * Serves OpenEXR's reads from a shared descriptor by positioned reads. The stream keeps its own
 * position and a buffer window of buf_len_ bytes at buf_pos_. Failures are written to the shared
 * status before the exception is thrown.
 */
#include "io/exr_stream.h"

#include <unistd.h>

#include <OpenEXR/IexBaseExc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "io/exr_failure.h"
#include "platform/text.h"

namespace tvx::exr {

Stream::Stream(const std::filesystem::path& path, int fd, StreamStatus& status)
    : Imf::IStream(path.c_str()), status_(status), fd_(fd) {}

std::size_t Stream::read_at(std::uint64_t at, char* out, std::size_t n) {
  // A chunk offset from the file can lie past any offset the system takes: no bytes
  // are there, as past the end.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // A start past the system's largest offset reads nothing. The clamp below keeps at + n from
  // passing that limit.
  if (at > kMaxOffset) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxOffset - at));
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      // An interrupted call is retried at the same offset, since got has not moved.
      if (errno == EINTR) continue;
      status_.os_error = errno;
      throw Iex::IoExc(os_error_message(errno));
    }
    // Zero bytes means end of file, so the caller gets a short count rather than an error.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool Stream::read(char c[], int n) {
  if (n < 0) missing();
  auto want = static_cast<std::size_t>(n);
  while (want > 0) {
    // For example, with the window at [1000, 66536), pos_ 1500 and want 100, this copies 100 bytes
    // from offset 500 of the buffer.
    if (pos_ >= buf_pos_ && pos_ < buf_pos_ + buf_len_) {
      const std::size_t off = static_cast<std::size_t>(pos_ - buf_pos_);
      const std::size_t take = std::min(want, buf_len_ - off);
      std::memcpy(c, buf_.get() + off, take);
      c += take;
      pos_ += take;
      want -= take;
      continue;
    }
    if (want >= kDirectRead) {
      const std::size_t got = read_at(pos_, c, want);
      pos_ += got;
      if (got < want) missing();
      return true;
    }
    // A refill moves the window to pos_. Because seekg alone leaves the window in place, a seek
    // back into it is served without a read.
    buf_pos_ = pos_;
    buf_len_ = read_at(pos_, buf_.get(), kBufSize);
    if (buf_len_ == 0) missing();
  }
  return true;
}

void Stream::missing() {
  status_.missing_bytes = true;
  throw Iex::InputExc(kMissingBytes);
}

}  // namespace tvx::exr
