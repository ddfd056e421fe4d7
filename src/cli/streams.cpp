/*
 * Wraps a C stream so that each write, flush and close records the first failure's errno in an
 * atomic, which finish returns. standard_output and standard_error each return one function-local
 * static FileStream, made on first call.
 */
#include "cli/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace tvx {

void FileStream::write(std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::ferror(file_) != 0) note_failure();
}

void FileStream::flush() {
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) note_failure();
}

int FileStream::finish() {
  flush();
  const int fd = ::fileno(file_);
  if (fd >= 0) {
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (::close(fd) != 0 && errno != EINTR) note_failure();
    if (null.get() >= 0) ::dup2(null.get(), fd);
  }
  return error_.load();
}

void FileStream::note_failure() {
  int none = 0;
  // The exchange from 0 keeps only the first errno; a failure that left errno at 0 is stored as
  // EIO, so finish never returns 0 after one.
  error_.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

OutStream& standard_output() {
  static FileStream stream(stdout);
  return stream;
}

OutStream& standard_error() {
  static FileStream stream(stderr);
  return stream;
}

}  // namespace tvx
