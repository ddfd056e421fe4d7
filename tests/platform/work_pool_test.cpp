#include "platform/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tvx {
namespace {

TEST(WorkPool, RunsEveryIndexOnceWithOneTaskPerSlotAtATime) {
  for (unsigned threads : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(threads);
    WorkPool pool(threads, "test-pool");
    ASSERT_GE(pool.slots(), 1u);
    ASSERT_LE(pool.slots(), threads);
    // Many jobs in a row, of every size around the number of slots.
    for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      auto busy = std::make_unique<std::atomic<bool>[]>(pool.slots());
      std::atomic<bool> overlap{false}, bad_slot{false};
      pool.run(count, [&](std::size_t i, unsigned slot) {
        if (slot >= pool.slots()) {
          bad_slot = true;
          return;
        }
        if (busy[slot].exchange(true)) overlap = true;
        runs[i].fetch_add(1);
        busy[slot] = false;
      });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_FALSE(overlap.load());
      EXPECT_FALSE(bad_slot.load());
    }
  }
}

// Two tasks that each wait for the other to start finish only when they run at once.
TEST(WorkPool, WorkersRunBesideTheCaller) {
  WorkPool pool(4, "test-pool");
  if (pool.slots() < 2) GTEST_SKIP() << "the system started no worker";
  std::atomic<int> started{0};
  std::atomic<bool> met{true};
  pool.run(2, [&](std::size_t, unsigned) {
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < 2) {
      if (std::chrono::steady_clock::now() > deadline) {
        met = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(met.load());
}

// A task's exception reaches the caller, after every other index has run; the pool
// then takes the next job as usual.
TEST(WorkPool, RethrowsATasksExceptionAfterTheJob) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    WorkPool pool(threads, "test-pool");
    std::vector<std::atomic<int>> runs(50);
    try {
      pool.run(runs.size(), [&](std::size_t i, unsigned) {
        runs[i].fetch_add(1);
        if (i == 7) throw std::runtime_error("task 7 failed");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 7 failed");
    }
    if (threads > 1) {
      for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
    std::atomic<int> after{0};
    pool.run(10, [&](std::size_t, unsigned) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 10);
  }
}

}  // namespace
}  // namespace tvx
