#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/host_loop.hpp"

namespace kestrune::rt {

namespace asio = boost::asio;

namespace detail {
struct ThreadRuntime;
}

namespace {
thread_local bool t_worker = false;
// Set on the runtime's own worker threads only.
thread_local bool t_io_worker = false;
// Set on a thread while it runs its own runtime.
thread_local std::weak_ptr<detail::ThreadRuntime> t_thread_runtime;
// The task whose first turn may run on this thread right now (block_on's
// start in progress); null otherwise.
thread_local const void* t_start_here = nullptr;

std::mutex g_reporter_mutex;
FailureReporter g_reporter;  // empty: the default (stderr)

void report_failure(std::string_view message) {
  FailureReporter r;
  {
    std::lock_guard lk(g_reporter_mutex);
    r = g_reporter;
  }
  if (r) {
    r(message);
    return;
  }
  std::fprintf(stderr, "kestrune: task failed: %.*s\n", static_cast<int>(message.size()), message.data());
}
}  // namespace

// One worker thread runs every task. The scheduler of an io_context run by
// several threads hands its reactor to another thread after nearly every
// handler, so a single command round trip woke three or four threads in turn
// (about twenty futex calls); with one thread (and the scheduler told so) a
// reply resumes its waiter on the thread that read it. Blocking work goes to
// the blocking pool, never to the worker.
constexpr unsigned kWorkerThreads = 1;

struct Runtime::Impl {
  asio::io_context io{static_cast<int>(kWorkerThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool blocking{4};
};

Runtime& Runtime::get() {
  static Runtime* instance = new Runtime();
  return *instance;
}

Runtime::Runtime() : impl_(new Impl()) {
  workers_ = kWorkerThreads;
  for (unsigned i = 0; i < workers_; ++i) {
    std::thread([io = &impl_->io] {
      t_worker = true;
      t_io_worker = true;
      io->run();
    }).detach();
  }
}

Executor Runtime::executor() { return impl_->io.get_executor(); }
asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }

Executor executor() { return Runtime::get().executor(); }
Executor make_strand() { return asio::make_strand(Runtime::get().io()); }
bool on_worker_thread() { return t_worker; }

bool detail::exchange_runtime_thread(bool runtime_thread) { return std::exchange(t_worker, runtime_thread); }
bool detail::on_io_worker() { return t_io_worker; }

FailureReporter set_failure_reporter(FailureReporter reporter) {
  std::lock_guard lk(g_reporter_mutex);
  return std::exchange(g_reporter, std::move(reporter));
}

namespace {

// The inner executor of the strand of a task that block_on starts: its first
// possibly-blocking execution on the starting thread, while that thread is
// starting the task, runs inline (the strand's first turn, which runs the task
// up to its first wait); everything else goes to the worker pool unchanged.
// Only the starting thread can use the inline turn, and only once, so the
// strand's guarantee holds: the task never runs on two threads at once.
class StartHereExecutor {
 public:
  StartHereExecutor(asio::any_io_executor inner, const void* token, bool never_blocking = false)
      : inner_(std::move(inner)), token_(token), never_blocking_(never_blocking) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (never_blocking_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }
  StartHereExecutor require(asio::execution::blocking_t::never_t never) const {
    return StartHereExecutor(asio::require(inner_, never), token_, true);
  }
  StartHereExecutor prefer(asio::execution::blocking_t::possibly_t possibly) const {
    return StartHereExecutor(asio::prefer(inner_, possibly), token_, false);
  }
  template <class Property>
    requires(std::is_same_v<Property, asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Property, asio::execution::outstanding_work_t::untracked_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::fork_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::continuation_t>)
  StartHereExecutor prefer(const Property& p) const {
    return StartHereExecutor(asio::prefer(inner_, p), token_, never_blocking_);
  }

