/*
 * Checks the runtime's Flag, Notify, Mutex and RwLock for lost wake-ups, broken exclusion and
 * waiters left behind by cancellation. Most tests run a coroutine through run() that spawns
 * competing tasks, joins them and returns a result for the test thread to check. Shared state is
 * passed to tasks as shared_ptr or as a reference to an object that outlives the joined task.
 * Yields inside critical sections invite other tasks to break in, and time-outs of 5s turn a hang
 * into a failed check, while those of 5ms end waits that are meant not to succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/flag.hpp"
#include "runtime/lock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_test_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace rt = kestrune::rt;
using rt::testing::run;
using rt::testing::yield;
using namespace std::chrono_literals;

// --- Flag ------------------------------------------------------------------

// A hook runs once when the flag is set, or at once when it already is; a
// hook dropped first never runs. Registering while another thread sets the
// flag loses nothing and runs nothing twice.
TEST(RuntimeFlag, HooksRunOnceWhileTheyLive) {
  auto flag = std::make_shared<rt::Flag>();
  int kept = 0, dropped = 0, late = 0;
  // The returned object is the registration: the hook stays armed for as long as it lives, so it
  // has to be kept in a variable.
  auto hook = rt::Flag::when_set(flag, [&] { ++kept; });
  { auto gone = rt::Flag::when_set(flag, [&] { ++dropped; }); }
  flag->set();
  flag->set();
  // The flag is already set, so the hook runs within this call and late is 1 by the time it is
  // checked.
  auto after = rt::Flag::when_set(flag, [&] { ++late; });
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(late, 1);

  for (int i = 0; i < 500; ++i) {
    // Each round needs a fresh flag, since one that is set would run the hook at once and leave no
    // race.
    auto raced = std::make_shared<rt::Flag>();
    std::atomic<int> runs{0};
    std::thread setter([&] { raced->set(); });
    // If the setter was first, the hook runs here on the test thread, otherwise on the setter's
    // thread. The counter is atomic for that reason, and it is read after the join.
    auto racing = rt::Flag::when_set(raced, [&] { ++runs; });
    setter.join();
    EXPECT_EQ(runs.load(), 1) << "round " << i;
  }
}

// --- Notify ----------------------------------------------------------------

// The waiter arms, checks the flag, then waits; the notifier sets the flag and
// notifies at any moment in between. No round may hang.
TEST(RuntimeNotify, ArmBeforeCheckLosesNoWakeUp) {
  constexpr int kRounds = 2000;
  int woken = run([]() -> rt::Task<int> {
    int woken = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Shared ownership, because a waiter that timed out could still be using both objects after
      // this round has ended.
      auto notify = std::make_shared<rt::Notify>();
      auto flag = std::make_shared<std::atomic<bool>>(false);
      auto notifier = rt::spawn([](std::shared_ptr<rt::Notify> n, std::shared_ptr<std::atomic<bool>> flag,
                                   int i) -> rt::Task<void> {
        // With i % 2 here and i % 3 in the waiter, every six rounds cover all four cases of who
        // yields first: i = 0 neither, 1 both, 2 the waiter, 3 the notifier.
        if (i % 2) co_await yield();
        *flag = true;
        n->notify_waiters();
      }(notify, flag, i));
      auto waiter = rt::spawn([](std::shared_ptr<rt::Notify> n, std::shared_ptr<std::atomic<bool>> flag,
                                 int i) -> rt::Task<void> {
        if (i % 3) co_await yield();
        // Arming has to come before the check. If the notifier set the flag and notified between a
        // check and a later arming, the wait would miss it, as notify_waiters leaves nothing
        // behind for those who arm afterwards.
        auto notified = n->notified();
        if (!*flag) co_await notified.wait();
      }(notify, flag, i));
      auto r = co_await rt::with_timeout(5s, waiter.join());
      (co_await notifier.join()).value();
      if (r && r->has_value()) ++woken;
    }
    co_return woken;
  }());
  EXPECT_EQ(woken, kRounds);
}

TEST(RuntimeNotify, NotifyWaitersIsNotStoredButNotifyOneIs) {
  rt::Notify n;
  n.notify_waiters();
  // The temporary Notified lives to the end of the full expression, so it is still there while
  // run() drives the wait.
  auto stale = run(rt::with_timeout(5ms, n.notified().wait()));
  EXPECT_FALSE(stale.has_value()) << "notify_waiters before arming must not be seen";

  n.notify_one();
  auto permit = run(rt::with_timeout(5s, n.notified().wait()));
  EXPECT_TRUE(permit.has_value()) << "notify_one with nobody waiting leaves a permit";
  auto used = run(rt::with_timeout(5ms, n.notified().wait()));
  EXPECT_FALSE(used.has_value()) << "the permit is used once";
}

TEST(RuntimeNotify, WakeUpOfADroppedWaiterPassesOn) {
  rt::Notify n;
  // Held by pointer so that it can be destroyed at a chosen moment. It arms before second and is
  // therefore the one notify_one picks.
  auto first = std::make_unique<rt::Notified>(n.notified());
  auto second = n.notified();
  n.notify_one();  // goes to `first`
  first.reset();   // which never waits: `second` gets it
  EXPECT_TRUE(run(rt::with_timeout(5s, second.wait())).has_value());
}

// A cancelled wait leaves no registration behind: the next notify_one finds
// nobody and stores its permit.
TEST(RuntimeNotify, CancelledWaitLeavesNoRegistration) {
  rt::Notify n;
  auto r = run([](rt::Notify& n) -> rt::Task<bool> {
    auto timed_out = co_await rt::with_timeout(5ms, n.notified().wait());
    EXPECT_FALSE(timed_out.has_value());
    // A registration left by the cancelled wait would swallow this notification, and the wait
    // below would then run out of time.
    n.notify_one();
    auto later = co_await rt::with_timeout(5s, n.notified().wait());
    co_return later.has_value();
  }(n));
  EXPECT_TRUE(r);
}

// --- Mutex -----------------------------------------------------------------

TEST(RuntimeMutex, ExcludesAcrossSuspensionPoints) {
  constexpr int kTasks = 8, kRounds = 200;
  struct Shared {
    int inside = 0;  // plain int: only ever touched under the lock
    int total = 0;
    bool overlap = false;
  };
  auto shared = run([]() -> rt::Task<Shared> {
    auto m = std::make_shared<rt::Mutex<Shared>>();
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.push_back(rt::spawn([](std::shared_ptr<rt::Mutex<Shared>> m) -> rt::Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await m->lock();
          // inside goes back to 0 before the guard is released. A task that got in during the
          // yield below would raise it to 2 and set overlap.
          if (++g->inside != 1) g->overlap = true;
          co_await yield();
          ++g->total;
          --g->inside;
        }
      }(m)));
    for (auto& t : tasks) (co_await t.join()).value();
    auto g = co_await m->lock();
    // The state is copied out while the guard is still held. With every task joined, total must be
    // 8 * 200 = 1600.
    co_return *g;
  }());
  EXPECT_FALSE(shared.overlap);
  EXPECT_EQ(shared.total, kTasks * kRounds);
}

TEST(RuntimeMutex, CancelledLockHoldsNothingAndLaterWaitersGetTheLock) {
  auto r = run([]() -> rt::Task<int> {
    rt::Mutex<int> m(0);
    auto held = co_await m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
    auto timed_out = co_await rt::with_timeout(5ms, m.lock());
    EXPECT_FALSE(timed_out.has_value());
    // The tasks refer to a mutex local to this coroutine. That works because both are joined
    // before it ends.
    auto cancelled = rt::spawn([](rt::Mutex<int>& m) -> rt::Task<void> { auto g = co_await m.lock(); }(m));
    auto behind = rt::spawn([](rt::Mutex<int>& m) -> rt::Task<void> {
      auto g = co_await m.lock();
      *g += 1;
    }(m));
    // Lets both tasks queue up behind held, so that the abort hits a waiting lock() and not one
    // that has yet to start.
    co_await rt::sleep(5ms);
    cancelled.abort();
    EXPECT_EQ((co_await cancelled.join()).error().kind, rt::TaskError::Kind::Cancelled);
    // Released by hand, since held would otherwise live to the end of the coroutine and the join
    // of behind would not return.
    held.unlock();
    (co_await behind.join()).value();
    auto g = m.try_lock();
    EXPECT_TRUE(g.has_value()) << "free again once everybody is done";
    co_return g ? **g : -1;
  }());
  EXPECT_EQ(r, 1);
}

// --- RwLock ----------------------------------------------------------------

TEST(RuntimeRwLock, ReadersShareWritersExclude) {
  constexpr int kReaders = 6, kWriters = 3, kRounds = 150;
  struct State {
    // Atomic because several readers change these counters at the same time; a shared lock doesn't
    // protect them from each other.
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> violated{false};
  };
  auto st = std::make_shared<State>();
  auto lock = std::make_shared<rt::RwLock<int>>(0);
  run([](std::shared_ptr<State> st, std::shared_ptr<rt::RwLock<int>> lock) -> rt::Task<void> {
    std::vector<rt::JoinHandle<void>> tasks;
    for (int r = 0; r < kReaders; ++r)
      tasks.push_back(rt::spawn([](std::shared_ptr<State> st, std::shared_ptr<rt::RwLock<int>> lock) -> rt::Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await lock->read();
          ++st->readers;
          if (st->writers != 0) st->violated = true;
          co_await yield();
          --st->readers;
        }
      }(st, lock)));
    for (int w = 0; w < kWriters; ++w)
      tasks.push_back(rt::spawn([](std::shared_ptr<State> st, std::shared_ptr<rt::RwLock<int>> lock) -> rt::Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await lock->write();
          // A writer must be the only writer and find no reader. Both counters are lowered before
          // the guard goes, so what is seen here is a real overlap.
          if (++st->writers != 1 || st->readers != 0) st->violated = true;
          ++*g;
          co_await yield();
          --st->writers;
        }
      }(st, lock)));
    for (auto& t : tasks) (co_await t.join()).value();
  }(st, lock));
  EXPECT_FALSE(st->violated);
  // The first * opens the result of try_read, the second reads through the guard: 3 * 150 = 450
  // increments, none lost.
  EXPECT_EQ(**lock->try_read(), kWriters * kRounds);
}

// Every reader holds its guard until all of them hold one: only shared
// access lets this finish.
TEST(RuntimeRwLock, AllReadersCanHoldTheLockAtOnce) {
  constexpr int kReaders = 8;
  auto r = run([]() -> rt::Task<bool> {
    auto lock = std::make_shared<rt::RwLock<int>>(0);
    auto all_in = std::make_shared<rt::Notify>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::JoinHandle<void>> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.push_back(rt::spawn([](auto lock, auto all_in, auto inside) -> rt::Task<void> {
        auto g = co_await lock->read();
        // Armed before this reader counts itself in, so the notification of the last one to arrive
        // can't slip past it. The last reader finds the count at 8 and skips the loop.
        auto notified = all_in->notified();
        if (++*inside == kReaders) all_in->notify_waiters();
        while (*inside < kReaders) {
          co_await notified.wait();
          // Arms again before the loop condition is checked, for the same reason as the first
          // time.
          notified = all_in->notified();
        }
      }(lock, all_in, inside)));
    bool ok = true;
    // ok stands last so that each reader is still awaited after an earlier one has timed out.
    for (auto& h : readers) ok = (co_await rt::with_timeout(5s, h.join())).has_value() && ok;
    co_return ok;
  }());
  EXPECT_TRUE(r);
}

// A queued writer holds back new readers; when it gives up, the readers queued
// behind it go on while the first reader still holds the lock.
TEST(RuntimeRwLock, QueuedWriterBlocksNewReadersUntilItGivesUp) {
  auto r = run([]() -> rt::Task<bool> {
    rt::RwLock<int> lock(0);
    auto first = co_await lock.read();
    auto writer = rt::spawn([](rt::RwLock<int>& lock) -> rt::Task<void> { auto g = co_await lock.write(); }(lock));
    // The writer has queued once a new reader is refused.
    const auto queued_by = std::chrono::steady_clock::now() + 5s;
    // The guard from a successful probe is a temporary that goes at the end of the condition, so
    // probing doesn't keep the writer out. The deadline ends the loop if the writer never queues.
    while (lock.try_read().has_value() && std::chrono::steady_clock::now() < queued_by)
      co_await rt::sleep(1ms);
    EXPECT_FALSE(lock.try_read().has_value()) << "a writer is waiting";
    auto reader = rt::spawn([](rt::RwLock<int>& lock) -> rt::Task<int> {
      auto g = co_await lock.read();
      co_return *g;
    }(lock));
    co_await rt::sleep(5ms);
    EXPECT_FALSE(reader.is_finished());
    writer.abort();
    EXPECT_EQ((co_await writer.join()).error().kind, rt::TaskError::Kind::Cancelled);
    // first is still held here, so the reader can get in only by sharing the lock once the writer
    // has left the queue.
    auto got = co_await rt::with_timeout(5s, reader.join());
    first.unlock();
    // The reader's guard went with its task and first was just unlocked, so a write lock must be
    // free; the cancelled writer may not have left a claim.
    co_return got.has_value() && got->has_value() && lock.try_write().has_value();
  }());
  EXPECT_TRUE(r);
}

}  // namespace KESTRUNE_TEST_FILE
