#pragma once
// Notify: wakes waiting tasks without carrying a value. Arm before checking:
//
//   auto n = notify.notified();      // registered from here on
//   if (!condition()) co_await n.wait();
//
// A notify_waiters() that happens after notified() returned is seen by `n`,
// even if it comes before n.wait() is awaited, so no wake-up is lost between
// the check and the wait. notify_waiters() wakes every registered waiter and
// is not stored; notify_one() wakes the oldest registered waiter, or, when
// there is none, leaves one permit that the next wait takes.
#include <memory>
#include <mutex>

#include "runtime/types.hpp"
#include "runtime/wait_list.hpp"

namespace kestrune::rt {

class Notified;

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  Notified notified();
  void notify_waiters();
  void notify_one();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// One registration with a Notify; dropping it unregisters.
class Notified {
 public:
  Notified(Notified&&) noexcept;
  Notified& operator=(Notified&&) noexcept;
  ~Notified();
  // Completes at once when a notification came since notified(); otherwise waits
  // for one. Cancellable (operation_aborted), after which the registration is
  // gone. Once only.
  Task<void> wait();

 private:
  friend class Notify;
  Notified(std::shared_ptr<Notify::State> st, detail::WaitTicket ticket);
  std::shared_ptr<Notify::State> st_;
  detail::WaitTicket ticket_;
};

}  // namespace kestrune::rt