  template <class F>
  void execute(F&& f) const {
    if (!never_blocking_ && token_ != nullptr && t_start_here == token_) {
      t_start_here = nullptr;  // once: later turns go to the workers
      const bool was_worker = std::exchange(t_worker, true);
      struct Restore {
        bool was;
        ~Restore() { t_worker = was; }
      } restore{was_worker};
      std::forward<F>(f)();
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.token_ == b.token_ && a.never_blocking_ == b.never_blocking_;
  }
  friend bool operator!=(const StartHereExecutor& a, const StartHereExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  const void* token_;
  bool never_blocking_;
};

// The executor of a host loop. A job from the runtime's worker is queued behind
// what that worker has queued already and handed to the host from there, so
// that a task resumed by a reply runs after the handlers of the events read
// before the reply (those run on the worker). Everything else goes to the host
// directly.
class HostExecutor {
 public:
  HostExecutor(std::shared_ptr<HostLoop> host, asio::io_context::executor_type io, bool never_blocking = false)
      : host_(std::move(host)), io_(io), never_blocking_(never_blocking) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return io_.context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (never_blocking_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }
  HostExecutor require(asio::execution::blocking_t::never_t) const { return HostExecutor(host_, io_, true); }
  HostExecutor prefer(asio::execution::blocking_t::possibly_t) const { return HostExecutor(host_, io_, false); }
  template <class Property>
    requires(std::is_same_v<Property, asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Property, asio::execution::outstanding_work_t::untracked_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::fork_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::continuation_t>)
  HostExecutor prefer(const Property&) const {
    return *this;
  }

  template <class F>
  void execute(F&& f) const {
    HostLoop::Job job(std::forward<F>(f));
    if (t_io_worker && !host_->detached()) {
      asio::post(io_, [host = host_, job = std::move(job)]() mutable { host->post(std::move(job)); });
      return;
    }
    host_->post(std::move(job));
  }

  friend bool operator==(const HostExecutor& a, const HostExecutor& b) noexcept {
    return a.host_ == b.host_ && a.never_blocking_ == b.never_blocking_;
  }
  friend bool operator!=(const HostExecutor& a, const HostExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<HostLoop> host_;
  asio::io_context::executor_type io_;
  bool never_blocking_;
};

}  // namespace

Executor host_executor(std::shared_ptr<HostLoop> host) {
  return HostExecutor(std::move(host), Runtime::get().io().get_executor());
}

namespace detail {

struct TaskControl {
  explicit TaskControl(Executor ex) : strand(std::move(ex)) {}
  Executor strand;
  asio::cancellation_signal signal;  // touched only on `strand` once launched
  std::atomic<bool> abort_requested{false};
  // Set under `m`: once it is set nothing more is handed to `strand`, whose
  // runtime may then be gone.
  std::atomic<bool> finished{false};
  bool start_here = false;
  std::mutex m;
  bool detached = false;
  std::optional<std::string> unreported;
  // Called on `strand` after the task machinery is done with the task.
  std::function<void()> on_end;
};

std::shared_ptr<TaskControl> new_task_control(bool start_here, bool on_host) {
  // A task started here gets its strand below, keyed by its control block.
  auto ctl = std::make_shared<TaskControl>(start_here ? Executor() : make_strand());
  if (start_here) {
    ctl->start_here = true;
    std::shared_ptr<HostLoop> host = on_host ? HostLoop::current() : nullptr;
    if (host && (host->detached() || !host->on_host_thread())) host.reset();
    if (host) {
      host->task_started();
      ctl->on_end = [host] { host->task_ended(); };
      ctl->strand = asio::make_strand(StartHereExecutor(host_executor(host), ctl.get()));
    } else {
      ctl->strand = asio::make_strand(StartHereExecutor(Runtime::get().executor(), ctl.get()));
    }
  }
  return ctl;
}

// The single-threaded runtime of a thread started by spawn_on_new_thread. It
// runs while it has tasks; once the last has ended it takes no more.
struct ThreadRuntime {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::mutex m;
  std::size_t tasks = 0;
  bool ended = false;

  // The last task's end lets the thread's run() return.
  void task_done() {
    std::lock_guard lk(m);
    if (--tasks == 0) {
      ended = true;
      guard.reset();
    }
  }
};

std::shared_ptr<TaskControl> admit_to_thread_runtime(const std::shared_ptr<ThreadRuntime>& runtime) {
  std::lock_guard lk(runtime->m);
  if (runtime->ended) return nullptr;
  ++runtime->tasks;
  // One thread runs the runtime: its plain executor serializes the task.
  auto ctl = std::make_shared<TaskControl>(runtime->io.get_executor());
  ctl->on_end = [weak = std::weak_ptr<ThreadRuntime>(runtime)] {
    if (auto r = weak.lock()) r->task_done();
  };
  return ctl;
}

void launch(const std::shared_ptr<TaskControl>& ctl, Task<void> body) {
  // co_spawn's first step dispatches to the task's strand; for a task started
  // here that dispatch runs inline, on this thread.
  struct StartScope {
    const void* previous;
    ~StartScope() { t_start_here = previous; }
  } scope{t_start_here};
  if (ctl->start_here) t_start_here = ctl.get();
  // The cancellation signal holds co_spawn's own cancellation state, which the
  // coroutine machinery still touches after the body has ended: keep the
  // control block alive until the strand has finished with the task.
  asio::co_spawn(ctl->strand, std::move(body),
                 asio::bind_cancellation_slot(ctl->signal.slot(), [ctl](std::exception_ptr e) mutable {
                   // The body catches everything; this only guards the machinery.
                   if (e) report_failure("exception escaped the task machinery");
                   auto strand = ctl->strand;
                   // A continuation of this handler: no other worker is woken
                   // just to run the end hook and drop a reference.
                   asio::defer(strand, [last = std::move(ctl)] {
                     if (last->on_end) last->on_end();
                   });
                 }));
}

void abort_task(const std::shared_ptr<TaskControl>& ctl) {
  ctl->abort_requested = true;
  // Until the task has finished its runtime is running; posted (never run
  // here) so that nothing the cancellation wakes runs under the lock.
  std::lock_guard lk(ctl->m);
  if (ctl->finished) return;
  asio::post(ctl->strand, [ctl] {
    if (!ctl->finished) ctl->signal.emit(asio::cancellation_type::terminal);
  });
}

bool task_finished(const TaskControl& ctl) { return ctl.finished; }
bool abort_requested(const TaskControl& ctl) { return ctl.abort_requested; }

void task_ended(const std::shared_ptr<TaskControl>& ctl, const TaskError* failure) {
  bool report_now = false;
  {
    std::lock_guard lk(ctl->m);
    ctl->finished = true;
    if (!failure || failure->kind != TaskError::Kind::Panic) return;
    if (ctl->detached)
      report_now = true;
    else
      ctl->unreported = failure->message;
  }
  if (report_now) report_failure(failure->message);
}

void outcome_taken(const std::shared_ptr<TaskControl>& ctl) {
  std::lock_guard lk(ctl->m);
  ctl->unreported.reset();
}

void handle_dropped(const std::shared_ptr<TaskControl>& ctl) {
  std::optional<std::string> message;
  {
    std::lock_guard lk(ctl->m);
    ctl->detached = true;
    message = std::exchange(ctl->unreported, std::nullopt);
  }
  if (message) report_failure(*message);
}

TaskError blocking_on_worker_error() {
  return TaskError{TaskError::Kind::Panic, "blocking wait refused on a runtime worker thread"};
}

// True when `error` is a cancelled wait: operation_aborted itself, or the
// record a parallel wait (`a || b`, `a && b`) makes when every branch of it
// was cancelled at once and each threw operation_aborted.
bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

TaskError describe_current_exception(const TaskControl& ctl) {
  auto current = std::current_exception();
  if (ctl.abort_requested && is_cancellation(current)) return TaskError{TaskError::Kind::Cancelled, {}};
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return TaskError{TaskError::Kind::Panic, e.what()};
  } catch (const std::exception& e) {
    return TaskError{TaskError::Kind::Panic, e.what()};
  } catch (...) {
    return TaskError{TaskError::Kind::Panic, "unknown exception"};
  }
}

void post_blocking(std::function<void()> job) { asio::post(Runtime::get().blocking_pool(), std::move(job)); }

Task<void> race_deadline(Clock::time_point deadline, Task<void> op) {
  // The first to end wins, whether it succeeded or failed; the other is
  // cancelled and awaited.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!op_error) co_return;
  // The deadline passed first: the operation's own cancellation is expected,
  // however deep inside it the cancelled wait was.
  if (!timer_error && is_cancellation(op_error)) co_return;
  std::rethrow_exception(op_error);
}

}  // namespace detail

std::optional<RuntimeHandle> RuntimeHandle::current() {
  if (t_worker) return shared();
  if (auto runtime = t_thread_runtime.lock()) return RuntimeHandle(std::move(runtime));
  return std::nullopt;
}

namespace {

// The task going to a new thread, and what the thread hands back.
struct HandBack {
  std::mutex m;
  std::condition_variable cv;
  // Taken by the thread once its runtime is built; still here when it is not.
  std::optional<Task<void>> task;
  std::optional<std::expected<JoinHandle<void>, std::string>> out;

