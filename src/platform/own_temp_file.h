// A temporary file beside its final name, private to this process: created with
// O_EXCL and O_NOFOLLOW, so that a file or a link already at the name (a planted
// one, another run's) counts as taken, never as something to write through. Removed
// when the owner goes unless it was renamed into place, so no failure leaves it.
//
// A process cut short by a signal runs no destructor, so every such file is also
// listed, while it exists under its temporary name, in a fixed table that a signal
// handler can read: remove_own_temp_files() unlinks what it lists (process_start.h
// calls it on every signal that ends the process, faults included). The table has kCoveredTempFiles slots, more
// than a run ever holds at once; a file created while all are taken, or whose path
// does not fit a slot, still works and is only not covered. A file leaves the table
// once it is renamed into place or removed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace tvx {

inline constexpr std::size_t kCoveredTempFiles = 32;

class OwnTempFile {
 public:
  // Tries the names `name_for_try(0)`, `name_for_try(1)`, ... until one is free, at
  // most `tries` of them. Fails with the errno of the last attempt, with the path it
  // tried (EEXIST when every name was taken; EINTR once remove_own_temp_files has
  // run, as nothing created after it would be removed).
  struct CreateError {
    std::filesystem::path path;
    int error = 0;
  };
  // Names that carry temp_name_token() all but never collide; the bound only keeps a
  // folder full of planted names from holding the caller in the loop.
  static Result<OwnTempFile, CreateError> create(const std::function<std::filesystem::path(int)>& name_for_try,
                                                 int tries = 16);

  OwnTempFile(OwnTempFile&& other) noexcept;
  OwnTempFile(const OwnTempFile&) = delete;
  OwnTempFile& operator=(const OwnTempFile&) = delete;
  OwnTempFile& operator=(OwnTempFile&&) = delete;
  ~OwnTempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Each returns 0 or an errno.
  int write_all(const void* data, std::size_t size) const;
  int sync() const;
  int close();
  // Replaces `final_path` (a link there included, not followed).
  int rename_onto(const std::filesystem::path& final_path);

 private:
  OwnTempFile(std::filesystem::path path, UniqueFd fd, int slot);

  std::filesystem::path path_;
  UniqueFd fd_;
  bool owned_;
  int slot_;  // in the table of covered files; -1 when not covered
};

// Unlinks every temporary file of this process that is still under its temporary
// name, and only those whose path still matches the check taken when it was listed
// (after a fault, memory may have been overwritten). Async-signal-safe: no
// allocation, no lock. Waits a moment at most for a create running on another
// thread, whose file it would otherwise miss; afterwards OwnTempFile::create
// refuses. Meant for a process about to end.
void remove_own_temp_files() noexcept;

// A short text that tells this process's temporary names apart from any other's:
// the pid and a random part, new at every call.
std::string temp_name_token();

// `name` followed by `suffix`, with `name` cut short, at a UTF-8 character boundary,
// where the whole would pass `name_max` bytes: a private name for a file whose final
// name is `name`, within the file system's limit however long that final name is.
std::string fitted_temp_name(std::string_view name, std::string_view suffix, std::size_t name_max);

// The longest file name, in bytes, that the file system of `dir` takes; 255, the
// common limit, where it does not say. An empty `dir` is the current folder.
std::size_t name_max_in(const std::filesystem::path& dir);

}  // namespace tvx
