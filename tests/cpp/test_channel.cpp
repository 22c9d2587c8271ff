// The bounded channel between the record decode thread and its consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "channel.hpp"

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to finish its step.
constexpr auto kSettle = 100ms;

TEST(Channel, DeliversInOrderAndBlocksOnlyWhenFull) {
  auto [tx, rx] = channel::bounded<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));

  std::atomic<int> sent_third{0};
  std::thread producer([&, tx = std::move(tx)]() mutable { sent_third = tx.send(3) ? 1 : -1; });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(sent_third.load(), 0) << "a send into a full channel must wait";

  EXPECT_EQ(rx.receive(), std::optional<int>(1));
  producer.join();
  EXPECT_EQ(sent_third.load(), 1);
  EXPECT_EQ(rx.receive(), std::optional<int>(2));
  EXPECT_EQ(rx.receive(), std::optional<int>(3));
  // The producer's end went away with the thread: the empty channel now fails at once.
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, MessagesSentBeforeTheSenderCloseAreStillReceived) {
  auto [tx, rx] = channel::bounded<int>(3);
  ASSERT_TRUE(tx.send(7));
  ASSERT_TRUE(tx.send(8));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.receive(), std::optional<int>(7));
  EXPECT_EQ(rx.receive(), std::optional<int>(8));
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, SendFailsAtOnceWhenTheReceiverIsGone) {
  auto [tx, rx] = channel::bounded<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, BlockedSendWakesAndFailsWhenTheReceiverGoes) {
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<int> outcome{0};
  std::thread producer([&, tx = std::move(tx)]() mutable { outcome = tx.send(2) ? 1 : -1; });
  std::this_thread::sleep_for(kSettle);
  ASSERT_EQ(outcome.load(), 0);
  { auto gone = std::move(rx); }
  producer.join();
  EXPECT_EQ(outcome.load(), -1);
}

TEST(Channel, BlockedReceiveWakesAndFailsWhenTheSenderGoes) {
  auto [tx, rx] = channel::bounded<int>(2);
  std::atomic<int> outcome{0};
  std::thread consumer(
      [&, rx = std::move(rx)]() mutable { outcome = rx.receive().has_value() ? 1 : -1; });
  std::this_thread::sleep_for(kSettle);
  ASSERT_EQ(outcome.load(), 0);
  { auto gone = std::move(tx); }
  consumer.join();
  EXPECT_EQ(outcome.load(), -1);
}

TEST(Channel, DroppingTheReceiverDestroysQueuedMessages) {
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = channel::bounded<std::shared_ptr<int>>(2);
  ASSERT_TRUE(tx.send(token));
  ASSERT_TRUE(tx.send(token));
  EXPECT_EQ(token.use_count(), 3);
  { auto gone = std::move(rx); }
  // The sender still holds the shared state; the messages must not wait for it.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(tx.send(token));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Channel, MoveOnlyMessagesPassThrough) {
  auto [tx, rx] = channel::bounded<std::unique_ptr<std::vector<double>>>(2);
  auto payload = std::make_unique<std::vector<double>>(1000, 2.5);
  const double* data = payload->data();
  ASSERT_TRUE(tx.send(std::move(payload)));
  auto got = rx.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->data(), data) << "the message is moved, never copied";
}

TEST(Channel, ZeroCapacityActsAsOne) {
  auto [tx, rx] = channel::bounded<int>(0);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> done{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    (void)tx.send(2);
    done = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(rx.receive(), std::optional<int>(1));
  EXPECT_EQ(rx.receive(), std::optional<int>(2));
  producer.join();
}

// Many messages through a small channel, both sides racing; order and count
// must survive, and neither side may hang when the other ends.
TEST(Channel, ConcurrentStreamKeepsOrder) {
  constexpr int kCount = 20000;
  auto [tx, rx] = channel::bounded<int>(2);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) {
      if (!tx.send(i)) return;
    }
  });
  int expected = 0;
  while (auto v = rx.receive()) {
    ASSERT_EQ(*v, expected);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

TEST(Channel, ReceiverLeavingMidStreamStopsTheProducer) {
  auto [tx, rx] = channel::bounded<int>(2);
  std::atomic<int> sent{0};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0;; ++i) {
      if (!tx.send(i)) return;
      ++sent;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(rx.receive(), std::optional<int>(i));
  { auto gone = std::move(rx); }
  producer.join();
  // At most the two queued messages went out beyond what was received.
  EXPECT_GE(sent.load(), 100);
  EXPECT_LE(sent.load(), 102);
}

}  // namespace
