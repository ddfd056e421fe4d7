#include "platform/work_pool.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/env.h"

namespace tvx {

WorkPool::WorkPool(unsigned threads, std::string_view name) {
  const std::string thread_name(name);
  for (unsigned slot = 1; slot < threads; ++slot) {
    try {
      workers_.emplace_back([this, slot, thread_name] {
        set_current_thread_name(thread_name);
        try {
          work(slot);
        } catch (...) {
          // Only the lock itself can throw here: a broken invariant, and the job's
          // caller would wait for this worker for ever.
          std::fputs("internal error: a work pool thread lost its lock\n", stderr);
          std::abort();
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; the caller's slot always remains
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkPool::run(std::size_t count, const Task& task) {
  if (workers_.empty() || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    failure_ = nullptr;
    working_ = static_cast<unsigned>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  drain(0);
  std::exception_ptr failure;
  {
    // Every worker must be off this job before `task` goes out of scope.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return working_ == 0; });
    task_ = nullptr;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void WorkPool::work(unsigned slot) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    lock.unlock();
    drain(slot);
    lock.lock();
    if (--working_ == 0) done_.notify_one();
  }
}

// Takes indices of the current job until none is left.
void WorkPool::drain(unsigned slot) {
  for (;;) {
    std::size_t i;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= count_) return;
      i = next_++;
    }
    try {
      (*task_)(i, slot);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }
}

}  // namespace tvx
