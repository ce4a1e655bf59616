#pragma once
// Multi-producer single-consumer queues, bounded and unbounded, first in first
// out. The queue closes when the last sender goes (the receiver drains what is
// left, then sees the end) or when the receiver goes (sends fail).
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/types.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune::rt::mpsc {

enum class TrySendError { Full, Closed };

namespace detail {
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  rt::detail::WaitList receivers{m};  // at most the one receiver
  rt::detail::WaitList senders{m};    // bounded senders waiting for room
  std::deque<T> items;
  std::size_t capacity;
  std::size_t sender_count = 1;
  bool receiver_gone = false;

  bool closed_for_send() const { return receiver_gone; }
  void add_sender() {
    std::lock_guard lk(m);
    ++sender_count;
  }
  void drop_sender() {
    std::lock_guard lk(m);
    if (--sender_count == 0) receivers.wake_all();
  }
  // Requires the lock.
  void push_locked(T&& v) {
    items.push_back(std::move(v));
    receivers.wake_all();
  }
};

template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() {
    if (st_) st_->drop_sender();
  }
  // The receiver is gone: every send fails.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 protected:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<State<T>> st_;
};
}  // namespace detail

template <class T>
class Receiver;

// Sender of a bounded queue; copies are further producers.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  Sender() = default;

  // Waits for room, then queues the value; Closed when the receiver is gone.
  // Cancellable: a cancelled send queues nothing.
  Task<std::expected<void, Closed>> send(T value) const {
    auto st = this->st_;
    if (!st) co_return std::unexpected(Closed{});
    bool my_turn = false;
    for (;;) {
      rt::detail::WaitTicket ticket;
      std::optional<std::expected<void, Closed>> out;
      {
        std::lock_guard lk(st->m);
        if (st->receiver_gone) {
          out.emplace(std::unexpected(Closed{}));
        } else if (st->items.size() < st->capacity && st->senders.empty()) {
          st->push_locked(std::move(value));
          out.emplace();
        } else if (st->items.size() < st->capacity && my_turn) {
          // Woken for the room just made: take it ahead of later arrivals.
          st->push_locked(std::move(value));
          out.emplace();
        } else {
          ticket = st->senders.arm();
        }
      }
      if (out) co_return std::move(*out);
      co_await ticket.wait();
      my_turn = true;
    }
  }
  std::expected<void, TrySendError> try_send(T value) const {
    if (!this->st_) return std::unexpected(TrySendError::Closed);
    std::lock_guard lk(this->st_->m);
    if (this->st_->receiver_gone) return std::unexpected(TrySendError::Closed);
    if (this->st_->items.size() >= this->st_->capacity || !this->st_->senders.empty())
      return std::unexpected(TrySendError::Full);
    this->st_->push_locked(std::move(value));
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : detail::SenderBase<T>(std::move(st)) {}
};

// Sender of an unbounded queue: never waits, usable from any thread.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  UnboundedSender() = default;
  std::expected<void, Closed> send(T value) const {
    if (!this->st_) return std::unexpected(Closed{});
    std::lock_guard lk(this->st_->m);
    if (this->st_->receiver_gone) return std::unexpected(Closed{});
    this->st_->push_locked(std::move(value));
    return {};
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::State<T>> st) : detail::SenderBase<T>(std::move(st)) {}
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Next value in order; nullopt once every sender is gone and the queue is
  // drained. Cancellable: a cancelled receive takes nothing.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      rt::detail::WaitTicket ticket;
      std::optional<std::optional<T>> out;
      {
        std::lock_guard lk(st->m);
        if (!st->items.empty()) {
          out.emplace(std::move(st->items.front()));
          st->items.pop_front();
          st->senders.wake_front();
        } else if (st->sender_count == 0) {
          out.emplace(std::nullopt);
        } else {
          ticket = st->receivers.arm();
        }
      }
      if (out) co_return std::move(*out);
      co_await ticket.wait();
    }
  }
  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lk(st_->m);
    if (!st_->items.empty()) {
      T v = std::move(st_->items.front());
      st_->items.pop_front();
      st_->senders.wake_front();
      return v;
    }
    return std::unexpected(st_->sender_count == 0 ? TryRecvError::Closed : TryRecvError::Empty);
  }
  // Stops the queue: later sends fail and what is still queued is dropped.
  void close() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return;
    std::deque<T> dropped;
    std::lock_guard lk(st->m);
    st->receiver_gone = true;
    dropped.swap(st->items);
    st->senders.wake_all();
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->items.size();
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::State<T>> st_;
};

// A queue of at most `capacity` (at least 1) values: send waits for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::State<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace kestrune::rt::mpsc
