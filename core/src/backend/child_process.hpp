#pragma once
// Owners of browser child processes: whatever a launch started must not
// outlive the browser handle that owns it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "error.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"
#include "util/process.hpp"

namespace kestrune {

// Makes the child the leader of a new session and process group (setsid before
// exec), so the browser and everything it starts can be killed as one group.
inline void setsid_pre_exec(SpawnOptions& opts) { opts.new_session = true; }

// A started CDP or BiDi browser: the child and its process group id (the
// child's pid, since it leads its own group; 0 when unknown).
//
// Dropping the record kills the group and then the child; the child is reaped
// in the background. The group is always signalled while the leader is still
// unreaped, so its id cannot have been reused by then.
class ChildProcessRecord {
 public:
  ChildProcessRecord() = default;
  ChildProcessRecord(ChildProcess child, std::uint32_t pgid) : child(std::move(child)), pgid(pgid) {}
  // A child started with setsid_pre_exec: its group id is its pid.
  static ChildProcessRecord leader(ChildProcess child) {
    auto pgid = child.leads_group() ? static_cast<std::uint32_t>(child.pid()) : 0u;
    return {std::move(child), pgid};
  }
  ChildProcessRecord(ChildProcessRecord&&) = default;
  ChildProcessRecord& operator=(ChildProcessRecord&& o) noexcept;
  ~ChildProcessRecord();

  // Stops the browser: SIGKILL to the child and, before the child is reaped,
  // to its whole group; then waits for the child's exit. Errors are ignored.
  rt::Task<void> kill_and_wait();

  ChildProcess child;
  std::uint32_t pgid = 0;

 private:
  void kill_group_if_safe();
};

// The launched browser's child behind an asynchronous lock; empty once stopped
// (or for a browser reached by connecting).
using ChildSlot = rt::Mutex<std::optional<ChildProcessRecord>>;

// Takes the record out of the slot and stops it (see kill_and_wait); false
// when the slot was already empty.
rt::Task<bool> stop_child_in(ChildSlot& slot);

// Shared owner of a WebKit browser's child and of this process's two socket
// ends to it. The two locks are never held together.
class ChildGuard {
 public:
  using Pipes = std::pair<UniqueFd, UniqueFd>;
  ChildGuard(std::optional<Pipes> pipes, std::optional<ChildProcess> child)
      : pipes_(std::move(pipes)), child_(std::move(child)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // Closes both sockets; kills a child that has not been collected, closes its
  // standard input, waits for it and closes its other streams.
  ~ChildGuard();

  std::optional<Pipes> take_pipes();
  std::optional<ChildProcess> take_child();
  // True when no child is held or it has exited (it is then collected).
  Result<bool> child_gone();

 private:
  std::mutex pipes_mutex_;
  std::optional<Pipes> pipes_;
  std::mutex child_mutex_;
  std::optional<ChildProcess> child_;
};

}  // namespace kestrune
