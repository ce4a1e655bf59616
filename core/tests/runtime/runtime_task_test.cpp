#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_test_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace rt = kestrune::rt;
using rt::testing::run;
using namespace std::chrono_literals;

namespace {

rt::Task<int> answer() {
  co_await rt::sleep(1ms);
  co_return 42;
}

rt::Task<int> fails(std::string what) {
  co_await rt::sleep(1ms);
  throw std::runtime_error(what);
}

// Waits until the other end of `rx` goes; sets `unwound` when its frame is left.
rt::Task<int> park(rt::oneshot::Receiver<int> rx, std::shared_ptr<std::atomic<bool>> unwound) {
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    ~Flag() { *f = true; }
  } flag{std::move(unwound)};
  auto r = co_await rx.recv();
  co_return r.value_or(-1);
}

// Parks in two waits at once; cancelling it cancels both, and each throws.
rt::Task<void> park_in_either(std::shared_ptr<std::atomic<bool>> unwound) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Flag {
    std::shared_ptr<std::atomic<bool>> f;
    ~Flag() { *f = true; }
  } flag{std::move(unwound)};
  co_await (rt::sleep(1h) || rt::sleep(1h));
}

// Collects what the failure reporter receives while alive.
class ReportedFailures {
 public:
  ReportedFailures() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
    rx_ = std::move(rx);
    previous_ = rt::set_failure_reporter([tx](std::string_view m) { (void)tx.send(std::string(m)); });
  }
  ~ReportedFailures() { rt::set_failure_reporter(std::move(previous_)); }
  // The next report, or "" when none comes within `wait`.
  std::string next(std::chrono::milliseconds wait) {
    return run([](rt::mpsc::Receiver<std::string>& rx, std::chrono::milliseconds wait) -> rt::Task<std::string> {
      auto r = co_await rt::with_timeout(wait, rx.recv());
      co_return r && *r ? std::move(**r) : std::string();
    }(rx_, wait));
  }

 private:
  rt::mpsc::Receiver<std::string> rx_;
  rt::FailureReporter previous_;
};

}  // namespace

TEST(RuntimeTask, BlockOnAndJoinReturnValues) {
  EXPECT_EQ(rt::block_on(answer()).value(), 42);
  int total = run([]() -> rt::Task<int> {
    std::vector<rt::JoinHandle<int>> handles;
    for (int i = 0; i < 1000; ++i)
      handles.push_back(rt::spawn([](int i) -> rt::Task<int> {
        if (i % 7 == 0) co_await rt::testing::yield();
        co_return i;
      }(i)));
    int sum = 0;
    for (auto& h : handles) sum += (co_await h.join()).value();
    co_return sum;
  }());
  EXPECT_EQ(total, 999 * 1000 / 2);
}

TEST(RuntimeTask, EscapedExceptionIsReportedOnceToWhoeverCanSeeIt) {
  ReportedFailures reports;

  // Joined: the joiner gets it, nothing is reported.
  auto joined = rt::block_on(fails("joined boom"));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), (rt::TaskError{rt::TaskError::Kind::Panic, "joined boom"}));

  // Detached before it fails: reported when it fails.
  rt::spawn(fails("detached boom"));
  EXPECT_EQ(reports.next(10s), "detached boom");

  // Failed while its handle was still held, handle dropped without joining:
  // reported on the drop.
  {
    auto h = rt::spawn(fails("dropped boom"));
    while (!h.is_finished()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(reports.next(10s), "dropped boom");
  EXPECT_EQ(reports.next(50ms), "");
}

TEST(RuntimeTask, AbortCancelsThePendingWaitAndIsNotAFailure) {
  ReportedFailures reports;
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto h = rt::spawn(park(std::move(rx), unwound));
  std::this_thread::sleep_for(5ms);
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Cancelled);
  EXPECT_TRUE(*unwound);
  EXPECT_FALSE(tx.send(1)) << "the aborted task's receiver must be gone";
  h.abort();  // after the end: nothing happens
  EXPECT_EQ(reports.next(50ms), "");
}

TEST(RuntimeTask, WithTimeoutRacesTheOperationAgainstATimer) {
  // In time: the value.
  auto fast = run(rt::with_timeout(10s, answer()));
  EXPECT_EQ(fast, 42);

  // Too slow: TimedOut, and the operation was cancelled and unwound.
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto slow = run(rt::with_timeout(20ms, park(std::move(rx), unwound)));
  EXPECT_EQ(slow, std::unexpected(rt::TimedOut{}));
  EXPECT_TRUE(*unwound);

  // void operations.
  auto v = run(rt::with_timeout(10s, rt::sleep(1ms)));
  EXPECT_TRUE(v.has_value());
  auto late = run(rt::with_timeout(1ms, rt::sleep(1h)));
  EXPECT_FALSE(late.has_value());

  // A failure of the operation is the caller's failure.
  auto failed = rt::block_on(rt::with_timeout(10s, fails("inner boom")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "inner boom");
}

// A wait on several things at once that is cancelled fails in every branch;
// that is still a cancellation, not the task's failure.
TEST(RuntimeTask, CancellingAWaitOnEitherOfTwoIsACancellation) {
  ReportedFailures reports;
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto late = rt::block_on(rt::with_timeout(20ms, park_in_either(unwound)));
  ASSERT_TRUE(late.has_value()) << late.error().message;
  EXPECT_EQ(*late, std::unexpected(rt::TimedOut{}));
  EXPECT_TRUE(*unwound);

  *unwound = false;
  auto h = rt::spawn(park_in_either(unwound));
  std::this_thread::sleep_for(5ms);
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Cancelled) << r.error().message;
  EXPECT_TRUE(*unwound);
  EXPECT_EQ(reports.next(50ms), "");
}

