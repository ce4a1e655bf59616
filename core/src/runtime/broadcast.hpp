#pragma once
// Broadcast channel of fixed capacity: every receiver sees, in order, every value
// sent after it subscribed. A send while nobody is subscribed is dropped. A
// receiver that falls more than `capacity` values behind loses the oldest ones,
// learns how many on its next receive (Lagged) and then goes on from the oldest
// value still held. The channel closes when the last sender goes, or when a
// sender closes it; receivers first get what is still buffered for them, then
// Closed, and a receiver subscribed after that gets Closed at once.
//
// Each value is copied to each receiver: share big values through a pointer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/types.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune::rt::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged, Empty };  // Empty only from try_recv
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;  // for Lagged: how many values were lost
  bool operator==(const RecvError&) const = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Slot {
  std::uint64_t pos = 0;
  std::size_t remaining = 0;  // receivers that still have to read it
  std::optional<T> value;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : slots(cap) {}
  std::mutex m;
  rt::detail::WaitList waiters{m};
  std::vector<Slot<T>> slots;
  std::uint64_t next = 0;  // position of the next value sent
  std::size_t receiver_count = 0;
  std::size_t sender_count = 0;
  bool closed = false;  // by Sender::close

  std::uint64_t oldest() const { return next > slots.size() ? next - slots.size() : 0; }
  // Requires the lock: one receiver at `pos` goes away.
  void release_from(std::uint64_t pos) {
    --receiver_count;
    for (std::uint64_t p = pos < oldest() ? oldest() : pos; p < next; ++p) {
      auto& s = slots[p % slots.size()];
      if (s.pos == p && s.remaining > 0 && --s.remaining == 0) s.value.reset();
    }
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->sender_count;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    if (--st_->sender_count == 0) st_->waiters.wake_all();
  }

  // Hands the value to every current receiver; returns how many there were
  // (0: the value was dropped). Never waits.
  std::size_t send(T value) const {
    if (!st_) return 0;
    std::optional<T> overwritten;
    std::lock_guard lk(st_->m);
    if (st_->receiver_count == 0 || st_->closed) return 0;
    auto& slot = st_->slots[st_->next % st_->slots.size()];
    overwritten = std::move(slot.value);
    slot.pos = st_->next;
    slot.remaining = st_->receiver_count;
    slot.value.emplace(std::move(value));
    ++st_->next;
    st_->waiters.wake_all();
    return st_->receiver_count;
  }
  // Closes the channel for every sender: later sends are dropped.
  void close() const {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->closed = true;
    st_->waiters.wake_all();
  }
  // A new receiver that sees values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>::attach(st_); }
  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->receiver_count;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->m);
    ++st_->sender_count;
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)), pos_(o.pos_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::exchange(o.st_, nullptr);
      pos_ = o.pos_;
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // The next value; Lagged{n} once after falling behind (the next call goes on
  // with the oldest value kept); Closed after the last sender went and nothing
  // is left. Cancellable: a cancelled receive consumes nothing.
  Task<std::expected<T, RecvError>> recv() {
    if (!st_) co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    for (;;) {
      rt::detail::WaitTicket ticket;
      std::optional<std::expected<T, RecvError>> out;
      {
        std::lock_guard lk(st_->m);
        auto r = take_locked();
        if (r || r.error().kind != RecvError::Kind::Empty) {
          out.emplace(std::move(r));
        } else {
          ticket = st_->waiters.arm();
        }
      }
      if (out) co_return std::move(*out);
      co_await ticket.wait();
    }
  }
  // Waits until the next try_recv would not be Empty (a value, Lagged or
  // Closed is waiting) without taking anything: a wait that loses a race
  // against another leaves the value where it was.
  Task<void> ready() {
    if (!st_) co_return;
    for (;;) {
      rt::detail::WaitTicket ticket;
      {
        std::lock_guard lk(st_->m);
        const auto& st = *st_;
        if (pos_ < st.next || st.sender_count == 0 || st.closed) co_return;
        ticket = st_->waiters.arm();
      }
      co_await ticket.wait();
    }
  }
  std::expected<T, RecvError> try_recv() {
    if (!st_) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    std::lock_guard lk(st_->m);
    return take_locked();
  }
  // Another receiver of the same channel starting from now.
  Receiver resubscribe() const { return attach(st_); }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  static Receiver attach(const std::shared_ptr<detail::State<T>>& st) {
    Receiver r;
    if (!st) return r;
    std::lock_guard lk(st->m);
    ++st->receiver_count;
    r.st_ = st;
    r.pos_ = st->next;
    return r;
  }
  void detach() {
    auto st = std::exchange(st_, nullptr);
    if (!st) return;
    std::lock_guard lk(st->m);
    st->release_from(pos_);
  }
  // Requires the lock. Empty means: wait.
  std::expected<T, RecvError> take_locked() {
    auto& st = *st_;
    if (pos_ < st.oldest()) {
      std::uint64_t missed = st.oldest() - pos_;
      pos_ = st.oldest();
      return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
    }
    if (pos_ < st.next) {
      auto& slot = st.slots[pos_ % st.slots.size()];
      ++pos_;
      if (--slot.remaining == 0) {
        T v = std::move(*slot.value);
        slot.value.reset();
        return v;
      }
      return *slot.value;
    }
    if (st.sender_count == 0 || st.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
  }

  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t pos_ = 0;
};

// A channel holding at most `capacity` (at least 1) values per receiver, with
// its first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  Sender<T> tx(st);
  auto rx = Receiver<T>::attach(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace kestrune::rt::broadcast
