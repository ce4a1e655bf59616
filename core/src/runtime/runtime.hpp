#pragma once
// The one process-wide asynchronous runtime: worker threads that run every task,
// a pool for blocking work, spawning, sleeping and time-outs.
//
// Every spawned task runs on a strand of its own: a task's code never runs on
// two threads at once, and cancellation of its pending operations (abort,
// with_timeout, the `||` operator) is delivered on that strand. Start
// coroutines with rt::spawn / rt::block_on rather than co_spawn on the raw
// executor so that this holds.
//
// A task's state goes in as coroutine parameters (copied into its frame), never
// as lambda captures: a capturing lambda is gone by the time its task runs.
//
// Cancellation unwinds a task with boost::system::system_error
// (operation_aborted) thrown from the cancelled co_await; every other failure is
// a value. An exception that escapes a spawned task never terminates the
// process: it becomes a TaskError (kind Panic) for whoever joins the task, or a
// report through the failure reporter when nobody will.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <stdexcept>

#include "runtime/oneshot.hpp"
#include "runtime/types.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kestrune::rt {

class Runtime {
 public:
  // Created on first use and never destroyed: worker threads must outlive every
  // static destructor that could still touch a connection at process exit.
  static Runtime& get();

  Executor executor();
  boost::asio::io_context& io();
  // File-system and other blocking work.
  boost::asio::thread_pool& blocking_pool();
  unsigned worker_count() const { return workers_; }

 private:
  Runtime();
  struct Impl;
  Impl* impl_;
  unsigned workers_ = 0;
};

// Executor of the worker pool (for I/O objects: sockets, timers, descriptors).
Executor executor();
// A new strand on the worker pool.
Executor make_strand();
// True on a worker thread of the runtime (where blocking waits are refused).
bool on_worker_thread();

// Receives the text of every task failure nobody else will see (a detached
// task's escaped exception). The default writes one line to stderr. Returns
// the previous reporter. Called from worker threads; must not block.
using FailureReporter = std::function<void(std::string_view message)>;
FailureReporter set_failure_reporter(FailureReporter reporter);

// How a task ended abnormally.
struct TaskError {
  enum class Kind { Panic, Cancelled };
  Kind kind = Kind::Panic;
  std::string message;  // what() of the escaped exception; empty when cancelled
  bool operator==(const TaskError&) const = default;
};
template <class T>
using Joined = std::expected<T, TaskError>;

template <class T>
class JoinHandle;

namespace detail {
struct TaskControl;
struct ThreadRuntime;
// `start_here`: the task's first turn, up to its first wait, runs on the
// calling thread inside launch() (block_on's start); later turns run on the
// workers as usual, or, with `on_host` on a thread with a host loop
// (runtime/host_loop.hpp), on that host.
std::shared_ptr<TaskControl> new_task_control(bool start_here = false, bool on_host = false);
// Marks the calling thread as one that runs the runtime's tasks (where
// blocking waits are refused) or not; returns the previous mark.
bool exchange_runtime_thread(bool runtime_thread);
// A control block for one more task on a thread runtime; null once that
// runtime has ended.
std::shared_ptr<TaskControl> admit_to_thread_runtime(const std::shared_ptr<ThreadRuntime>& runtime);
void launch(const std::shared_ptr<TaskControl>& ctl, Task<void> body);
void abort_task(const std::shared_ptr<TaskControl>& ctl);
bool task_finished(const TaskControl& ctl);
bool abort_requested(const TaskControl& ctl);
// Records the end of a task; reports a failure when the handle is gone.
void task_ended(const std::shared_ptr<TaskControl>& ctl, const TaskError* failure);
// The joiner took the outcome: nothing left to report.
void outcome_taken(const std::shared_ptr<TaskControl>& ctl);
void handle_dropped(const std::shared_ptr<TaskControl>& ctl);
TaskError blocking_on_worker_error();
TaskError describe_current_exception(const TaskControl& ctl);

template <class T>
Task<void> run_task(Task<T> task, oneshot::Sender<Joined<T>> tx, std::shared_ptr<TaskControl> ctl) {
  std::optional<Joined<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.emplace(std::unexpected(describe_current_exception(*ctl)));
  }
  task_ended(ctl, out->has_value() ? nullptr : &out->error());
  tx.send(std::move(*out));
}
template <class T>
JoinHandle<T> start(std::shared_ptr<TaskControl> ctl, Task<T> task);
}  // namespace detail

