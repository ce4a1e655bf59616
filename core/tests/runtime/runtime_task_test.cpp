#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_test_util.hpp"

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
