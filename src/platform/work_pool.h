// A small, fixed set of worker threads that share out the indices of one job at a
// time with the thread that hands the job in. The workers live as long as the pool
// and are joined by its destructor. Nothing escapes a worker: an exception thrown by
// a task is caught where it was thrown and rethrown to the caller of run().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tvx {

class WorkPool {
 public:
  // task(index, slot): slot 0 is the calling thread, 1.. the workers, so a task can
  // keep scratch per slot. A slot runs one task at a time.
  using Task = std::function<void(std::size_t index, unsigned slot)>;

  // `threads` counts the caller, so threads - 1 workers are started, named `name`.
  // A worker the system refuses to start is done without: the pool runs on fewer.
  WorkPool(unsigned threads, std::string_view name);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Slots that may run tasks: the workers started, plus the caller.
  unsigned slots() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Runs task(i, slot) for every i in [0, count) and returns when all have
  // returned; the first exception a task threw is then rethrown. One caller at a time.
  void run(std::size_t count, const Task& task);

 private:
  void work(unsigned slot);
  void drain(unsigned slot);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const Task* task_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;          // next index to hand out
  std::uint64_t generation_ = 0;  // one per job
  unsigned working_ = 0;          // workers still on the current job
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace tvx