// Owner of a spawned task. Dropping it detaches the task (it keeps running).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      rx_ = std::move(o.rx_);
      ctl_ = std::move(o.ctl_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  // Awaits the outcome from a task. Once only.
  Task<Joined<T>> join() {
    auto ctl = ctl_;
    auto r = co_await rx_.recv();
    if (ctl) detail::outcome_taken(ctl);
    if (!r) co_return std::unexpected(TaskError{TaskError::Kind::Panic, "task outcome already taken"});
    co_return std::move(*r);
  }
  // Blocks until the outcome is there; for threads outside the runtime (on a
  // worker thread it fails at once instead of risking a deadlock). Once only.
  Joined<T> wait() {
    if (on_worker_thread()) return std::unexpected(detail::blocking_on_worker_error());
    auto r = rx_.blocking_recv();
    if (ctl_) detail::outcome_taken(ctl_);
    if (!r) return std::unexpected(TaskError{TaskError::Kind::Panic, "task outcome already taken"});
    return std::move(*r);
  }
  // Requests cancellation: the task's pending co_await fails with
  // operation_aborted and the outcome becomes TaskError{Cancelled}. No effect
  // once the task has ended.
  void abort() const {
    if (ctl_) detail::abort_task(ctl_);
  }
  bool is_finished() const { return ctl_ && detail::task_finished(*ctl_); }
  void detach() {
    if (auto ctl = std::exchange(ctl_, nullptr)) detail::handle_dropped(ctl);
    rx_ = {};
  }
  // A cheap copyable handle that can only abort the task.
  std::function<void()> abort_handle() const {
    return [ctl = ctl_] {
      if (ctl) detail::abort_task(ctl);
    };
  }

 private:
  template <class U>
  friend JoinHandle<U> detail::start(std::shared_ptr<detail::TaskControl> ctl, Task<U> task);
  JoinHandle(oneshot::Receiver<Joined<T>> rx, std::shared_ptr<detail::TaskControl> ctl)
      : rx_(std::move(rx)), ctl_(std::move(ctl)) {}
  oneshot::Receiver<Joined<T>> rx_;
  std::shared_ptr<detail::TaskControl> ctl_;
};

namespace detail {
template <class T>
JoinHandle<T> start(std::shared_ptr<TaskControl> ctl, Task<T> task) {
  auto [tx, rx] = oneshot::channel<Joined<T>>();
  launch(ctl, run_task<T>(std::move(task), std::move(tx), ctl));
  return JoinHandle<T>(std::move(rx), std::move(ctl));
}
}  // namespace detail

// Starts a task on a strand of its own. Drop the handle to detach it.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return detail::start(detail::new_task_control(), std::move(task));
}

// Starts a task whose first turn, up to its first wait, runs on the calling
// thread, the way block_on starts one, without waiting for its end: a command
// the task sends goes out at once instead of after a worker has woken up to
// run the task. Later turns run on the calling thread's host loop when it has
// one (runtime/host_loop.hpp), else on the workers. For callers that must not
// block, such as the JavaScript thread; on a worker it is plain spawn.
template <class T>
JoinHandle<T> spawn_here(Task<T> task) {
  const bool here = !on_worker_thread();
  return detail::start(detail::new_task_control(here, here), std::move(task));
}

// A runtime that tasks can be started on: the shared worker pool, or the
// single-threaded runtime of a thread started by spawn_on_new_thread. Copies
// name the same runtime. A handle does not keep a thread runtime running: that
// runtime ends once its last task has ended, and later starts on it are refused.
class RuntimeHandle {
 public:
  static RuntimeHandle shared() { return RuntimeHandle(nullptr); }
  // The runtime whose tasks the calling thread runs: the shared one on its
  // workers, a thread runtime on its own thread; none on any other thread.
  static std::optional<RuntimeHandle> current();
  bool is_shared() const { return thread_ == nullptr; }
  bool operator==(const RuntimeHandle&) const = default;