TEST(RuntimeTask, AbortReachesAnOperationInsideWithTimeout) {
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto h = rt::spawn(rt::with_timeout(1h, park(std::move(rx), unwound)));
  std::this_thread::sleep_for(5ms);
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Cancelled);
  EXPECT_TRUE(*unwound);
}

TEST(RuntimeTask, BlockingWorkRunsOnThePoolAndFailuresComeBack) {
  auto r = run([]() -> rt::Task<std::pair<int, bool>> {
    bool on_worker = true;
    int v = co_await rt::spawn_blocking([&] {
      on_worker = rt::on_worker_thread();
      return 7;
    });
    co_return std::pair{v, on_worker};
  }());
  EXPECT_EQ(r.first, 7);
  EXPECT_FALSE(r.second);

  auto thrown = rt::block_on([]() -> rt::Task<void> {
    co_await rt::spawn_blocking([] { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message, "disk on fire");
}

TEST(RuntimeTask, BlockingWaitsAreRefusedOnWorkerThreads) {
  auto r = run([]() -> rt::Task<std::string> {
    auto inner = rt::block_on(answer());
    co_return inner ? std::string("blocked") : inner.error().message;
  }());
  EXPECT_EQ(r, "blocking wait refused on a runtime worker thread");
}

// ---- Thread runtimes ---------------------------------------------------------------------

namespace {

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool thread_alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Polls every 5 ms for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Where the tasks of one thread runtime ran, and its handle.
struct ThreadProbe {
  std::mutex m;
  std::vector<pid_t> tids;
  bool any_on_worker = false;
  std::optional<rt::RuntimeHandle> runtime;
  void note() {
    std::lock_guard lk(m);
    tids.push_back(thread_id());
    any_on_worker = any_on_worker || rt::on_worker_thread();
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return tids.size();
  }
};

rt::Task<void> second_task(std::shared_ptr<ThreadProbe> probe, rt::oneshot::Receiver<int> release) {
  probe->note();
  co_await release.recv();
  probe->note();
}

// Notes its thread, starts `second_task` on its own runtime and waits for `release`.
rt::Task<void> first_task(std::shared_ptr<ThreadProbe> probe, rt::oneshot::Receiver<int> release,
                          rt::oneshot::Receiver<int> release_second) {
  probe->note();
  auto here = rt::RuntimeHandle::current();
  {
    std::lock_guard lk(probe->m);
    probe->runtime = here;
  }
  if (here && !here->is_shared()) {
    auto started = rt::spawn_on(*here, second_task(probe, std::move(release_second)));
    if (started) started->detach();
  }
  co_await release.recv();
}

rt::Task<int> seven() { co_return 7; }

}  // namespace

TEST(RuntimeTask, CurrentRuntimeIsTheSharedOneOnWorkersAndNoneElsewhere) {
  EXPECT_FALSE(rt::RuntimeHandle::current().has_value());
  auto inside = run([]() -> rt::Task<std::optional<rt::RuntimeHandle>> { co_return rt::RuntimeHandle::current(); }());
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(inside->is_shared());
  EXPECT_EQ(*inside, rt::RuntimeHandle::shared());
}

TEST(RuntimeTask, AThreadRuntimeRunsItsTasksOnItsThreadUntilTheLastEnds) {
  auto probe = std::make_shared<ThreadProbe>();
  auto [release_first_tx, release_first] = rt::oneshot::channel<int>();
  auto [release_second_tx, release_second] = rt::oneshot::channel<int>();
  auto started = rt::spawn_on_new_thread(first_task(probe, std::move(release_first), std::move(release_second)));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return probe->count() == 2; }));
  pid_t tid = 0;
  {
    std::lock_guard lk(probe->m);
    // Both tasks ran on one new thread, outside the worker pool.
    tid = probe->tids[0];
    EXPECT_EQ(probe->tids[1], tid);
    EXPECT_NE(tid, thread_id());
    EXPECT_FALSE(probe->any_on_worker);
    ASSERT_TRUE(probe->runtime.has_value());
    EXPECT_FALSE(probe->runtime->is_shared());
  }
  // The first task ends; the runtime goes on for the second.
  release_first_tx.send(1);
  EXPECT_TRUE(started->wait().has_value());
  EXPECT_TRUE(thread_alive(tid));
  release_second_tx.send(1);
  ASSERT_TRUE(eventually([&] { return probe->count() == 3; }));
  {
    std::lock_guard lk(probe->m);
    EXPECT_EQ(probe->tids[2], tid);
  }
  EXPECT_TRUE(eventually([&] { return !thread_alive(tid); }));

  // The ended runtime takes no more tasks, and leaves a refused task whole.
  auto task = seven();
  std::optional<rt::RuntimeHandle> ended;
  {
    std::lock_guard lk(probe->m);
    ended = probe->runtime;
  }
  EXPECT_FALSE(rt::spawn_on(*ended, std::move(task)).has_value());
  auto elsewhere = rt::spawn(std::move(task)).wait();
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(*elsewhere, 7);
}

