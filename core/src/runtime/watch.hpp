#pragma once
// Watch channel: one sender publishes the latest value, any number of receivers
// read it and wait for changes (every waiting receiver is woken by a send).
// Receivers see when the sender is gone.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/types.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune::rt::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::mutex m;
  rt::detail::WaitList waiters{m};
  T value;
  std::uint64_t version = 0;
  std::size_t receiver_count = 0;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Replaces the value and wakes every waiting receiver (also when nobody is
  // subscribed: later receivers read the new value).
  void send(T value) const {
    if (!st_) return;
    // The value replaced ends here, after the lock is released.
    [[maybe_unused]] T old = [&] {
      std::lock_guard lk(st_->m);
      T prev = std::exchange(st_->value, std::move(value));
      ++st_->version;
      st_->waiters.wake_all();
      return prev;
    }();
  }
  // Changes the value in place under the channel's lock (keep `f` short).
  template <class F>
  void send_modify(F&& f) const {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    f(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  Receiver<T> subscribe() const { return Receiver<T>(st_); }
  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->receiver_count;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  void drop() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return;
    std::lock_guard lk(st->m);
    st->sender_gone = true;
    st->waiters.wake_all();
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : Receiver(o.st_) { seen_ = o.seen_; }
  Receiver(Receiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    --st_->receiver_count;
  }

  // The current value (a copy), without marking it seen.
  T borrow() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->m);
    seen_ = st_->version;
    return st_->value;
  }
  // True when a value was sent since this receiver last marked one seen.
  bool has_changed() const {
    std::lock_guard lk(st_->m);
    return st_->version != seen_;
  }
  // Waits until a value not yet seen is there and marks it seen; Closed when the
  // sender is gone and nothing new is left. Cancellable.
  Task<std::expected<void, Closed>> changed() {
    auto st = st_;
    if (!st) co_return std::unexpected(Closed{});
    for (;;) {
      rt::detail::WaitTicket ticket;
      std::optional<std::expected<void, Closed>> out;
      {
        std::lock_guard lk(st->m);
        if (st->version != seen_) {
          seen_ = st->version;
          out.emplace();
        } else if (st->sender_gone) {
          out.emplace(std::unexpected(Closed{}));
        } else {
          ticket = st->waiters.arm();
        }
      }
      if (out) co_return std::move(*out);
      co_await ticket.wait();
    }
  }
  // Waits until the current value satisfies `pred` (checked first on the value
  // as it is now) and returns that value, marked seen; Closed when the sender
  // went before. `pred` runs under the channel's lock: keep it short.
  template <class Pred>
  Task<std::expected<T, Closed>> wait_for(Pred pred) {
    auto st = st_;
    if (!st) co_return std::unexpected(Closed{});
    for (;;) {
      rt::detail::WaitTicket ticket;
      std::optional<std::expected<T, Closed>> out;
      {
        std::lock_guard lk(st->m);
        seen_ = st->version;
        if (pred(std::as_const(st->value))) {
          out.emplace(st->value);
        } else if (st->sender_gone) {
          out.emplace(std::unexpected(Closed{}));
        } else {
          ticket = st->waiters.arm();
        }
      }
      if (out) co_return std::move(*out);
      co_await ticket.wait();
    }
  }
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->sender_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++st_->receiver_count;
    seen_ = st_->version;
  }
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  Sender<T> tx(st);
  Receiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kestrune::rt::watch
