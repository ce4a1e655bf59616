#pragma once
// A thread outside the runtime whose own event loop runs tasks: the JavaScript
// thread of a Node environment. A task started there with spawn_here (the
// binding's calls) takes its later turns on that thread too, so that the reply
// which ends a call resumes it where its promise is settled, without first
// waking a worker and then the host.
//
// The host's loop drains the queue (run_queued) whenever it is woken; jobs
// queued from the host thread itself during a drain run in the same drain. A
// job queued from the runtime's worker goes to the host only after what the
// worker had queued before it (the handlers of the events read before a reply
// run before the task that awaited the reply), as when one worker ran both.
// Once the host has detached (its loop is going away) every queued and later
// job runs on the workers instead.
//
// A host may also watch descriptors on its loop (watch_readable): a
// connection's reader uses that to read a reply on the host thread itself
// while tasks of the host wait. The worker meanwhile checks that the host
// keeps up, so a host busy in JavaScript never holds up the connection's
// events for long.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/types.hpp"

namespace kestrune::rt {

class HostLoop : public std::enable_shared_from_this<HostLoop> {
 public:
  using Job = std::move_only_function<void()>;

  HostLoop();
  virtual ~HostLoop() = default;
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // The host installed on the calling thread, if any.
  static std::shared_ptr<HostLoop> current();
  // Installs `host` as the calling thread's host (null removes it); the
  // host's thread is the calling thread from now on.
  static void install(std::shared_ptr<HostLoop> host);

  bool on_host_thread() const { return std::this_thread::get_id() == thread_; }

  // Any thread: queues `job` for the host thread, or hands it to the workers
  // once the host has detached.
  void post(Job job);
  // Host thread: runs `first` when given, then up to `limit` queued jobs
  // (the calling thread counts as a runtime thread meanwhile, where blocking
  // waits are refused, and jobs it queues meanwhile wake nothing). True when
  // jobs are left, for which the host has been woken again.
  bool run_queued(const std::function<void()>& first = {}, std::size_t limit = 1024);
  // Host thread: the loop is going away. Queued and later jobs run on the
  // workers; nothing wakes the host any more.
  void detach();
  bool detached() const { return detached_.load(); }

  // Tasks started on the host that have not ended.
  std::size_t live_tasks() const { return live_tasks_.load(); }
  void task_started() { live_tasks_.fetch_add(1); }
  void task_ended() { live_tasks_.fetch_sub(1); }

  // A readable-descriptor watch on the host's loop; dropping it ends the
  // watch (on the host thread; at once when the host has detached).
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  // What a watch's reader answers after its turn: go on watching; pause for
  // kWatchPause (the reader's other side reads meanwhile); stop for good.
  enum class WatchTurn { Keep, Pause, Stop };
  static constexpr std::chrono::milliseconds kWatchPause{20};

  // Host thread: calls `on_ready` on the host thread whenever `fd` is
  // readable while tasks of the host are live, then runs the queued jobs;
  // `on_ready` answers how the watch goes on. `on_watching`
  // hears, on the host thread, when the host starts and stops polling `fd`
  // (it stops for good when its loop goes away). `fd` stays the caller's;
  // the watch works on a duplicate of its own. None when the host cannot
  // watch.
  virtual std::unique_ptr<Watch> watch_readable(int fd, std::function<WatchTurn()> on_ready,
                                                std::function<void(bool watching)> on_watching) = 0;

 protected:
  // Any thread: the host should call run_queued soon. Must not block.
  virtual void wake() = 0;

 private:
  std::thread::id thread_;
  std::mutex m_;
  std::deque<Job> queue_;  // under m_
  std::atomic<bool> detached_{false};
  std::atomic<bool> in_turn_{false};  // set on the host thread while run_queued runs
  std::atomic<std::size_t> live_tasks_{0};
};

// The executor of a host: jobs go to the host's queue (never run inline).
// Queries of its execution context name the runtime's io_context, so timers
// and sockets made for a host task belong to the runtime.
Executor host_executor(std::shared_ptr<HostLoop> host);

namespace detail {
// True on the runtime's own worker thread (not on a host running its jobs).
bool on_io_worker();
}  // namespace detail

}  // namespace kestrune::rt
