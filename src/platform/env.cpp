/*
 * Reports OS facts as nullopt, false or zero on failure, never by exception: environment
 * variables, the executable's path from /proc/self/exe, file status and size, and thread names.
 * library_search_dirs lists the executable's folder, then each LD_LIBRARY_PATH entry cut by
 * split_search_path; the two-argument form takes both inputs from its caller, the no-argument form
 * from the process.
 */
#include "platform/env.h"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

namespace tvx {

std::optional<std::string> env_var(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view need not be, hence the copy.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  return std::string(value);
}

EnvLookup process_env() {
  return [](std::string_view name) { return env_var(name); };
}

bool set_env_var(std::string_view name, std::string_view value) {
  const std::string key(name);
  const std::string text(value);
  // Its one use sets ORT_DYLIB_PATH once, before the runtime library loads, on the thread
  // that then loads it; no other thread reads the environment meanwhile.
  return ::setenv(key.c_str(), text.c_str(), 1) == 0;  // NOLINT(concurrency-mt-unsafe)
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> executable_dir() {
  auto path = executable_path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

bool is_file(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::is_regular_file(status);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::vector<std::filesystem::path> split_search_path(std::string_view value) {
  std::vector<std::filesystem::path> dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = value.find(kLibrarySearchSeparator, start);
    // For "a::b" this yields "a", then "" at the doubled colon, then "b", where end is npos and
    // substr takes the rest; an empty value gives one empty path.
    dirs.emplace_back(std::string(value.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return dirs;
}

std::vector<std::filesystem::path> library_search_dirs(const std::optional<std::filesystem::path>& exe_dir,
                                                       const std::optional<std::string>& search_var_value) {
  std::vector<std::filesystem::path> dirs;
  if (exe_dir) dirs.push_back(*exe_dir);
  if (search_var_value) {
    for (auto& dir : split_search_path(*search_var_value)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<std::filesystem::path> library_search_dirs() {
  return library_search_dirs(executable_dir(), env_var(kLibrarySearchVar));
}

bool set_current_thread_name(std::string_view name) {
  constexpr std::size_t kLimit = 15;  // Linux keeps 16 bytes of a thread's name, its NUL included
  std::size_t len = name.size() < kLimit ? name.size() : kLimit;
  // Never cut a UTF-8 sequence in half: back off over continuation bytes.
  if (len < name.size()) {
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  }
  const std::string cut(name.substr(0, len));
  return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

}  // namespace tvx
