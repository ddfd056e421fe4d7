#include "platform/own_temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

namespace tvx {

Result<OwnTempFile, OwnTempFile::CreateError> OwnTempFile::create(
    const std::function<std::filesystem::path(int)>& name_for_try, int tries) {
  CreateError last{{}, EEXIST};
  for (int i = 0; i < tries && last.error == EEXIST; ++i) {
    last.path = name_for_try(i);
    UniqueFd fd(::open(last.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() >= 0) return OwnTempFile(std::move(last.path), std::move(fd));
    last.error = errno;
  }
  return fail(std::move(last));
}

OwnTempFile::OwnTempFile(std::filesystem::path path, UniqueFd fd)
    : path_(std::move(path)), fd_(std::move(fd)), owned_(true) {}

OwnTempFile::OwnTempFile(OwnTempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), owned_(std::exchange(other.owned_, false)) {}

OwnTempFile::~OwnTempFile() {
  if (owned_) ::unlink(path_.c_str());
}

int OwnTempFile::write_all(const void* data, std::size_t size) const {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd_.get(), p, std::min<std::size_t>(size, std::size_t{1} << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return 0;
}

int OwnTempFile::sync() const { return ::fsync(fd_.get()) == 0 ? 0 : errno; }

int OwnTempFile::close() { return fd_.close() == 0 ? 0 : errno; }

int OwnTempFile::rename_onto(const std::filesystem::path& final_path) {
  if (::rename(path_.c_str(), final_path.c_str()) != 0) return errno;
  owned_ = false;
  return 0;
}

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Where the random device is missing, the clock still keeps tokens apart between runs.
std::uint64_t token_seed() {
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (std::uint64_t{device()} << 32) | device();
  } catch (const std::exception&) {
  }
  return seed;
}

}  // namespace

std::string temp_name_token() {
  static const std::uint64_t seed = token_seed();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t r = splitmix64(seed + counter.fetch_add(1, std::memory_order_relaxed));
  char text[48];
  std::snprintf(text, sizeof text, "%ld-%08x", static_cast<long>(::getpid()), static_cast<unsigned>(r >> 32));
  return text;
}

std::string fitted_temp_name(std::string_view name, std::string_view suffix, std::size_t name_max) {
  std::size_t keep = name.size();
  if (keep + suffix.size() > name_max) {
    keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    // Back to the first byte of a character cut in two (at most three steps in UTF-8).
    for (int step = 0; step < 3 && keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0U) == 0x80U; ++step)
      --keep;
  }
  std::string fitted(name.substr(0, keep));
  fitted += suffix;
  return fitted;
}

std::size_t name_max_in(const std::filesystem::path& dir) {
  const long max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : 255;
}

}  // namespace tvx