  void send(std::expected<JoinHandle<void>, std::string> value) {
    std::lock_guard lk(m);
    out.emplace(std::move(value));
    cv.notify_one();
  }
};

void run_on_fresh_runtime(std::shared_ptr<HandBack> hand_back) {
  std::shared_ptr<detail::ThreadRuntime> runtime;
  try {
    runtime = std::make_shared<detail::ThreadRuntime>();
  } catch (const std::exception& e) {
    hand_back->send(std::unexpected(std::string("cannot build a thread runtime: ") + e.what()));
    return;
  }
  t_thread_runtime = runtime;
  {
    std::unique_lock lk(hand_back->m);
    auto task = std::move(*hand_back->task);
    hand_back->task.reset();
    lk.unlock();
    hand_back->send(detail::start(detail::admit_to_thread_runtime(runtime), std::move(task)));
  }
  hand_back.reset();
  for (;;) {
    try {
      runtime->io.run();
      break;
    } catch (const std::exception& e) {
      report_failure(e.what());
    } catch (...) {
      report_failure("unknown exception on a thread runtime");
    }
  }
  t_thread_runtime.reset();
}

}  // namespace

std::expected<JoinHandle<void>, std::string> spawn_on_new_thread(Task<void>&& task) {
  auto hand_back = std::make_shared<HandBack>();
  hand_back->task.emplace(std::move(task));
  try {
    std::thread(run_on_fresh_runtime, hand_back).detach();
  } catch (const std::exception& e) {
    task = std::move(*hand_back->task);
    return std::unexpected(std::string("cannot start a runtime thread: ") + e.what());
  }
  std::unique_lock lk(hand_back->m);
  hand_back->cv.wait(lk, [&] { return hand_back->out.has_value(); });
  if (!*hand_back->out) task = std::move(*hand_back->task);
  return std::move(*hand_back->out);
}

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

}  // namespace kestrune::rt