TEST(RuntimeTask, AbortReachesATaskOnAThreadRuntime) {
  ReportedFailures reports;
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto probe = std::make_shared<ThreadProbe>();
  auto parked = [](std::shared_ptr<ThreadProbe> probe, rt::oneshot::Receiver<int> rx,
                   std::shared_ptr<std::atomic<bool>> unwound) -> rt::Task<void> {
    probe->note();
    (void)co_await park(std::move(rx), std::move(unwound));
  };
  auto started = rt::spawn_on_new_thread(parked(probe, std::move(rx), unwound));
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(eventually([&] { return probe->count() == 1; }));
  pid_t tid = 0;
  {
    std::lock_guard lk(probe->m);
    tid = probe->tids[0];
  }
  auto abort = started->abort_handle();
  abort();
  auto r = started->wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskError::Kind::Cancelled);
  EXPECT_TRUE(*unwound);
  EXPECT_TRUE(eventually([&] { return !thread_alive(tid); }));
  // Aborting after the thread and its runtime are gone does nothing.
  abort();
  EXPECT_EQ(reports.next(50ms), "");
}

// block_on runs the task's first turn, up to its first wait, on the calling
// thread (which counts as a worker meanwhile); everything after the first wait,
// and every task it spawns, runs on the workers.
TEST(RuntimeTask, BlockOnStartsTheTaskOnTheCallingThread) {
  struct Seen {
    std::thread::id first;
    bool first_on_worker = false;
    std::string nested;
    std::thread::id spawned;
    std::thread::id later;
    bool later_on_worker = false;
  };
  auto seen = rt::block_on([]() -> rt::Task<Seen> {
    Seen s;
    s.first = std::this_thread::get_id();
    s.first_on_worker = rt::on_worker_thread();
    auto nested = rt::block_on(answer());
    s.nested = nested ? std::string("blocked") : nested.error().message;
    auto child = rt::spawn([]() -> rt::Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    s.spawned = (co_await child.join()).value_or(std::thread::id());
    co_await rt::sleep(1ms);
    s.later = std::this_thread::get_id();
    s.later_on_worker = rt::on_worker_thread();
    co_return s;
  }());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, std::this_thread::get_id());
  EXPECT_TRUE(seen->first_on_worker);
  EXPECT_EQ(seen->nested, "blocking wait refused on a runtime worker thread");
  EXPECT_NE(seen->spawned, std::thread::id());
  EXPECT_NE(seen->spawned, std::this_thread::get_id());
  EXPECT_NE(seen->later, std::this_thread::get_id());
  EXPECT_TRUE(seen->later_on_worker);
  EXPECT_FALSE(rt::on_worker_thread());

  // Tasks that end within their first turn, with a value or a failure.
  EXPECT_EQ(rt::block_on([]() -> rt::Task<int> { co_return 7; }()).value(), 7);
  auto thrown = rt::block_on([]() -> rt::Task<int> {
    throw std::runtime_error("failed at once");
    co_return 0;
  }());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), (rt::TaskError{rt::TaskError::Kind::Panic, "failed at once"}));
  EXPECT_FALSE(rt::on_worker_thread());
}

// spawn_here starts the task the same way but returns once the first turn has
// reached its first wait; the rest runs on the workers.
TEST(RuntimeTask, SpawnHereRunsTheFirstTurnHereAndReturnsAtItsFirstWait) {
  struct Seen {
    std::thread::id first;
    bool first_on_worker = false;
    std::thread::id later;
  };
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto handle = rt::spawn_here([](rt::oneshot::Receiver<int> go) -> rt::Task<Seen> {
    Seen s;
    s.first = std::this_thread::get_id();
    s.first_on_worker = rt::on_worker_thread();
    (void)co_await go.recv();
    s.later = std::this_thread::get_id();
    co_return s;
  }(std::move(rx)));
  // Back here while the task waits for its go: starting it did not block.
  EXPECT_FALSE(rt::on_worker_thread());
  ASSERT_TRUE(tx.send(1));
  auto seen = handle.wait();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, std::this_thread::get_id());
  EXPECT_TRUE(seen->first_on_worker);
  EXPECT_NE(seen->later, std::this_thread::get_id());
}

}  // namespace KESTRUNE_TEST_FILE
