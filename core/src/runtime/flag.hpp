#pragma once
// A flag set once, from any thread, that tasks can wait for.
#include <atomic>

#include "runtime/notify.hpp"
#include "runtime/types.hpp"

namespace kestrune::rt {

class Flag {
 public:
  void set() {
    if (!set_.exchange(true)) notify_.notify_waiters();
  }
  bool is_set() const { return set_.load(); }
  // Returns once set.
  Task<void> wait() {
    for (;;) {
      auto notified = notify_.notified();
      if (set_.load()) co_return;
      co_await notified.wait();
    }
  }

 private:
  std::atomic<bool> set_{false};
  Notify notify_;
};

}  // namespace kestrune::rt
