// A few worker threads that one owner keeps for a run and hands jobs of independent
// parts: run(parts, body) calls body(0) .. body(parts - 1), spread over the workers
// and the calling thread, and returns when every part has finished. A body may take
// the slot it runs on as well (0 the caller, 1.. the workers; one part per slot at a
// time), to keep scratch per slot. The calling
// thread takes parts too, so a worker that is slow to wake delays nothing it has not
// claimed. One job at a time (concurrent run calls wait for each other); a body must
// not call run on its own pool. Threads that cannot be started leave a smaller pool,
// down to the caller alone, never an error. An exception thrown by a body is caught
// where it was thrown; once every part has ended, run rethrows the first one on the
// calling thread, so no exception escapes a worker. The destructor stops and joins
// the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tvx {

class WorkerPool {
 public:
  // `threads` counts the calling thread: 0 or 1 starts no worker. Workers are named
  // `name` (cut to the OS limit).
  WorkerPool(std::size_t threads, std::string_view name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads a job runs on: the workers that started, plus the caller.
  std::size_t threads() const { return workers_.size() + 1; }

  using SlotBody = std::function<void(std::size_t part, std::size_t slot)>;
  void run(std::size_t parts, const SlotBody& body);
  void run(std::size_t parts, const std::function<void(std::size_t)>& body);

 private:
  void work(std::size_t slot);
  // Runs claimed parts while any is left; called and returns with `lock` held.
  void run_parts(std::unique_lock<std::mutex>& lock, std::size_t slot);

  std::mutex job_mutex_;  // one job at a time
  std::mutex mutex_;      // guards everything below
  std::condition_variable wake_;
  std::condition_variable finished_;
  const SlotBody* body_ = nullptr;
  std::size_t parts_ = 0;
  std::size_t next_ = 0;  // first unclaimed part
  std::size_t done_ = 0;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last member: started after the state above
};

// The worker count for a pool that should use up to `wanted` threads: at least 1, at
// most the processors the process may run on (when known; platform/processors.h).
std::size_t pool_threads(std::size_t wanted);

}  // namespace tvx
