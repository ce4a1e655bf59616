#pragma once
// The end of a page, for the waits that only the page's own traffic could end.
#include <atomic>

#include "runtime/notify.hpp"
#include "runtime/types.hpp"

namespace kestrune {

// Set once, when a page closes or its browser goes. A route's decision, a
// request's response and a response's end are awaited until it is set.
class PageGone {
 public:
  void set() {
    if (!set_.exchange(true)) notify_.notify_waiters();
  }
  bool is_set() const { return set_.load(); }
  // Returns once set.
  rt::Task<void> wait() {
    for (;;) {
      auto notified = notify_.notified();
      if (set_.load()) co_return;
      co_await notified.wait();
    }
  }

 private:
  std::atomic<bool> set_{false};
  rt::Notify notify_;
};

}  // namespace kestrune
