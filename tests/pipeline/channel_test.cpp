#include "pipeline/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tvx {
namespace {

TEST(Channel, DeliversInOrderThenReportsClosedAfterSenderRelease) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)).sent());
  EXPECT_TRUE(tx.send(std::make_unique<int>(2)).sent());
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
  EXPECT_FALSE(back.sent());
  ASSERT_TRUE(back.refused);
  EXPECT_EQ(*back.refused, 7);
}

TEST(Channel, ReleasingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      if (!tx.send(i).sent()) {
        failed = true;
        return;
      }
      ++sent;
    }
  });
  // Blocked on the third message; a channel that held more would let the sender finish.
  while (rx.blocked_senders() == 0 && sent < 10) std::this_thread::yield();
  rx.release();
  sender.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(sent, 2);
}

TEST(Channel, ReleasingTheLastSenderWakesABlockedReceiver) {
  auto [tx, rx] = make_channel<int>(2);
  Sender<int> second = tx;  // two senders: the channel closes when both are gone
  std::atomic<int> got{0};
  std::atomic<bool> ended{false};
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (rx.recv()) ++got;
    ended = true;
  });
  EXPECT_TRUE(second.send(1).sent());
  tx.release();
  // With one sender left the receiver takes the message and waits for more.
  while (!second.receiver_blocked() && !ended) std::this_thread::yield();
  EXPECT_FALSE(ended);
  EXPECT_EQ(got, 1);
  second.release();
  receiver.join();
  EXPECT_EQ(got, 1);
}

TEST(Channel, HoldsAtMostItsCapacity) {
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<int> sent{0};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(tx.send(i).sent());
      ++sent;
    }
  });
  // A channel that held more would let the sender finish instead of blocking.
  while (rx.blocked_senders() == 0 && sent < 5) std::this_thread::yield();
  EXPECT_EQ(rx.blocked_senders(), 1u);
  EXPECT_EQ(sent, 2);  // blocked on the third
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  sender.join();
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace tvx
