/*
 * Keeps a wait list and one stored permit behind a mutex. Each registration shares that state, so
 * it can outlive its Notify. A notification reaches a task through its ticket or, if sent when
 * nobody was registered, through the permit that wait() checks before suspending.
 */
#include "runtime/notify.hpp"

namespace kestrune::rt {

struct Notify::State {
  std::mutex m;
  bool permit = false;
  // A waiter woken by notify_one that goes away unwoken-in-effect passes the
  // notification on, to the next waiter or as the permit.
  detail::WaitList waiters{m, [this](int) {
                             if (!waiters.wake_front()) permit = true;
                           }};
};

Notify::Notify() : st_(std::make_shared<State>()) {}
Notify::~Notify() = default;

Notified Notify::notified() {
  std::lock_guard lk(st_->m);
  return Notified(st_, st_->waiters.arm());
}

void Notify::notify_waiters() {
  std::lock_guard lk(st_->m);
  st_->waiters.wake_all();
}

void Notify::notify_one() {
  std::lock_guard lk(st_->m);
  // Permits do not add up: two calls with nobody registered leave one.
  if (!st_->waiters.wake_front()) st_->permit = true;
}

Notified::Notified(std::shared_ptr<Notify::State> st, detail::WaitTicket ticket)
    : st_(std::move(st)), ticket_(std::move(ticket)) {}
Notified::Notified(Notified&&) noexcept = default;
Notified& Notified::operator=(Notified&& o) noexcept {
  if (this != &o) {
    // Unregister while the old st_ still keeps that ticket's wait list and mutex alive.
    ticket_.reset();
    ticket_ = std::move(o.ticket_);
    st_ = std::move(o.st_);
  }
  return *this;
}
Notified::~Notified() { ticket_.reset(); }

Task<void> Notified::wait() {
  auto st = st_;
  if (!st || !ticket_) co_return;
  bool took_permit = false;
  {
    std::lock_guard lk(st->m);
    // A ticket that has already fired leaves the permit for another wait.
    if (!ticket_.fired() && st->permit) {
      st->permit = false;
      took_permit = true;
    }
  }
  if (!took_permit) co_await ticket_.wait();
  ticket_.reset();
}

}  // namespace kestrune::rt