 private:
  template <class T>
  friend std::optional<JoinHandle<T>> spawn_on(const RuntimeHandle& runtime, Task<T>&& task);
  explicit RuntimeHandle(std::shared_ptr<detail::ThreadRuntime> runtime) : thread_(std::move(runtime)) {}
  std::shared_ptr<detail::ThreadRuntime> thread_;
};

// Starts a task on `runtime`; none, with `task` left untouched, when that is a
// thread runtime that has already ended.
template <class T>
std::optional<JoinHandle<T>> spawn_on(const RuntimeHandle& runtime, Task<T>&& task) {
  if (runtime.is_shared()) return spawn(std::move(task));
  auto ctl = detail::admit_to_thread_runtime(runtime.thread_);
  if (!ctl) return std::nullopt;
  return detail::start(std::move(ctl), std::move(task));
}

// Starts a new operating-system thread with a single-threaded runtime of its
// own, starts `task` on it and returns the task's handle once it is started
// (the calling thread blocks until then). Tasks later started on that runtime
// (RuntimeHandle::current() inside it) run on the same thread; the thread ends
// when the last of them has ended. When no thread can be started or its
// runtime not built: the error text, with `task` left untouched.
std::expected<JoinHandle<void>, std::string> spawn_on_new_thread(Task<void>&& task);

// Runs a task to its end and blocks the calling thread meanwhile: for tests and
// synchronous callers outside the runtime (refused on a worker thread). The
// task's first turn runs on the calling thread (a command it sends goes out
// without waiting for a worker to wake up); the rest runs on the workers, and
// inside that first turn the thread counts as a worker (a nested block_on is
// refused there too).
template <class T>
Joined<T> block_on(Task<T> task) {
  if (on_worker_thread()) return std::unexpected(detail::blocking_on_worker_error());
  // Never on the host: the host thread is the one blocked here.
  return detail::start(detail::new_task_control(true, false), std::move(task)).wait();
}

namespace detail {
void post_blocking(std::function<void()> job);
template <class R>
using BlockingOutcome = std::expected<std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>;
}  // namespace detail

// Runs `f` on the blocking pool and resumes the awaiting task with its result.
// An exception thrown by `f` is rethrown in the awaiting task. Cancelling the
// wait abandons the result; `f` itself runs to its end.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto [tx, rx] = oneshot::channel<Outcome>();
  auto job = std::make_shared<std::pair<F, oneshot::Sender<Outcome>>>(std::move(f), std::move(tx));
  detail::post_blocking([job] {
    Outcome out = std::unexpected(std::exception_ptr());
    try {
      if constexpr (std::is_void_v<R>) {
        job->first();
        out.emplace();
      } else {
        out.emplace(job->first());
      }
    } catch (...) {
      out = std::unexpected(std::current_exception());
    }
    job->second.send(std::move(out));
  });
  auto r = co_await rx.recv();
  if (!r) throw std::runtime_error("blocking job dropped before it ran");
  if (!*r) std::rethrow_exception(r->error());
  if constexpr (!std::is_void_v<R>) co_return std::move(**r);
}

using Clock = std::chrono::steady_clock;

Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

namespace detail {
// Runs `op` against a timer on the current executor; the loser is cancelled and
// awaited. Exceptions of `op` (other than its cancellation) propagate.
Task<void> race_deadline(Clock::time_point deadline, Task<void> op);

template <class T>
Task<void> store_into(Task<T> op, std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace();
  } else {
    out.emplace(co_await std::move(op));
  }
}
}  // namespace detail

// Runs `op` until it ends or the deadline passes, whichever comes first; the
// other is cancelled. When `op` produced its result it is returned even if the
// timer fired in the same instant, so nothing taken from a channel is lost.
template <class T>
Task<std::expected<T, TimedOut>> with_deadline(Clock::time_point deadline, Task<T> op) {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> out;
  co_await detail::race_deadline(deadline, detail::store_into<T>(std::move(op), out));
  if (!out) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(*out);
  }
}

template <class T, class Rep, class Period>
Task<std::expected<T, TimedOut>> with_timeout(std::chrono::duration<Rep, Period> timeout, Task<T> op) {
  return with_deadline<T>(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), std::move(op));
}

}  // namespace kestrune::rt
