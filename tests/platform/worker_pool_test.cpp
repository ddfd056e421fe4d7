#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/pinned_thread.h"
#include "platform/processors.h"

namespace tvx {
namespace {

// Every part runs exactly once, for pools of every size and jobs smaller and larger
// than the pool; the same pool serves job after job.
TEST(WorkerPool, RunsEveryPartOnce) {
  for (std::size_t threads : {0u, 1u, 2u, 4u, 8u}) {
    WorkerPool pool(threads, "test-pool");
    EXPECT_EQ(pool.threads(), threads > 1 ? threads : 1u);
    for (std::size_t parts : {0u, 1u, 2u, 3u, 7u, 64u}) {
      for (int job = 0; job < 50; ++job) {
        std::vector<std::atomic<int>> runs(parts);
        pool.run(parts, [&](std::size_t part) { runs[part].fetch_add(1); });
        for (std::size_t p = 0; p < parts; ++p) ASSERT_EQ(runs[p].load(), 1) << threads << " " << parts;
      }
    }
  }
}

// A body that takes its slot gets one below threads(), and no slot runs two parts at
// once, so per-slot scratch is safe.
TEST(WorkerPool, SlotsRunOnePartAtATime) {
  for (std::size_t threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads, "test-pool");
    for (std::size_t parts : {1u, 3u, 8u, 9u, 1000u}) {
      std::vector<std::atomic<int>> runs(parts);
      std::vector<std::atomic<bool>> busy(pool.threads());
      std::atomic<bool> overlap{false}, bad_slot{false};
      pool.run(parts, [&](std::size_t part, std::size_t slot) {
        if (slot >= busy.size()) {
          bad_slot = true;
          return;
        }
        if (busy[slot].exchange(true)) overlap = true;
        runs[part].fetch_add(1);
        busy[slot] = false;
      });
      for (std::size_t p = 0; p < parts; ++p) EXPECT_EQ(runs[p].load(), 1) << p;
      EXPECT_FALSE(overlap.load());
      EXPECT_FALSE(bad_slot.load());
    }
  }
}

// The parts of one job run at the same time: each waits until all have started,
// which would never happen if the caller ran them one after another.
TEST(WorkerPool, PartsRunConcurrently) {
  constexpr std::size_t kThreads = 4;
  WorkerPool pool(kThreads, "test-pool");
  ASSERT_EQ(pool.threads(), kThreads);
  std::mutex m;
  std::condition_variable cv;
  std::size_t started = 0;
  std::set<std::thread::id> ids;
  bool all_met = true;
  pool.run(kThreads, [&](std::size_t) {
    std::unique_lock lock(m);
    ids.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == kThreads; })) all_met = false;
  });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(ids.size(), kThreads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);  // the caller takes parts too
}

// A throwing part does not stop the others; run rethrows the first failure on the
// caller once every part has ended, and the pool keeps working.
TEST(WorkerPool, FailureReachesTheCallerAfterEveryPart) {
  WorkerPool pool(4, "test-pool");
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.run(16,
                        [&](std::size_t part) {
                          if (part % 5 == 2) throw std::runtime_error("part failed");
                          finished.fetch_add(1);
                        }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 13);
  std::atomic<int> again{0};
  pool.run(8, [&](std::size_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 8);
}

// Two owners' threads sharing one pool take turns; no part is lost or doubled.
TEST(WorkerPool, ConcurrentCallersTakeTurns) {
  WorkerPool pool(3, "test-pool");
  std::atomic<long> total{0};
  auto caller = [&] {
    for (int job = 0; job < 200; ++job)
      pool.run(5, [&](std::size_t part) { total.fetch_add(static_cast<long>(part) + 1); });
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2L * 200 * 15);
}

TEST(WorkerPool, ThreadCountStaysWithinTheProcessorsTheProcessMayUse) {
  EXPECT_EQ(pool_threads(0), 1u);
  EXPECT_EQ(pool_threads(1), 1u);
  EXPECT_GE(pool_threads(4), 1u);
  EXPECT_LE(pool_threads(4), 4u);
  if (const auto processors = available_processors()) {
    EXPECT_EQ(pool_threads(100000), *processors);
  }
  EXPECT_EQ(test::call_pinned(2, [] { return pool_threads(4); }).value_or(2), 2u);
}

}  // namespace
}  // namespace tvx
