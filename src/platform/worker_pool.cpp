/*
 * Runs jobs of independent parts on a fixed set of threads sharing one mutex-guarded cursor: run
 * publishes the body and count, wakes the workers, and claims parts itself through run_parts, as
 * workers do in work. Each ended part increments done_; run waits for done_ to equal parts_, then
 * clears the job and rethrows the first stored error.
 */
#include "platform/worker_pool.h"

#include <optional>
#include <utility>

#include "platform/env.h"
#include "platform/processors.h"

namespace tvx {

WorkerPool::WorkerPool(std::size_t threads, std::string_view name) {
  const std::string thread_name(name);
  if (threads > 1) workers_.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this, thread_name, i] {
        set_current_thread_name(thread_name);
        work(i);
      });
    } catch (...) {
      break;  // no thread could be started: the pool runs on those it has
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void WorkerPool::run(std::size_t parts, const std::function<void(std::size_t)>& body) {
  // The adapter temporary outlives the call, since run returns only after every part ends.
  run(parts, SlotBody([&body](std::size_t part, std::size_t) { body(part); }));
}

void WorkerPool::run(std::size_t parts, const SlotBody& body) {
  if (parts == 0) return;
  const std::lock_guard one_job(job_mutex_);
  std::unique_lock lock(mutex_);
  body_ = &body;
  parts_ = parts;
  next_ = 0;
  done_ = 0;
  error_ = nullptr;
  // With one part or no workers the caller runs everything, so nobody is woken.
  if (parts > 1 && !workers_.empty()) wake_.notify_all();
  run_parts(lock, 0);
  finished_.wait(lock, [this] { return done_ == parts_; });
  // Nothing is left to claim, so a worker that wakes only now goes back to sleep
  // without touching `body`.
  body_ = nullptr;
  parts_ = 0;
  next_ = 0;
  std::exception_ptr error = std::exchange(error_, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void WorkerPool::run_parts(std::unique_lock<std::mutex>& lock, std::size_t slot) {
  while (next_ < parts_) {
    const std::size_t part = next_++;
    const SlotBody& body = *body_;
    // Unlocked while the body runs so other slots can claim parts; body_ stays set until every
    // part is done.
    lock.unlock();
    std::exception_ptr error;
    try {
      body(part, slot);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !error_) error_ = std::move(error);
    if (++done_ == parts_) finished_.notify_all();
  }
}

void WorkerPool::work(std::size_t slot) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || next_ < parts_; });
    if (stopping_) return;
    run_parts(lock, slot);
  }
}

std::size_t pool_threads(std::size_t wanted) {
  const std::optional<std::size_t> processors = available_processors();
  std::size_t n = wanted > 0 ? wanted : 1;
  // For example, wanted 0 on 8 processors gives 1; wanted 16 gives 8.
  if (processors && n > *processors) n = *processors;
  return n;
}

}  // namespace tvx
