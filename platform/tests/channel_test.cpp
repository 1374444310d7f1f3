#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace ch = platform::channel;
using ch::RecvStatus;
using ch::SendStatus;
using namespace std::chrono_literals;

namespace {

// Long enough never to expire on a loaded machine; a hang fails the test
// instead of blocking ctest.
constexpr auto kLong = 10s;

template <class F>
auto run_async(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

template <class T>
bool finishes(std::future<T>& future) {
  return future.wait_for(kLong) == std::future_status::ready;
}

// Catches an off-by-one capacity, a capacity of 0 that blocks for ever, or
// items received out of order.
TEST(Channel, BoundedHoldsExactlyItsCapacityInOrder) {
  for (std::size_t capacity : {1u, 2u, 4u, 7u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = ch::bounded<int>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      ASSERT_EQ(tx.try_send(static_cast<int>(i)), SendStatus::Sent);
    }
    int item = -1;
    EXPECT_EQ(tx.try_send(item), SendStatus::Full);
    for (std::size_t i = 0; i < capacity; ++i) {
      ASSERT_EQ(rx.try_recv(item), RecvStatus::Received);
      EXPECT_EQ(item, static_cast<int>(i));
    }
    EXPECT_EQ(rx.try_recv(item), RecvStatus::Empty);
    // Freed room is usable again, one item per item taken.
    EXPECT_EQ(tx.try_send(42), SendStatus::Sent);
  }
  auto [tx0, rx0] = ch::bounded<int>(0);
  EXPECT_EQ(tx0.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx0.try_send(2), SendStatus::Full);

  auto [tx, rx] = ch::unbounded<int>();
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::Sent);
  int item = -1;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(rx.try_recv(item), RecvStatus::Received);
    ASSERT_EQ(item, i);
  }
}

// Catches a send that takes (moves from) the item although it was refused.
TEST(Channel, RefusedItemIsLeftWithTheCaller) {
  auto [tx, rx] = ch::bounded<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  ASSERT_EQ(tx.try_send(first), SendStatus::Sent);
  EXPECT_EQ(first, nullptr);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(second), SendStatus::Full);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
  rx.reset();
  EXPECT_EQ(tx.try_send(second), SendStatus::Disconnected);
  EXPECT_EQ(tx.send(second), SendStatus::Disconnected);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
}

// Catches a receiver that reports disconnection before the queued items are
// delivered, or a copied sender that does not keep the channel open.
TEST(Channel, ReceiverDrainsBeforeDisconnected) {
  auto [tx, rx] = ch::bounded<int>(4);
  {
    ch::Sender<int> copy = tx;
    ASSERT_EQ(copy.try_send(1), SendStatus::Sent);
    ch::Sender<int> assigned;
    assigned = copy;
    ASSERT_EQ(assigned.try_send(2), SendStatus::Sent);
  }
  int item = 0;
  EXPECT_EQ(rx.recv_for(item, 1ms), RecvStatus::Received);
  EXPECT_EQ(item, 1);
  ch::Sender<int> moved = std::move(tx);
  EXPECT_FALSE(static_cast<bool>(tx));
  EXPECT_EQ(tx.try_send(3), SendStatus::Disconnected);
  EXPECT_EQ(rx.try_recv(item), RecvStatus::Received);
  EXPECT_EQ(rx.try_recv(item), RecvStatus::Empty);
  EXPECT_EQ(rx.recv_for(item, 1ms), RecvStatus::TimedOut);
  ASSERT_EQ(moved.try_send(3), SendStatus::Sent);
  moved.reset();
  EXPECT_EQ(rx.recv(item), RecvStatus::Received);
  EXPECT_EQ(item, 3);
  EXPECT_EQ(rx.recv(item), RecvStatus::Disconnected);
  EXPECT_EQ(rx.try_recv(item), RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_for(item, 1ms), RecvStatus::Disconnected);
}

// Catches a receiver left waiting for ever when the last sender goes away
// while it waits (a lost wake-up), also through recv_for.
TEST(Channel, WaitingReceiverWakesWhenLastSenderLeaves) {
  for (bool timed : {false, true}) {
    auto [tx, rx] = ch::bounded<int>(2);
    ch::Sender<int> second = tx;
    auto waiter = run_async([&rx = rx, timed] {
      int item = 0;
      return timed ? rx.recv_for(item, 60s) : rx.recv(item);
    });
    std::this_thread::sleep_for(5ms);  // lets it wait; the outcome does not depend on it
    tx.reset();
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);  // one sender is left
    second.reset();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), RecvStatus::Disconnected);
  }
}

