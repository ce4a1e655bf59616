/*
 * Ends browser processes and cleans up after them, whether asked to or because their owner is
 * destroyed. The rule throughout is that signals go out before the child is reaped, since its
 * process id, and a group id equal to it, may be reused afterwards.
 */
#include "backend/child_process.hpp"

#include <signal.h>

namespace kestrune {

// The browser held so far is killed before its record is overwritten. Zeroing the source's group
// id leaves the source nothing to signal.
ChildProcessRecord& ChildProcessRecord::operator=(ChildProcessRecord&& o) noexcept {
  if (this != &o) {
    kill_group_if_safe();
    child = std::move(o.child);
    pgid = std::exchange(o.pgid, 0);
  }
  return *this;
}

ChildProcessRecord::~ChildProcessRecord() {
  kill_group_if_safe();
  // The child's own drop sends it SIGKILL and reaps it in the background.
}

void ChildProcessRecord::kill_group_if_safe() {
  if (pgid != 0 && child.valid() && !child.reaped()) ::killpg(static_cast<pid_t>(pgid), SIGKILL);
}

rt::Task<void> ChildProcessRecord::kill_and_wait() {
  if (!child.valid()) co_return;
  bool killed = child.kill(SIGKILL).has_value();
  kill_group_if_safe();
  // Waits only when the signal was delivered; otherwise the child might never exit and the wait
  // never end.
  if (killed) (void)co_await child.async_wait();
}

ChildGuard::~ChildGuard() {
  // A lock cannot be left unusable by a failed holder here (no poisoning), so
  // both steps always run.
  (void)take_pipes();
  auto child = take_child();
  if (!child || !child->valid()) return;
  if (!child->reaped()) (void)child->kill(SIGKILL);
  // Closed before the wait, so a child still reading its input sees the end of it.
  child->std_in().reset();
  (void)child->wait();
}

std::optional<ChildGuard::Pipes> ChildGuard::take_pipes() {
  std::lock_guard lock(pipes_mutex_);
  return std::exchange(pipes_, std::nullopt);
}

std::optional<ChildProcess> ChildGuard::take_child() {
  std::lock_guard lock(child_mutex_);
  return std::exchange(child_, std::nullopt);
}

Result<bool> ChildGuard::child_gone() {
  std::lock_guard lock(child_mutex_);
  if (!child_ || !child_->valid()) return true;
  auto r = child_->try_wait();
  if (!r) return std::unexpected(std::move(r.error()));
  return r->has_value();
}

rt::Task<bool> stop_child_in(ChildSlot& slot) {
  auto held = co_await slot.lock();
  if (!*held) co_return false;
  ChildProcessRecord record = std::move(**held);
  // Moving out leaves the optional engaged, so it is reset to mark the slot empty. The lock is
  // held until the browser has stopped: a second caller waits, then gets false.
  held->reset();
  co_await record.kill_and_wait();
  co_return true;
}

}  // namespace kestrune
