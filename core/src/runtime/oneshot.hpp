#pragma once
// One-shot channel: a single value from one sender to one receiver. Dropping the
// sender without sending is observable (the receiver gets Closed), and so is
// dropping the receiver (send returns false).
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/types.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune::rt::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

namespace detail {
template <class T>
struct State {
  std::mutex m;
  rt::detail::WaitList waiters{m};
  std::condition_variable cv;  // blocking_recv from threads outside the runtime
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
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

  // Delivers the value; false when the receiver is gone (the value is dropped)
  // or when this sender was already used.
  bool send(T value) {
    auto st = std::exchange(st_, nullptr);
    if (!st) return false;
    std::lock_guard lk(st->m);
    st->sender_gone = true;
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(value));
    st->waiters.wake_all();
    st->cv.notify_all();
    return true;
  }
  // True when the receiver was dropped or closed: sending would be pointless.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  void drop() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return;
    std::lock_guard lk(st->m);
    st->sender_gone = true;
    st->waiters.wake_all();
    st->cv.notify_all();
  }
  std::shared_ptr<detail::State<T>> st_;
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

  // Waits for the value; Closed when the sender went without sending (or the
  // value was already taken). Cancellable: a cancelled wait leaves the value,
  // if it comes, for a later recv.
  Task<std::expected<T, Closed>> recv() {
    auto st = st_;
    if (!st) co_return std::unexpected(Closed{});
    for (;;) {
      rt::detail::WaitTicket ticket;
      std::optional<std::expected<T, Closed>> out;
      {
        std::lock_guard lk(st->m);
        if (auto r = take_locked(*st)) {
          out.emplace(std::move(*r));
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

  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lk(st_->m);
    if (auto r = take_locked(*st_)) return std::move(*r);
    return std::unexpected(st_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // For threads outside the runtime (never a runtime worker: it would hold a
  // thread the sender may need).
  std::expected<T, Closed> blocking_recv() {
    if (!st_) return std::unexpected(Closed{});
    std::unique_lock lk(st_->m);
    st_->cv.wait(lk, [&] { return st_->value.has_value() || st_->sender_gone; });
    if (auto r = take_locked(*st_)) return std::move(*r);
    return std::unexpected(Closed{});
  }

  // Refuses the value: later sends return false. A value already sent is dropped.
  void close() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return;
    std::optional<T> dropped;
    std::lock_guard lk(st->m);
    st->receiver_gone = true;
    dropped = std::move(st->value);
    st->value.reset();
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  static std::optional<T> take_locked(detail::State<T>& st) {
    if (!st.value) return std::nullopt;
    std::optional<T> r = std::move(st.value);
    st.value.reset();
    st.taken = true;
    return r;
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kestrune::rt::oneshot