// Catches a sender left waiting for ever on a full channel whose receiver
// goes away, or one that then reports Sent.
TEST(Channel, WaitingSenderWakesWhenReceiverLeaves) {
  auto [tx, rx] = ch::bounded<std::shared_ptr<int>>(1);
  auto counted = std::make_shared<int>(7);
  ASSERT_EQ(tx.try_send(std::shared_ptr<int>(counted)), SendStatus::Sent);
  auto blocked = std::make_shared<int>(8);
  auto waiter = run_async([&tx = tx, &blocked] { return tx.send(blocked); });
  std::this_thread::sleep_for(5ms);
  rx.reset();
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get(), SendStatus::Disconnected);
  ASSERT_NE(blocked, nullptr);
  // The queued item was released with the receiver.
  EXPECT_EQ(counted.use_count(), 1);
}

// Catches a deadline that overflows the clock (undefined behaviour, and an
// immediate time-out in practice) for the longest timeouts a caller can give.
TEST(Channel, LongestTimeoutsStillReceive) {
  auto [tx, rx] = ch::bounded<int>(1);
  int item = 0;
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(rx.recv_for(item, std::chrono::nanoseconds::max()), RecvStatus::Received);
  ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(rx.recv_for(item, std::chrono::hours::max()), RecvStatus::Received);
  ASSERT_EQ(tx.try_send(3), SendStatus::Sent);
  const std::chrono::duration<double> nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(rx.recv_for(item, nan), RecvStatus::Received);
  EXPECT_EQ(rx.recv_for(item, -1s), RecvStatus::TimedOut);
  auto waiter = run_async([&rx = rx] {
    int got = 0;
    return rx.recv_for(got, std::chrono::duration<double>(1e300));
  });
  tx.reset();
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get(), RecvStatus::Disconnected);
}

// Catches a blocked sender that is not woken when room appears.
TEST(Channel, WaitingSenderProceedsWhenRoomAppears) {
  auto [tx, rx] = ch::bounded<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  auto waiter = run_async([&tx = tx] { return tx.send(2); });
  int item = 0;
  ASSERT_EQ(rx.recv_for(item, kLong), RecvStatus::Received);
  EXPECT_EQ(item, 1);
  ASSERT_TRUE(finishes(waiter));
  EXPECT_EQ(waiter.get(), SendStatus::Sent);
  ASSERT_EQ(rx.recv_for(item, kLong), RecvStatus::Received);
  EXPECT_EQ(item, 2);
}

// Catches lost or duplicated items, a capacity exceeded under contention,
// per-producer reordering, or a disconnection reported while a producer is
// still alive.
TEST(Channel, ManyProducersOneConsumer) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 5000;
  const std::optional<std::size_t> capacities[] = {3, std::nullopt};
  for (const auto& capacity : capacities) {
    auto [tx, rx] = ch::make_channel<std::pair<int, int>>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, sender = tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) {
          // Half blocking, half spinning on try_send, to mix both paths.
          std::pair<int, int> item{p, i};
          if (i % 2 == 0) {
            ASSERT_EQ(sender.send(item), SendStatus::Sent);
          } else {
            while (sender.try_send(item) == SendStatus::Full) std::this_thread::yield();
          }
        }
      });
    }
    tx.reset();
    std::vector<int> next(kProducers, 0);
    std::pair<int, int> item;
    long received = 0;
    RecvStatus status;
    while ((status = rx.recv_for(item, kLong)) == RecvStatus::Received) {
      ASSERT_EQ(item.second, next[static_cast<std::size_t>(item.first)]);
      ++next[static_cast<std::size_t>(item.first)];
      ++received;
    }
    EXPECT_EQ(status, RecvStatus::Disconnected);
    EXPECT_EQ(received, long{kProducers} * kPerProducer);
    for (auto& t : producers) t.join();
  }
}

// Catches ends that are usable after a move or that crash when empty.
TEST(Channel, DefaultAndMovedFromEndsAreDisconnected) {
  ch::Sender<int> tx;
  ch::Receiver<int> rx;
  int item = 0;
  EXPECT_EQ(tx.try_send(1), SendStatus::Disconnected);
  EXPECT_EQ(tx.send(1), SendStatus::Disconnected);
  EXPECT_EQ(rx.try_recv(item), RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv(item), RecvStatus::Disconnected);
  auto [tx2, rx2] = ch::bounded<int>(1);
  ch::Receiver<int> taken = std::move(rx2);
  EXPECT_FALSE(static_cast<bool>(rx2));
  EXPECT_EQ(rx2.try_recv(item), RecvStatus::Disconnected);
  ASSERT_EQ(tx2.try_send(5), SendStatus::Sent);
  ch::Receiver<int> again;
  again = std::move(taken);
  EXPECT_EQ(again.try_recv(item), RecvStatus::Received);
  EXPECT_EQ(item, 5);
}

}  // namespace
