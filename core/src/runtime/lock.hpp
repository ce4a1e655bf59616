#pragma once
// Asynchronous mutex and read-write lock: waiting suspends the task, never the
// thread, and a guard may be held across co_await (unlike a std::mutex). Both
// are fair: waiters are served in arrival order, so a writer is not starved by a
// stream of readers. Lock operations are cancellable; a cancelled lock attempt
// holds nothing.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/types.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune::rt {

namespace detail {
// Fair lock with shared (reader) and exclusive (writer) holders.
class LockCore {
 public:
  LockCore();
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;
  ~LockCore();

  Task<void> lock();
  Task<void> lock_shared();
  bool try_lock();
  bool try_lock_shared();
  void unlock();
  void unlock_shared();

 private:
  Task<void> acquire(int kind);
  void grant_locked();
  void release_locked(int kind);

  std::mutex m_;
  WaitList waiters_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};
}  // namespace detail

template <class T>
class Mutex;
template <class T>
class RwLock;

// Exclusive access to the value of a Mutex or RwLock; releases on destruction.
template <class T>
class LockGuard {
 public:
  LockGuard(LockGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      core_ = std::exchange(o.core_, nullptr);
      value_ = o.value_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() {
    if (auto c = std::exchange(core_, nullptr)) c->unlock();
  }

 private:
  friend class Mutex<T>;
  friend class RwLock<T>;
  LockGuard(detail::LockCore* core, T* value) : core_(core), value_(value) {}
  detail::LockCore* core_;
  T* value_;
};

// Shared (read-only) access to the value of an RwLock.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      core_ = std::exchange(o.core_, nullptr);
      value_ = o.value_;
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  void unlock() {
    if (auto c = std::exchange(core_, nullptr)) c->unlock_shared();
  }

 private:
  friend class RwLock<T>;
  ReadGuard(detail::LockCore* core, const T* value) : core_(core), value_(value) {}
  detail::LockCore* core_;
  const T* value_;
};

// A value behind an asynchronous mutex. Must outlive its guards and waiters.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<LockGuard<T>> lock() {
    co_await core_.lock();
    co_return LockGuard<T>(&core_, &value_);
  }
  std::optional<LockGuard<T>> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return LockGuard<T>(&core_, &value_);
  }

 private:
  detail::LockCore core_;
  T value_;
};

// A value behind an asynchronous read-write lock. Must outlive its guards and
// waiters.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<ReadGuard<T>> read() {
    co_await core_.lock_shared();
    co_return ReadGuard<T>(&core_, &value_);
  }
  Task<LockGuard<T>> write() {
    co_await core_.lock();
    co_return LockGuard<T>(&core_, &value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard<T>(&core_, &value_);
  }
  std::optional<LockGuard<T>> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    return LockGuard<T>(&core_, &value_);
  }

 private:
  detail::LockCore core_;
  T value_;
};

}  // namespace kestrune::rt
