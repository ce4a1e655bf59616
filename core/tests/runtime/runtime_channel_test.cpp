/*
 * Puts the runtime's broadcast, mpsc, oneshot and watch channels through ordered, concurrent and
 * cancelled use. Simple cases call non-waiting methods such as try_recv straight from the test
 * thread; the others run a coroutine through run(), which spawns producers and consumers and
 * returns their tallies for checking. Concurrent tests often tag a value with its producer, so a
 * consumer can check each producer's order by itself. Receive loops end when the last sender
 * handle goes, so a test gives up its own tx before it waits for the end. Coroutine lambdas take
 * handles as parameters and capture nothing, because the closure can be gone while the coroutine
 * still runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "runtime/runtime_test_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace rt = kestrune::rt;
using rt::testing::run;
using rt::testing::yield;
using namespace std::chrono_literals;

namespace {

using BErr = rt::broadcast::RecvError;
// The second field is the number of missed values, which has a meaning for Lagged alone, so it is
// 0 here.
constexpr BErr kClosed{BErr::Kind::Closed, 0};
constexpr BErr kEmpty{BErr::Kind::Empty, 0};
BErr lagged(std::uint64_t n) { return BErr{BErr::Kind::Lagged, n}; }

// Values of producer p are p * kStride + i, i counting up from 0.
constexpr int kStride = 1'000'000;

}  // namespace

// --- broadcast -------------------------------------------------------------

TEST(RuntimeBroadcast, ReceiversSeeOnlyWhatWasSentWhileSubscribed) {
  auto [tx, first] = rt::broadcast::channel<int>(16);
  // channel() hands out a first receiver along with the sender. Overwriting it with an empty one
  // unsubscribes it, so the send below reaches nobody and returns 0.
  first = {};
  EXPECT_EQ(tx.send(0), 0u) << "nobody subscribed: dropped";
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  // a subscribed before 1 and 2 were sent and b between them, so a gets both and b starts at 2.
  EXPECT_EQ(a.try_recv(), 1);
  EXPECT_EQ(a.try_recv(), 2);
  EXPECT_EQ(a.try_recv(), std::unexpected(kEmpty));
  EXPECT_EQ(b.try_recv(), 2);
  { auto gone = std::move(tx); }
  // The buffer is as empty as it was for the Empty result above; the sender being gone is what
  // turns the answer into Closed.
  EXPECT_EQ(a.try_recv(), std::unexpected(kClosed));
  EXPECT_EQ(b.try_recv(), std::unexpected(kClosed));
}

TEST(RuntimeBroadcast, LaggingReceiverIsToldHowManyItLostAndGoesOn) {
  auto [tx, rx] = rt::broadcast::channel<int>(4);
  // Reads after each send and so stays within the four places, which shows that lag is counted per
  // receiver and not per channel.
  auto keeps_up = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    EXPECT_EQ(keeps_up.try_recv(), i);
  }
  // Ten sends into four places keep 6 to 9, so rx has lost 0 to 5, which makes 6. The loss is
  // reported once, and reading then goes on from the oldest value kept.
  EXPECT_EQ(rx.try_recv(), std::unexpected(lagged(6)));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(kEmpty));
  tx.send(10);
  { auto gone = std::move(tx); }
  // What is still buffered comes before the end.
  EXPECT_EQ(rx.try_recv(), 10);
  EXPECT_EQ(rx.try_recv(), std::unexpected(kClosed));
}

TEST(RuntimeBroadcast, ClosingBySenderEndsTheChannelForEveryone) {
  auto [tx, rx] = rt::broadcast::channel<int>(8);
  // A second handle, to show that close() ends the channel itself: tx is still alive afterwards,
  // yet its sends reach nobody.
  auto other_sender = tx;
  tx.send(1);
  // A receiver parked on the empty channel wakes with Closed.
  auto parked = rt::spawn([](rt::broadcast::Receiver<int> r) -> rt::Task<std::expected<int, BErr>> {
    // This receiver subscribed after 1 was sent, so it has nothing to read and its wait can end
    // only through the close.
    co_return co_await r.recv();
  }(tx.subscribe()));
  other_sender.close();
  EXPECT_EQ(parked.wait().value(), std::unexpected(kClosed));
  // Later sends are dropped; what was buffered still comes first.
  EXPECT_EQ(tx.send(2), 0u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(kClosed));
  // Subscribing to a closed channel still yields a receiver; it reports Closed at once, not Empty.
  EXPECT_EQ(tx.subscribe().try_recv(), std::unexpected(kClosed));
}

TEST(RuntimeBroadcast, ConcurrentProducersAndConsumersAccountForEveryValue) {
  constexpr int kProducers = 4, kPerProducer = 3000, kConsumers = 4;
  struct Tally {
    std::uint64_t received = 0, missed = 0;
    bool in_order = true, closed = false;
  };
  auto tallies = run([]() -> rt::Task<std::vector<Tally>> {
    // Small enough that consumers fall behind now and then.
    auto [tx, rx] = rt::broadcast::channel<int>(64);
    std::vector<rt::JoinHandle<Tally>> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.push_back(rt::spawn([](rt::broadcast::Receiver<int> rx) -> rt::Task<Tally> {
        Tally t;
        std::map<int, int> last;  // producer -> last value index
        for (;;) {
          auto r = co_await rx.recv();
          if (!r) {
            // Lag is not the end of the stream: the lost values go into the tally and the loop
            // reads on. Any other error ends the task.
            if (r.error().kind == BErr::Kind::Lagged) {
              t.missed += r.error().missed;
              continue;
            }
            t.closed = r.error().kind == BErr::Kind::Closed;
            co_return t;
          }
          ++t.received;
          // Undoes the tagging: 2000017 gives p = 2 and i = 17.
          int p = *r / kStride, i = *r % kStride;
          // Lag may skip values, so gaps are fine here; a repeated or smaller index from the same
          // producer is what breaks the order.
          if (last.contains(p) && last[p] >= i) t.in_order = false;
          last[p] = i;
          if (t.received % 97 == 0) co_await yield();
        }
      }(tx.subscribe())));
    rx = {};
    // All consumers subscribed above, before a producer exists. Without that order a late consumer
    // would miss early values without being told, and its sum would fall short.
    std::vector<rt::JoinHandle<void>> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.push_back(rt::spawn([](rt::broadcast::Sender<int> tx, int p) -> rt::Task<void> {
        for (int i = 0; i < kPerProducer; ++i) {
          tx.send(p * kStride + i);
          if (i % 50 == 0) co_await yield();
        }
      }(tx, p)));
    tx = {};  // the channel now closes when the last producer ends
    for (auto& p : producers) (co_await p.join()).value();
    std::vector<Tally> out;
    for (auto& c : consumers) out.push_back((co_await c.join()).value());
    co_return out;
  }());
  ASSERT_EQ(tallies.size(), static_cast<std::size_t>(kConsumers));
  for (const auto& t : tallies) {
    // Holds for each consumer by itself, as each is owed all 4 * 3000 = 12000 values, whether read
    // or reported as missed.
    EXPECT_EQ(t.received + t.missed, static_cast<std::uint64_t>(kProducers * kPerProducer));
    EXPECT_TRUE(t.in_order);
    EXPECT_TRUE(t.closed);
  }
}

TEST(RuntimeBroadcast, CancelledReceiveLeavesTheReceiverUsable) {
  auto [tx, rx] = rt::broadcast::channel<int>(8);
  // Passing tx and rx by reference works because run() returns after the coroutine has finished,
  // while both are still in scope.
  auto r = run([](rt::broadcast::Sender<int>& tx, rt::broadcast::Receiver<int>& rx) -> rt::Task<int> {
    auto timed_out = co_await rt::with_timeout(5ms, rx.recv());
    EXPECT_FALSE(timed_out.has_value());
    // Sent after the first receive was given up. If that receive still had a claim on the next
    // value, 5 would go to it and the receive below would wait on.
    tx.send(5);
    co_return (co_await rx.recv()).value();
  }(tx, rx));
  EXPECT_EQ(r, 5);
}

// Waiting on two receivers at once with ready(): the wait that loses the race
// takes nothing, so values sent to both in the same instant all arrive.
TEST(RuntimeBroadcast, ReadyOnTwoReceiversLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kPerSide = 2000;
  // 8192 places are more than the 2000 values sent per side, so neither receiver can lag. The loop
  // below relies on this, as it handles values, Empty and Closed but not Lagged.
  auto [tx_a, rx_a] = rt::broadcast::channel<int>(8192);
  auto [tx_b, rx_b] = rt::broadcast::channel<int>(8192);
  std::thread feeder([&tx_a = tx_a, &tx_b = tx_b] {
    for (int i = 0; i < kPerSide; ++i) {
      tx_a.send(i);
      tx_b.send(i);
    }
    tx_a.close();
    tx_b.close();
  });
  auto counts = run([](rt::broadcast::Receiver<int>& a, rt::broadcast::Receiver<int>& b) -> rt::Task<std::pair<int, int>> {
    std::pair<int, int> seen{0, 0};
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      // Set when a side gave a value or turned out closed. The loop waits only after a round in
      // which neither happened, so it doesn't sleep on values already there.
      bool took = false;
      rt::broadcast::Receiver<int>* rxs[] = {&a, &b};
      bool* opens[] = {&a_open, &b_open};
      int* counts[] = {&seen.first, &seen.second};
      for (int i = 0; i < 2; ++i) {
        if (!*opens[i]) continue;
        auto r = rxs[i]->try_recv();
        if (r) {
          // Values count up from 0, so the number taken so far is also the next value expected
          // from that side.
          EXPECT_EQ(*r, *counts[i]);  // in order, none skipped
          ++*counts[i];
          took = true;
        } else if (r.error().kind == BErr::Kind::Closed) {
          *opens[i] = false;
          // Closing counts as progress too: the loop must look at the open flags again before it
          // picks what to wait for.
          took = true;
        }
      }
      if (took) continue;
      if (a_open && b_open) {
        // The || operator resumes when the first of the two waits finishes and cancels the other.
        // ready() hands over no value, so the values are fetched by try_recv in the next round.
        auto either = a.ready() || b.ready();
        co_await std::move(either);
      } else {
        // The loop condition and the test above leave exactly one side open here, and it is the
        // one waited on.
        co_await (a_open ? a : b).ready();
      }
    }
    co_return seen;
  }(rx_a, rx_b));
  // The thread uses tx_a and tx_b by reference, so it has to end before they go out of scope.
  feeder.join();
  EXPECT_EQ(counts, (std::pair<int, int>{kPerSide, kPerSide}));
}

// --- mpsc ------------------------------------------------------------------

TEST(RuntimeMpsc, BoundedQueueKeepsEachProducersOrderAndEndsWithTheLastSender) {
  constexpr int kProducers = 8, kPerProducer = 500;
  // Eight producers compete for four places, so sends have to wait for room and the order is
  // tested under that pressure.
  constexpr std::size_t kCapacity = 4;
  struct Result {
    int count = 0;
    bool in_order = true;
    std::size_t max_size = 0;
  };
  auto res = run([]() -> rt::Task<Result> {
    auto [tx, rx] = rt::mpsc::channel<int>(kCapacity);
    for (int p = 0; p < kProducers; ++p)
      rt::spawn([](rt::mpsc::Sender<int> tx, int p) -> rt::Task<void> {
        for (int i = 0; i < kPerProducer; ++i) (co_await tx.send(p * kStride + i)).value();
      }(tx, p));
    tx = {};
    Result res;
    std::map<int, int> last;
    while (auto v = co_await rx.recv()) {
      // Read just after a value was taken. Waiting senders may already have refilled the queue,
      // but not beyond its four places.
      res.max_size = std::max(res.max_size, rx.size());
      ++res.count;
      int p = *v / kStride, i = *v % kStride;
      // Stricter than the broadcast check: this queue drops nothing, so each index must be exactly
      // one above the producer's previous one.
      if (last.contains(p) && last[p] + 1 != i) res.in_order = false;
      last[p] = i;
      if (res.count % 13 == 0) co_await yield();
    }
    co_return res;
  }());
  EXPECT_EQ(res.count, kProducers * kPerProducer);
  EXPECT_TRUE(res.in_order);
  EXPECT_LE(res.max_size, kCapacity);
}

TEST(RuntimeMpsc, BoundedSendWaitsForRoom) {
  auto order = run([]() -> rt::Task<std::vector<int>> {
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    // Both places are taken, so 9 is refused and not queued; it is missing from the expected
    // result at the end.
    EXPECT_EQ(tx.try_send(9), std::unexpected(rt::mpsc::TrySendError::Full));
    auto blocked = rt::spawn(tx.send(3));
    // Gives the spawned send turns to start and reach its wait, so that not being finished says
    // something about the full queue.
    for (int i = 0; i < 20; ++i) co_await yield();
    EXPECT_FALSE(blocked.is_finished());
    std::vector<int> got;
    got.push_back((co_await rx.recv()).value());
    // Taking 1 freed a place, which lets the send of 3 finish. The outer value() is the task's
    // outcome, the inner has_value() that of the send.
    EXPECT_TRUE((co_await blocked.join()).value().has_value());
    tx = {};
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(RuntimeMpsc, CancelledSendQueuesNothingAndTheQueueGoesOn) {
  auto got = run([]() -> rt::Task<std::vector<int>> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    (co_await tx.send(0)).value();
    // The one place is held by 0, so this send can't finish and the time-out cancels it while it
    // waits.
    auto timed_out = co_await rt::with_timeout(5ms, tx.send(100));
    EXPECT_FALSE(timed_out.has_value());
    auto aborted = rt::spawn(tx.send(200));
    auto waiting = rt::spawn(tx.send(1));
    // Time for both spawned sends to start waiting. The one to be aborted was spawned first, so
    // that it tends to stand ahead of the other in line.
    co_await rt::sleep(5ms);
    aborted.abort();
    EXPECT_EQ((co_await aborted.join()).error().kind, rt::TaskError::Kind::Cancelled);
    std::vector<int> got;
    // Taking 0 frees the only place. It has to go to the send of 1 and not get stuck with the
    // aborted send of 200.
    got.push_back((co_await rx.recv()).value());
    got.push_back((co_await rx.recv()).value());
    EXPECT_TRUE((co_await waiting.join()).value().has_value());
    // A cancelled send that had queued its value after all would show up here as 100 or 200.
    EXPECT_FALSE(rx.try_recv().has_value());
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
}

// Senders that give up at random moments: every send that reported success is
// received exactly once, and nothing else is.
TEST(RuntimeMpsc, TimedOutSendsAndReceivesLoseNothing) {
  constexpr int kProducers = 6, kPerProducer = 300;
  auto res = run([]() -> rt::Task<std::pair<int, int>> {
    auto [tx, rx] = rt::mpsc::channel<int>(2);
    std::vector<rt::JoinHandle<int>> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.push_back(rt::spawn([](rt::mpsc::Sender<int> tx, int p) -> rt::Task<int> {
        int delivered = 0;
        for (int i = 0; i < kPerProducer; ++i) {
          // The limit cycles through 0, 50, 100, 150 and 200 microseconds: i = 7 gives 7 % 5 = 2
          // and so 100. Some sends give up at once, others while waiting or close to success.
          auto r = co_await rt::with_timeout(std::chrono::microseconds(50 * (i % 5)), tx.send(p));
          // Here r tells that the send ended in time. It can be counted as delivered because rx
          // stays alive until the producers have been joined.
          if (r) ++delivered;
        }
        co_return delivered;
      }(tx, p)));
    tx = {};
    int received = 0;
    for (;;) {
      auto r = co_await rt::with_timeout(std::chrono::microseconds(100), rx.recv());
      if (!r) continue;  // gave up waiting: try again
      // Two layers: r is empty when the time ran out, *r is empty when the channel has ended. Only
      // the second stops the loop.
      if (!*r) break;
      ++received;
    }
    int sent = 0;
    for (auto& p : producers) sent += (co_await p.join()).value();
    co_return std::pair{sent, received};
  }());
  // Keeps the comparison below from passing with 0 == 0 if every send had timed out.
  EXPECT_GT(res.first, 0);
  EXPECT_EQ(res.first, res.second);
}

TEST(RuntimeMpsc, GoneReceiverFailsSendersAlsoThoseWaiting) {
  auto r = run([]() -> rt::Task<bool> {
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    (co_await tx.send(1)).value();
    auto blocked = rt::spawn(tx.send(2));
    co_await rt::sleep(2ms);
    // The queue is full, so the send of 2 has no way forward. Dropping the receiver must end that
    // wait with an error instead of leaving it hanging.
    rx = {};
    auto sent = (co_await blocked.join()).value();
    EXPECT_TRUE(tx.is_closed());
    co_return !sent.has_value();
  }());
  EXPECT_TRUE(r);
  auto [utx, urx] = rt::mpsc::unbounded_channel<int>();
  // Closes the channel while the receiver object lives on; the sender is refused just as if it
  // were gone.
  urx.close();
  EXPECT_EQ(utx.send(1), std::unexpected(rt::Closed{}));
}

TEST(RuntimeMpsc, UnboundedQueueFedFromPlainThreads) {
  constexpr int kThreads = 4, kPerThread = 2000;
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([tx, t] {
      // An unbounded send has no room to wait for and is a plain call, not something to co_await,
      // so ordinary threads can use it.
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tx.send(t * kStride + i).has_value());
    });
  tx = {};
  auto consumer = rt::spawn([](rt::mpsc::Receiver<int> rx) -> rt::Task<std::pair<int, bool>> {
    int count = 0;
    bool in_order = true;
    std::map<int, int> last;
    while (auto v = co_await rx.recv()) {
      ++count;
      int p = *v / kStride, i = *v % kStride;
      if (last.contains(p) && last[p] + 1 != i) in_order = false;
      last[p] = i;
    }
    co_return std::pair{count, in_order};
  }(std::move(rx)));
  for (auto& t : threads) t.join();
  auto r = consumer.wait().value();
  EXPECT_EQ(r.first, kThreads * kPerThread);
  EXPECT_TRUE(r.second);
}

// --- oneshot ---------------------------------------------------------------

TEST(RuntimeOneshot, EitherSideGoingIsObservable) {
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::Empty));
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.try_recv(), 3);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    tx = {};
    EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::Closed));
    // With the sender gone and nothing sent, recv() must end with Closed, not wait for a value
    // that can't come.
    EXPECT_EQ(run(rx.recv()), std::unexpected(rt::Closed{}));
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

// Send races receive, and sometimes a time-out: each value arrives exactly once,
// either through the waiting receive or, after it gave up, through try_recv.
TEST(RuntimeOneshot, SendRacingReceiveAndTimeoutDeliversExactlyOnce) {
  int delivered = run([]() -> rt::Task<int> {
    int delivered = 0;
    for (int i = 0; i < 500; ++i) {
      auto [tx, rx] = rt::oneshot::channel<int>();
      auto sender = rt::spawn([](rt::oneshot::Sender<int> tx, int i) -> rt::Task<void> {
        // Every third sender yields first, which shifts the send relative to the receive and its
        // time-out.
        if (i % 3 == 0) co_await yield();
        tx.send(i);
      }(std::move(tx), i));
      // Every fourth round has no waiting time at all, so the receive may give up before the value
      // is there; the other rounds allow 1000 microseconds.
      auto r = co_await rt::with_timeout(std::chrono::microseconds(i % 4 == 0 ? 0 : 1000), rx.recv());
      (co_await sender.join()).value();
      std::optional<int> got;
      if (r && r->has_value()) got = **r;
      // The sender task has been joined, so the value is either in got already or still in the
      // channel. Finding it here as well as in got would be a double delivery.
      auto again = rx.try_recv();
      if (again) {
        EXPECT_FALSE(got.has_value()) << "delivered twice";
        got = *again;
      }
      EXPECT_EQ(got, i);
      if (got == i) ++delivered;
    }
    co_return delivered;
  }());
  EXPECT_EQ(delivered, 500);
}

TEST(RuntimeOneshot, BlockingReceiveFromAPlainThread) {
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  std::thread t([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.blocking_recv(), "hello"); });
  // The returned handle is dropped at once; the task goes on without it, and joining the thread is
  // what waits for its message.
  rt::spawn([](rt::oneshot::Sender<std::string> tx) -> rt::Task<void> {
    co_await rt::sleep(2ms);
    tx.send("hello");
  }(std::move(tx)));
  t.join();
}

// --- watch -----------------------------------------------------------------

TEST(RuntimeWatch, ReceiversSeeTheLatestValueAndTheSenderGoing) {
  auto [tx, rx] = rt::watch::channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  // The initial value counts as seen, so has_changed() turns true with the first send.
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  // A new subscriber starts with the current value 2 marked as seen, while rx still has a change
  // pending.
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), 2);
  // Two sends leave one pending change, since only the latest value is kept. This call uses it up,
  // so the next changed() finds nothing new and reports that the sender is gone.
  EXPECT_TRUE(run(rx.changed()).has_value());
  EXPECT_EQ(rx.borrow(), 2);
  tx = {};
  EXPECT_EQ(run(rx.changed()), std::unexpected(rt::Closed{}));
  EXPECT_EQ(rx.borrow(), 2);
}

TEST(RuntimeWatch, EveryWaitingReceiverIsWokenAndEndsOnTheLastValue) {
  constexpr int kReceivers = 8, kLast = 1000;
  auto [tx, rx] = rt::watch::channel<int>(0);
  std::vector<rt::JoinHandle<std::pair<bool, int>>> receivers;
  for (int r = 0; r < kReceivers; ++r)
    receivers.push_back(rt::spawn([](rt::watch::Receiver<int> rx) -> rt::Task<std::pair<bool, int>> {
      bool monotonic = true;
      int last = rx.borrow_and_update();
      while ((co_await rx.changed()).has_value()) {
        int v = rx.borrow_and_update();
        // Receivers may skip values, so gaps are allowed; going back to an older value is not.
        if (v < last) monotonic = false;
        last = v;
      }
      // The loop has ended with the sender gone, yet the last value stays readable and must be
      // 1000.
      co_return std::pair{monotonic, rx.borrow()};
    }(rx)));
  rx = {};
  // The sender moves into this coroutine and goes away with it, which ends the changed() loops of
  // the receivers.
  run([](rt::watch::Sender<int> tx) -> rt::Task<void> {
    for (int i = 1; i <= kLast; ++i) {
      tx.send(i);
      if (i % 10 == 0) co_await yield();
    }
  }(std::move(tx)));
  for (auto& h : receivers) {
    auto r = h.wait().value();
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, kLast);
  }
}

TEST(RuntimeWatch, WaitForAPredicateAndGiveUpCleanly) {
  auto [tx, rx] = rt::watch::channel<int>(0);
  auto r = run([](rt::watch::Sender<int>& tx, rt::watch::Receiver<int>& rx) -> rt::Task<int> {
    auto early = co_await rt::with_timeout(5ms, rx.wait_for([](int v) { return v >= 3; }));
    EXPECT_FALSE(early.has_value());
    auto waiter = rt::spawn(rx.wait_for([](int v) { return v >= 3; }));
    // The sends don't suspend, and the waiter may look at any moment. It can see 3, 4 or 5 but is
    // not sure to see 3, hence the check for at least 3 below.
    for (int i = 1; i <= 5; ++i) tx.send(i);
    co_return (co_await waiter.join()).value().value();
  }(tx, rx));
  EXPECT_GE(r, 3);
}

}  // namespace KESTRUNE_TEST_FILE
