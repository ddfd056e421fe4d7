// A bounded, blocking channel between threads that closes from either side.
//
// send() blocks while the channel is full and is refused at once, handing the
// message back, when the receiver has been released. recv() blocks while the channel is
// empty and a sender still exists; once the last sender is released it still
// delivers every queued message in order, then reports closed. No time-outs.
// Each end is move-only; release() (or destruction) closes that side and wakes
// the other. Each end can also tell whether the other is blocked on it right now,
// for tests that must act only once it is.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tvx {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::size_t waiting_senders = 0;
  std::size_t waiting_receivers = 0;

  // Waits on `cv` until `ready`, counted in `waiting` meanwhile.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::size_t& waiting, Ready ready) {
    if (ready()) return;
    ++waiting;
    cv.wait(lock, ready);
    --waiting;
  }
};

}  // namespace detail

// What send() did: sent, or refused with the message handed back in `refused`.
template <class T>
struct [[nodiscard]] SendResult {
  std::optional<T> refused;
  bool sent() const { return !refused.has_value(); }
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender&) = delete;
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while full. Refused, with the message back, when the receiver is gone.
  SendResult<T> send(T message) {
    if (!state_) return refuse(std::move(message));
    std::unique_lock lock(state_->mutex);
    state_->wait(lock, state_->not_full, state_->waiting_senders,
                 [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return refuse(std::move(message));
    state_->queue.push_back(std::move(message));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }
  bool valid() const { return state_ != nullptr; }

  // The receiver waits in recv() on the empty channel.
  bool receiver_blocked() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->waiting_receivers > 0 && state_->queue.empty();
  }

 private:
  static SendResult<T> refuse(T message) { return SendResult<T>{std::optional<T>(std::move(message))}; }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Blocks while empty and a sender exists; nothing once closed and drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->wait(lock, state_->not_empty, state_->waiting_receivers,
                 [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return std::optional<T>(std::move(message));
  }

  // Closes the channel from the receiving side: blocked and later sends fail. The
  // queued messages are dropped here, outside the lock.
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }
  bool valid() const { return state_ != nullptr; }

  // The senders that wait in send() on the full channel.
  std::size_t blocked_senders() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size() < state_->capacity ? 0 : state_->waiting_senders;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace tvx
