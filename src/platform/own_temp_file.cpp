#include "platform/own_temp_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace tvx {

namespace {

// The table a signal handler reads. A slot's path is written while the slot is
// kWriting and read only after the slot is seen kListed, so neither side ever reads a
// half-written path; the handler takes a slot as kRemoving for good, so its owner
// cannot reuse it while the handler reads it.
enum SlotState : int { kFree = 0, kWriting, kListed, kRemoving };

struct Slot {
  std::atomic<int> state{kFree};
  std::array<char, PATH_MAX> path{};
  std::uint64_t check = 0;  // of the path, written and read as it is
};

// FNV-1a over the path's bytes. The handler also runs on a fault, after which any
// memory may be overwritten: a slot whose path no longer matches its check is left
// alone rather than unlinking whatever it now names.
std::uint64_t path_check(const char* path, std::size_t size) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ static_cast<unsigned char>(path[i])) * 0x100000001B3ull;
  return h;
}

bool path_intact(const Slot& slot) {
  std::size_t size = 0;
  while (size < slot.path.size() && slot.path[size] != '\0') ++size;
  return size > 0 && size < slot.path.size() && path_check(slot.path.data(), size) == slot.check;
}

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

std::array<Slot, kCoveredTempFiles> g_slots;
// Creates between their open and their listing; the handler waits for them.
std::atomic<int> g_creating{0};
std::atomic<bool> g_removed{false};

int list_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kWriting)) continue;
    std::memcpy(g_slots[i].path.data(), text.c_str(), text.size() + 1);
    g_slots[i].check = path_check(text.data(), text.size());
    g_slots[i].state.store(kListed);
    return static_cast<int>(i);
  }
  return -1;
}

void unlist(int slot) {
  if (slot < 0) return;
  // Fails only when the handler has taken the slot: it is then the handler's.
  int expected = kListed;
  g_slots[static_cast<std::size_t>(slot)].state.compare_exchange_strong(expected, kFree);
}

// No signal handler runs on this thread while it lives, so a handler that waits for
// this thread's create never waits on itself.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace

Result<OwnTempFile, OwnTempFile::CreateError> OwnTempFile::create(
    const std::function<std::filesystem::path(int)>& name_for_try, int tries) {
  CreateError last{{}, EEXIST};
  for (int i = 0; i < tries && last.error == EEXIST; ++i) {
    last.path = name_for_try(i);
    const SignalsHeld held;
    g_creating.fetch_add(1);
    if (g_removed.load()) {
      g_creating.fetch_sub(1);
      return fail(CreateError{std::move(last.path), EINTR});
    }
    UniqueFd fd(::open(last.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    last.error = errno;
    const int slot = fd.get() >= 0 ? list_path(last.path) : -1;
    g_creating.fetch_sub(1);
    if (fd.get() >= 0) return OwnTempFile(std::move(last.path), std::move(fd), slot);
  }
  return fail(std::move(last));
}

void remove_own_temp_files() noexcept {
  g_removed.store(true);
  // A create on another thread finishes within a system call; one stuck there (a
  // hung network folder) must not keep the process from ending: a second at most,
  // where a local create takes microseconds.
  for (int waited_ms = 0; g_creating.load() > 0 && waited_ms < 1000; ++waited_ms) ::poll(nullptr, 0, 1);
  for (Slot& slot : g_slots) {
    int expected = kListed;
    if (slot.state.compare_exchange_strong(expected, kRemoving) && path_intact(slot)) ::unlink(slot.path.data());
  }
}

OwnTempFile::OwnTempFile(std::filesystem::path path, UniqueFd fd, int slot)
    : path_(std::move(path)), fd_(std::move(fd)), owned_(true), slot_(slot) {}

OwnTempFile::OwnTempFile(OwnTempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      owned_(std::exchange(other.owned_, false)),
      slot_(std::exchange(other.slot_, -1)) {}

// Unlisted only after the unlink: a signal in between finds the file gone, where the
// other order could leave it.
OwnTempFile::~OwnTempFile() {
  if (owned_) ::unlink(path_.c_str());
  unlist(slot_);
}

int OwnTempFile::write_all(const void* data, std::size_t size) const {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Pieces of 1 GiB: POSIX leaves a count above SSIZE_MAX to the system, and Linux
    // moves at most 0x7ffff000 bytes a call.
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
  unlist(std::exchange(slot_, -1));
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
