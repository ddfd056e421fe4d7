#include "pipeline/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tvx {
namespace {

TEST(Channel, DeliversInOrderThenReportsClosedAfterSenderRelease) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
  tx.release();
  auto a = rx.recv();
  auto b = rx.recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(**a, 1);
  EXPECT_EQ(**b, 2);
  EXPECT_FALSE(rx.recv());
  EXPECT_FALSE(rx.recv());
}

TEST(Channel, SendAfterReceiverReleaseHandsTheMessageBack) {
  auto [tx, rx] = make_channel<int>(2);
  rx.release();
  auto back = tx.send(7);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 7);
}

TEST(Channel, ReleasingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      if (tx.send(i)) {
        failed = true;
        return;
      }
      ++sent;
    }
  });
  while (sent < 2) std::this_thread::yield();
  rx.release();  // the sender is blocked on the third message, or about to be
  sender.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(sent, 2);
}

TEST(Channel, ReleasingTheLastSenderWakesABlockedReceiver) {
  auto [tx, rx] = make_channel<int>(2);
  Sender<int> second = tx;  // two senders: the channel closes when both are gone
  std::thread receiver([rx = std::move(rx)]() mutable {
    int got = 0;
    while (rx.recv()) ++got;
    EXPECT_EQ(got, 1);
  });
  EXPECT_FALSE(second.send(1));
  tx.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  second.release();
  receiver.join();
}

TEST(Channel, HoldsAtMostItsCapacity) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> sent{0};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 5; ++i) {
      tx.send(i);
      ++sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent, 2);  // blocked on the third
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  sender.join();
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace tvx
