/*
 * Opens a path read-only without blocking, checks with fstat on the open descriptor itself that it
 * is a regular file, then switches the descriptor back to blocking reads and returns it with its
 * size.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/text.h"

namespace tvx {

std::string OpenFileError::text() const { return code == 0 ? std::string("not a regular file") : os_error_text(code); }

Result<RegularFile, OpenFileError> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(OpenFileError{errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(OpenFileError{errno});
  // A directory gets its own code, EISDIR; every other kind of file that is not regular gets 0,
  // which text() words as not a regular file.
  if (S_ISDIR(st.st_mode)) return fail(OpenFileError{EISDIR});
  if (!S_ISREG(st.st_mode)) return fail(OpenFileError{0});
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(OpenFileError{errno});
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace tvx
