#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "runtime/host_loop.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "support/test_file_scope.hpp"
#include "support/thread_host.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using test_support::ThreadHost;

namespace {

// Records the thread of its first turn and of the turn after `wake`.
rt::Task<int> two_turns(rt::oneshot::Receiver<int> wake, std::vector<std::thread::id>* threads) {
  threads->push_back(std::this_thread::get_id());
  auto v = co_await wake.recv();
  threads->push_back(std::this_thread::get_id());
  co_return v ? *v : -1;
}

// Runs on a worker: first queues a slow job on the worker, then wakes the host's task.
rt::Task<void> slow_job_then_wake(rt::oneshot::Sender<int> wake, std::atomic<bool>* done) {
  auto ex = rt::executor();
  boost::asio::post(ex, [done] {
    std::this_thread::sleep_for(50ms);
    *done = true;
  });
  wake.send(1);
  co_return;
}

rt::Task<bool> sees_after_wake(rt::oneshot::Receiver<int> wake, const std::atomic<bool>* done) {
  co_await wake.recv();
  co_return done->load();
}

// Waits for `wake`, then takes the turn it finds in `cell` and notes "task" (host thread).
rt::Task<void> note_in_turn(rt::oneshot::Receiver<int> wake, std::shared_ptr<rt::HostLoop::Turn> cell,
                            std::vector<std::string>* log) {
  co_await wake.recv();
  auto taking = rt::take_turn(std::move(*cell));
  co_await std::move(taking);
  log->push_back("task");
}

rt::Task<int> slept(int v) {
  co_await rt::sleep(20ms);
  co_return v;
}

}  // namespace

TEST(HostLoop, TasksStartedOnTheHostTakeTheirLaterTurnsThere) {
  auto host = ThreadHost::start();
  auto [tx, rx] = rt::oneshot::channel<int>();
  std::vector<std::thread::id> threads;
  auto handle = host->call([&] { return rt::spawn_here(two_turns(std::move(rx), &threads)); });
  // Woken from a thread outside the runtime and outside the host.
  tx.send(7);
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], host->thread_id());
  EXPECT_EQ(threads[1], host->thread_id());
  // The task counts as live until the machinery is done with it, a moment after its
  // outcome.
  for (int i = 0; i < 500 && host->live_tasks() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host->live_tasks(), 0u);
  host->stop();
}

TEST(HostLoop, AWakeFromTheWorkerComesAfterWhatTheWorkerQueuedBeforeIt) {
  auto host = ThreadHost::start();
  auto [tx, rx] = rt::oneshot::channel<int>();
  std::atomic<bool> done{false};
  auto handle = host->call([&] { return rt::spawn_here(sees_after_wake(std::move(rx), &done)); });
  rt::spawn(slow_job_then_wake(std::move(tx), &done)).detach();
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << "the host's task ran before the job the worker had queued first";
  host->stop();
}

TEST(HostLoop, ADetachedHostHandsItsTasksToTheWorkers) {
  auto host = ThreadHost::start();
  auto [tx, rx] = rt::oneshot::channel<int>();
  std::vector<std::thread::id> threads;
  auto handle = host->call([&] { return rt::spawn_here(two_turns(std::move(rx), &threads)); });
  const auto host_thread = host->thread_id();
  host->stop();
  tx.send(3);
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], host_thread);
  EXPECT_NE(threads[1], host_thread);
}

// Places taken in one order and settled in another: the host runs what they hold in the
// order of the places, a task taking its place included; a place let go holds nothing.
TEST(HostLoop, RepliesGoOnInTheOrderOfTheirTurns) {
  auto host = ThreadHost::start();
  std::vector<std::string> log;  // host thread only
  auto first = host->reserve_turn();
  auto second = host->reserve_turn();
  auto third = host->reserve_turn();
  auto dropped = host->reserve_turn();
  auto last = host->reserve_turn();
  auto post_in = [&](rt::HostLoop::Turn turn, std::string name) {
    rt::HostLoop::TurnScope scope(std::move(turn));
    host->post([&log, name] { log.push_back(name); });
  };
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto cell = std::make_shared<rt::HostLoop::Turn>();
  auto task = host->call([&] { return rt::spawn_here(note_in_turn(std::move(rx), cell, &log)); });
  // The last place first, then the task's (which must wait for the first), then the first.
  post_in(std::move(last), "last");
  post_in(std::move(third), "third");
  *cell = std::move(second);
  tx.send(1);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(host->call([&] { return log.empty(); })) << "something ran before the first place";
  post_in(std::move(first), "first");
  ASSERT_TRUE(task.wait().has_value());
  { auto gone = std::move(dropped); }
  std::vector<std::string> seen;
  for (int i = 0; i < 500 && seen.size() < 4; ++i) {
    seen = host->call([&] { return log; });
    if (seen.size() < 4) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "task", "third", "last"}));
  host->stop();
}

TEST(HostLoop, BlockOnOnTheHostThreadDoesNotWaitForTheHost) {
  auto host = ThreadHost::start();
  auto r = host->call([] { return rt::block_on(slept(5)); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
  host->stop();
}

}  // namespace KESTRUNE_TEST_FILE
