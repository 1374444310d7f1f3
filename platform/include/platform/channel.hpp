#pragma once

// Multi-producer, single-consumer channels between the engine's threads.
//
// A channel is bounded (an exact capacity of at least 1) or unbounded. Its
// sending end can be copied: every copy counts as one sender. Its receiving
// end can only be moved. The channel disconnects on one side when every
// sender, or the receiver, has been released:
//  - when every sender is gone, the receiver still gets every item that was
//    queued, then `Disconnected`;
//  - when the receiver is gone, every send fails with `Disconnected` at once,
//    also a send that was waiting for space; the items still queued are
//    released with the channel.
// Items are received in the order their sends completed. Waiting calls wake
// as soon as their condition can be decided; nothing polls.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::channel {

/// Outcome of a send. On anything but `Sent` the item was not taken: the
/// caller's object is left as it was.
enum class SendStatus { Sent, Full, Disconnected };

/// Outcome of a receive. `out` is written only on `Received`.
enum class RecvStatus { Received, Empty, TimedOut, Disconnected };

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::optional<std::size_t> cap) : capacity(cap) {}

  bool full() const { return capacity && queue.size() >= *capacity; }

  std::mutex mutex;
  std::condition_variable not_empty;  // also signalled when the last sender leaves
  std::condition_variable not_full;   // also signalled when the receiver leaves
  std::deque<T> queue;
  const std::optional<std::size_t> capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

/// The sending end. Copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  /// Queues `item` if there is room, without waiting. `item` is moved from
  /// only when the result is `Sent`.
  SendStatus try_send(T& item) {
    if (!shared_) return SendStatus::Disconnected;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return SendStatus::Disconnected;
      if (shared_->full()) return SendStatus::Full;
      shared_->queue.push_back(std::move(item));
    }
    shared_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  /// Queues `item`, waiting while the channel is full. Returns `Sent`, or
  /// `Disconnected` (item not taken) when the receiver is gone.
  SendStatus send(T& item) {
    if (!shared_) return SendStatus::Disconnected;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->not_full.wait(lock, [&] { return !shared_->receiver_alive || !shared_->full(); });
      if (!shared_->receiver_alive) return SendStatus::Disconnected;
      shared_->queue.push_back(std::move(item));
    }
    shared_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  /// Conveniences for temporaries: the item is lost when not sent.
  SendStatus try_send(T&& item) { return try_send(item); }
  SendStatus send(T&& item) { return send(item); }

  /// Whether this end still belongs to a channel (not moved from or reset).
  explicit operator bool() const noexcept { return shared_ != nullptr; }

  /// Releases this sender now, as its destruction would.
  void reset() noexcept { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() noexcept {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->not_empty.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

/// The receiving end; there is exactly one per channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  /// Takes the oldest item without waiting: `Received`, `Empty`, or
  /// `Disconnected` when the channel is empty and every sender is gone.
  RecvStatus try_recv(T& out) {
    if (!shared_) return RecvStatus::Disconnected;
    std::unique_lock lock(shared_->mutex);
    return take(lock, out);
  }

  /// Takes the oldest item, waiting as long as needed: `Received`, or
  /// `Disconnected` once the channel is empty and every sender is gone.
  RecvStatus recv(T& out) {
    if (!shared_) return RecvStatus::Disconnected;
    std::unique_lock lock(shared_->mutex);
    shared_->not_empty.wait(lock, [&] { return ready(); });
    return take(lock, out);
  }

  /// As recv(), but gives up with `TimedOut` after `timeout` (steady clock).
  /// A timeout of a century or more (or NaN) waits without a deadline, so
  /// that no deadline overflows the clock.
  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (!shared_) return RecvStatus::Disconnected;
    constexpr std::chrono::hours kUnbounded(24 * 365 * 100);
    std::unique_lock lock(shared_->mutex);
    if (!(timeout < kUnbounded)) {
      shared_->not_empty.wait(lock, [&] { return ready(); });
    } else if (!shared_->not_empty.wait_for(lock, timeout, [&] { return ready(); })) {
      return RecvStatus::TimedOut;
    }
    return take(lock, out);
  }

  /// Whether this end still belongs to a channel (not moved from or reset).
  explicit operator bool() const noexcept { return shared_ != nullptr; }

  /// Releases the receiver now, as its destruction would. Queued items are
  /// destroyed here, on the calling thread.
  void reset() noexcept { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  bool ready() const { return !shared_->queue.empty() || shared_->senders == 0; }

  RecvStatus take(std::unique_lock<std::mutex>& lock, T& out) {
    if (shared_->queue.empty()) {
      return shared_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    }
    out = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    lock.unlock();
    shared_->not_full.notify_one();
    return RecvStatus::Received;
  }

  void release() noexcept {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_->not_full.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

/// A new channel: bounded to `capacity` items (at least 1), or unbounded
/// when `capacity` is empty.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
  if (capacity && *capacity == 0) capacity = 1;
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

/// A bounded channel of exactly `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity);
}

/// An unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(std::nullopt);
}

}  // namespace platform::channel
