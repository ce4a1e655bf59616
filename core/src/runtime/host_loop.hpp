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
// Replies keep their order on their way to the host: a connection's reader
// takes a place in its host's turn order (reserve_turn) for each reply it reads
// for the host, in the order it reads them. A call without a task settles in
// its place: the job its callback hands the host in the place's scope
// (TurnScope) goes to the host's queue only after what the places before it
// let go. A task takes its place where it reads the reply (take_turn): on the
// host it goes on once every place before it has been taken or let go, and
// waits for that otherwise. So the tasks (and calls without a task) that
// replies read in order resume on the host in that order, whichever thread
// read each reply and however long its way to the host; a reply that never
// comes holds nothing, and a place nobody takes is let go with its turn.
//
// A host may also watch descriptors on its loop (watch_readable): a
// connection's reader uses that to read a reply on the host thread itself
// while tasks of the host wait. The worker meanwhile checks that the host
// keeps up, so a host busy in JavaScript never holds up the connection's
// events for long.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

  // A place in the host's turn order (see above). Dropped unused, it lets the
  // places after it go.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : host_(std::move(other.host_)), place_(other.place_) {}
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { let_go(); }
    explicit operator bool() const { return static_cast<bool>(host_); }

   private:
    friend class HostLoop;
    friend Task<void> take_turn(Turn turn);
    Turn(std::shared_ptr<HostLoop> host, std::uint64_t place) : host_(std::move(host)), place_(place) {}
    void let_go();
    std::shared_ptr<HostLoop> host_;
    std::uint64_t place_ = 0;
  };
  // Any thread: the next place (none once the host has detached).
  Turn reserve_turn();
  // While it lives, the first job this thread posts to the turn's host takes
  // the turn's place; the turn is let go at its end when no job took it.
  class TurnScope {
   public:
    explicit TurnScope(Turn turn);
    ~TurnScope();
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;

   private:
    Turn turn_;
    Turn* outer_;
  };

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
  // The places not yet let go, from the first: whether each is settled, the
  // job it holds back, and the wake-up of a task waiting to take it. Under m_.
  struct TurnSlot {
    bool settled = false;
    // Its job is in the queue: the places after it wait until it has run.
    bool queued = false;
    Job job;
    Job waker;
  };
  std::deque<TurnSlot> turns_;
  std::uint64_t first_turn_ = 0;
  // Settles `place` with `job` (may be empty) and queues what is in order.
  void settle_turn(std::uint64_t place, Job job);
  // Requires m_: lets the settled places at the front go, their jobs to the
  // queue (one at a time: the next waits until it has run), and takes
  // the wake-up of a task whose place has come (into `wakers`, to be called
  // outside the lock); true when the queue was empty and is no longer.
  bool release_turns_locked(std::vector<Job>& wakers);
  // The job of `place`, the first place, has run: the places after it may go.
  void turn_ran(std::uint64_t place);
  // Host thread: true when `place` may go now (it is settled then); else
  // `waker` runs once it may.
  bool take_or_wait(std::uint64_t place, Job waker);
  friend Task<void> take_turn(Turn turn);
  std::atomic<bool> detached_{false};
  std::atomic<bool> in_turn_{false};  // set on the host thread while run_queued runs
  std::atomic<std::size_t> live_tasks_{0};
};

// Takes `turn`'s place where a task reads its reply: on the turn's host
// thread, once every place before it has been taken or let go (at once when
// they have); anywhere else the turn is let go at once.
Task<void> take_turn(HostLoop::Turn turn);

// The executor of a host: jobs go to the host's queue (never run inline).
// Queries of its execution context name the runtime's io_context, so timers
// and sockets made for a host task belong to the runtime.
Executor host_executor(std::shared_ptr<HostLoop> host);

namespace detail {
// True on the runtime's own worker thread (not on a host running its jobs).
bool on_io_worker();
}  // namespace detail

}  // namespace kestrune::rt
