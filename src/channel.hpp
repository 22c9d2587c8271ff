// A bounded first-in first-out channel between one sending thread and one
// receiving thread.
//
// `send` blocks while the channel holds `capacity` messages and fails at once
// when the receiving end is gone, also when it was already waiting.
// `receive` blocks while the channel is empty and, once the sending end is
// gone, still hands out what was sent before failing. Destroying the
// receiving end discards the messages still queued. Each end is an RAII
// owner; the shared state lives until both ends are gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace channel {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Waits for room and queues `value`; false (and `value` dropped) when the
  // receiving end is gone before or while waiting.
  bool send(T value) {
    std::unique_lock lock(shared_->mutex);
    shared_->not_full.wait(lock, [&] {
      return !shared_->receiver_alive || shared_->queue.size() < shared_->capacity;
    });
    if (!shared_->receiver_alive) return false;
    shared_->queue.push_back(std::move(value));
    lock.unlock();
    shared_->not_empty.notify_one();
    return true;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void close() noexcept {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_alive = false;
    }
    shared_->not_empty.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a message; nothing once the sending end is gone and the queue
  // is empty.
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->not_empty.wait(lock,
                            [&] { return !shared_->queue.empty() || !shared_->sender_alive; });
    if (shared_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    lock.unlock();
    shared_->not_full.notify_one();
    return value;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void close() noexcept {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_->not_full.notify_all();
    shared_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// A channel holding at most `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace channel
