#include "runtime/lock.hpp"

namespace kestrune::rt::detail {

namespace {
constexpr int kExclusive = 0;
constexpr int kShared = 1;
}  // namespace

// A woken waiter already holds what it asked for (granted in grant_locked); if
// it goes away without taking it, that is released again. A waiter leaving the
// queue may unblock those behind it (readers behind a cancelled writer).
LockCore::LockCore()
    : waiters_(m_, [this](int kind) { release_locked(kind); }, [this](int) { grant_locked(); }) {}

LockCore::~LockCore() = default;

Task<void> LockCore::acquire(int kind) {
  WaitTicket ticket;
  bool done = false;
  {
    std::lock_guard lk(m_);
    bool free = kind == kExclusive ? !writer_ && readers_ == 0 : !writer_;
    if (free && waiters_.empty()) {
      if (kind == kExclusive)
        writer_ = true;
      else
        ++readers_;
      done = true;
    } else {
      ticket = waiters_.arm(kind);
    }
  }
  if (done) co_return;
  // Success means the lock was handed over to us.
  co_await ticket.wait();
}

Task<void> LockCore::lock() { return acquire(kExclusive); }
Task<void> LockCore::lock_shared() { return acquire(kShared); }

bool LockCore::try_lock() {
  std::lock_guard lk(m_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

bool LockCore::try_lock_shared() {
  std::lock_guard lk(m_);
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

void LockCore::unlock() {
  std::lock_guard lk(m_);
  release_locked(kExclusive);
}

void LockCore::unlock_shared() {
  std::lock_guard lk(m_);
  release_locked(kShared);
}

void LockCore::release_locked(int kind) {
  if (kind == kExclusive)
    writer_ = false;
  else
    --readers_;
  grant_locked();
}

// Hands the lock to waiters in arrival order: one writer, or every reader up
// to the next writer.
void LockCore::grant_locked() {
  while (!waiters_.empty()) {
    if (waiters_.front_tag() == kExclusive) {
      if (writer_ || readers_ > 0) return;
      writer_ = true;
      waiters_.wake_front();
      return;
    }
    if (writer_) return;
    ++readers_;
    waiters_.wake_front();
  }
}

}  // namespace kestrune::rt::detail
