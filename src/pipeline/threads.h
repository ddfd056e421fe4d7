// How the run starts its threads and who owns them. Starting can fail (no resources
// for another thread); the run then stops with an error instead of crashing. Tests
// swap in a starter that refuses on purpose. The threads the run starts itself (the
// model loader, the reader lanes, the writer) belong to a ThreadScope, which joins
// them when asked and at the latest when the scope goes, so no early return leaves
// one running. The others have owners that join them as surely: the writer's helper
// pools their WorkerPool (platform/worker_pool.h), the engine's loading and
// prompt-encoding threads run_scoped_thread (platform/thread.h), a sidecar's keeper
// thread its ChildProcess (platform/process.h), ONNX Runtime's threads its sessions;
// OpenEXR's pool is the library's, kept for the life of the process.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace tvx {

// Starts `body` on a new thread; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

inline ThreadStarter default_thread_starter() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

// Joins every thread it started when it goes out of scope. Declared after what its
// threads write into, which then outlives them, and before the channel ends they may
// wait on, which are then released before the join.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Starts `body` through `starter`; the thread's number for join(). Throws what
  // `starter` throws, holding no thread then.
  std::size_t start(const ThreadStarter& starter, std::function<void()> body) {
    threads_.emplace_back();  // the slot first: a thread once started is always held
    try {
      threads_.back() = starter(std::move(body));
    } catch (...) {
      threads_.pop_back();
      throw;
    }
    return threads_.size() - 1;
  }

  void join(std::size_t thread) {
    if (threads_[thread].joinable()) threads_[thread].join();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace tvx
