// Calls that a fault could leave blocked for good (an open or a read on a FIFO) run on
// a thread of their own and are waited for a bounded time, and a wait for a state that a
// fault could leave unreached is bounded too, so that such a fault fails its test
// instead of hanging the suite. The bounds only catch hangs: nothing here assumes how
// long anything takes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace tvx::test {

// Runs `call` and waits up to `limit` for it; true when it returned in time. When it
// did not, `unblock` is called every 100 ms until it returns, and the thread is joined.
template <class Call, class Unblock>
bool returns_within(std::chrono::seconds limit, Call call, Unblock unblock) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    call();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) unblock();
  worker.join();
  return in_time;
}

// Waits until `ready()` holds, giving up after `limit`; whether it held.
template <class Ready>
bool comes_true_within(std::chrono::seconds limit, Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Frees a reader blocked on the FIFO at `path`: opening the write end lets its open
// return, and closing it again gives its read an end of file.
inline void release_fifo_reader(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace tvx::test
