// Page and context listeners, event waits and page-error forwarding.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "events/events.hpp"
#include "runtime/runtime_test_util.hpp"
#include "support/proc_util.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using rt::testing::run;


// Records what each listener received, by listener name.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard lk(mutex);
    seen.push_back(std::move(what));
  }
  std::size_t count(const std::string& what) {
    std::lock_guard lk(mutex);
    return std::count(seen.begin(), seen.end(), what);
  }
};

PageEvent load() { return PageEvent{PageEvent::Kind::Load, {}}; }
PageEvent close_event() { return PageEvent{PageEvent::Kind::Close, {}}; }

TEST(PageListeners, OnOnceAndRemoval) {
  PageEventHub hub;
  auto calls = std::make_shared<Calls>();
  auto a = hub.on("load", [calls](const PageEvent&) { calls->add("a"); });
  auto b = hub.on("load", [calls](const PageEvent&) { calls->add("b"); });
  auto c = hub.once("load", [calls](const PageEvent&) { calls->add("once"); });
  auto d = hub.on("Load", [calls](const PageEvent&) { calls->add("Load"); });
  EXPECT_EQ((std::vector<std::uint64_t>{a, b, c, d}), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // Other names do not use up the once listener; two loads together fire it once.
  hub.sender.send(close_event());
  hub.sender.send(load());
  hub.sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return calls->count("a") == 2 && calls->count("b") == 2; }));
  ASSERT_TRUE(test_support::wait_until([&] { return hub.listeners->size() == 3; }));
  EXPECT_EQ(calls->count("once"), 1u);
  EXPECT_EQ(calls->count("Load"), 0u);

  EXPECT_TRUE(hub.remove_listener(a));
  EXPECT_FALSE(hub.remove_listener(a));
  EXPECT_FALSE(hub.remove_listener(c));
  hub.sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return calls->count("b") == 3; }));
  EXPECT_EQ(calls->count("a"), 2u);
}

TEST(PageListeners, EntriesGoWhenTheLoopEnds) {
  auto hub = std::make_unique<PageEventHub>();
  auto listeners = hub->listeners;
  hub->on("close", [](const PageEvent&) {});
  hub->on("load", [](const PageEvent&) {});
  EXPECT_TRUE(listeners->contains("close"));
  // The page's channel closing ends them.
  hub.reset();
  EXPECT_TRUE(test_support::wait_until([&] { return listeners->size() == 0; }));
}

PageEvent lagging_page_error(std::string message) {
  return PageEvent{PageEvent::Kind::PageError, std::make_shared<WebError>(WebError{"Error", std::move(message), "", {}})};
}

// A listener, the page-error forwarder and a wait that fall more than the
// channel holds behind skip what they lost and go on with what comes later.
TEST(PageListeners, WhoFallsBehindSkipsTheLostEventsAndGoesOn) {
  PageEventHub page;
  ContextEventHub context;
  auto calls = std::make_shared<Calls>();
  auto gate = std::make_shared<std::mutex>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  gate->lock();
  const auto page_listener = page.on("pageerror", [calls, gate, entered](const PageEvent& e) {
    entered->store(true);
    std::lock_guard lk(*gate);
    calls->add("page " + e.get_if<std::shared_ptr<WebError>>()->get()->message);
  });
  context.on("weberror", [calls](const std::shared_ptr<WebError>& e) { calls->add("context " + e->message); });
  // Subscribed now, read only after the burst: both are sure to fall behind.
  auto forwarded = page.sender.subscribe();
  auto waiting = page.sender.subscribe();

  page.sender.send(lagging_page_error("first"));
  ASSERT_TRUE(test_support::wait_until([&] { return entered->load(); }));
  for (std::size_t i = 0; i < kPageEventCapacity + 10; ++i) page.sender.send(lagging_page_error("burst"));
  auto forwarding = forward_page_errors(std::move(forwarded), context.sender);
  gate->unlock();
  page.sender.send(load());
  for (int i = 0; i < 3; ++i) page.sender.send(lagging_page_error(fmt::format("later {}", i)));

  for (int i = 0; i < 3; ++i) {
    const std::string later = fmt::format("later {}", i);
    EXPECT_TRUE(test_support::wait_until([&] { return calls->count("page " + later) == 1; })) << later;
    EXPECT_TRUE(test_support::wait_until([&] { return calls->count("context " + later) == 1; })) << later;
  }
  EXPECT_TRUE(page.listeners->has(page_listener));
  auto waited = run(wait_for_page_event(waiting, "load", 5000));
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  EXPECT_EQ(waited->kind, PageEvent::Kind::Load);
  forwarding.abort();
}

TEST(PageListeners, OffReturnsOnlyOnceTheListenerIsDone) {
  PageEventHub hub;
  std::atomic<bool> off_called{false};
  std::atomic<bool> off_returned{false};
  std::atomic<int> calls{0};
  std::atomic<int> after_off{0};
  auto id = hub.on("load", [&](const PageEvent&) {
    ++calls;
    // Give a removal that does not wait for this call time to return.
    ASSERT_TRUE(test_support::wait_until([&] { return off_called.load(); }));
    std::this_thread::sleep_for(20ms);
    if (off_returned) ++after_off;
  });
  hub.sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return calls == 1; }));
  hub.sender.send(load());
  off_called = true;
  EXPECT_TRUE(hub.remove_listener(id));
  off_returned = true;
  // The second load, if it was still to come, never reaches the listener.
  hub.sender.send(load());
  std::atomic<int> probe{0};
  hub.on("load", [&](const PageEvent&) { ++probe; });
  hub.sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return probe == 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(after_off, 0);

  // A listener may remove itself (or another) from inside its call.
  std::atomic<std::uint64_t> self{0};
  std::atomic<int> self_calls{0};
  std::atomic<bool> removed{false};
  self = hub.on("load", [&](const PageEvent&) {
    ++self_calls;
    removed = hub.remove_listener(self);
  });
  hub.sender.send(load());
  hub.sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return removed.load(); }));
  hub.sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return probe == 4; }));
  EXPECT_EQ(self_calls, 1);
  EXPECT_FALSE(hub.listeners->has(self));
}

TEST(PageListeners, TheCloseEventEndsListenersAndWaits) {
  PageEventHub hub;
  auto calls = std::make_shared<Calls>();
  hub.on("close", [calls](const PageEvent&) { calls->add("close"); });
  hub.on("load", [calls](const PageEvent&) { calls->add("load"); });
  auto rx = hub.sender.subscribe();
  hub.task_context().emit(load());
  hub.task_context().emit(close_event());
  ASSERT_TRUE(test_support::wait_until([&] { return hub.listeners->size() == 0; }));
  EXPECT_EQ(calls->count("load"), 1u);
  EXPECT_EQ(calls->count("close"), 1u);
  // Nothing gets out after the close event; waits see what came before it, then the end.
  hub.task_context().emit(load());
  EXPECT_EQ(run(wait_for_page_event(rx, "load", 1000))->kind, PageEvent::Kind::Load);
  EXPECT_EQ(run(wait_for_page_event(rx, "close", 1000))->kind, PageEvent::Kind::Close);
  EXPECT_EQ(run(wait_for_page_event(rx, "load", 1000)).error(), CoreError::target_closed("event channel closed"));
  // A listener of a closed page gets its id and ends at once.
  auto late = hub.on("load", [calls](const PageEvent&) { calls->add("late"); });
  EXPECT_EQ(late, 3u);
  EXPECT_TRUE(test_support::wait_until([&] { return !hub.listeners->has(late); }));
  EXPECT_EQ(calls->count("late"), 0u);
}

TEST(PageListeners, Waits) {
  PageEventHub hub;
  run([&]() -> rt::Task<void> {
    // A time-out of 0 fails at once, even with a matching event waiting.
    auto rx = hub.sender.subscribe();
    hub.sender.send(load());
    auto zero = co_await wait_for_page_event(rx, "load", 0);
    EXPECT_EQ(zero.error(), CoreError::timeout(0, "waiting for event"));
    EXPECT_TRUE((co_await wait_for_page_event(rx, "load", 1000)).has_value());

    // Events of other names do not hold the time-out off.
    auto noisy = [](PageEventSender tx) -> rt::Task<void> {
      for (int i = 0; i < 30; ++i) {
        tx.send(close_event());
        co_await rt::sleep(10ms);
      }
    };
    auto noise = rt::spawn(noisy(hub.sender));
    auto timed_out = co_await wait_for_page_event(rx, "load", 100);
    EXPECT_EQ(timed_out.error(), CoreError::timeout(100, "waiting for event"));
    co_await noise.join();
  }());
  // The channel ending: TargetClosed.
  auto lone = std::make_unique<PageEventHub>();
  auto rx = lone->sender.subscribe();
  lone.reset();
  auto closed = run(wait_for_page_event(rx, "load", 1000));
  EXPECT_EQ(closed.error(), CoreError::target_closed("event channel closed"));
}

TEST(ContextListeners, PageErrorsReachWebErrorListenersOnly) {
  ContextEventHub context;
  PageEventHub page;
  auto calls = std::make_shared<Calls>();
  context.on("weberror", [calls](const std::shared_ptr<WebError>& e) { calls->add(e->message); });
  context.on("page", [calls](const std::shared_ptr<WebError>&) { calls->add("page"); });
  auto forwarding = forward_page_errors(page.sender.subscribe(), context.sender);
  auto error = std::make_shared<WebError>(WebError{"Error", "boom", "", {}});
  page.sender.send(load());
  page.sender.send(PageEvent{PageEvent::Kind::PageError, error});
  EXPECT_TRUE(test_support::wait_until([&] { return calls->count("boom") == 1; }));
  run([&]() -> rt::Task<void> {
    auto wrong_case = co_await context.wait_for_event("WebError", 50);
    EXPECT_EQ(wrong_case.error(), CoreError::timeout(50, "waiting for context event"));
    auto rx = context.sender.subscribe();
    page.sender.send(PageEvent{PageEvent::Kind::PageError, error});
    auto got = co_await wait_for_context_event(rx, "weberror", 5000);
    EXPECT_TRUE(got && *got == error);
  }());
  EXPECT_EQ(calls->count("page"), 0u);
  forwarding.abort();
}

// ---- Where listener tasks run ------------------------------------------------------------

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool thread_alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// The thread of every call of the listeners that note into it, by listener name.
struct Threads {
  struct Call {
    std::string who;
    pid_t tid = 0;
    bool on_worker = false;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  PageListener listener(std::string who) {
    return [this, who](const PageEvent&) {
      std::lock_guard lk(mutex);
      calls.push_back(Call{who, thread_id(), rt::on_worker_thread()});
    };
  }
  std::vector<Call> of(const std::string& who) {
    std::lock_guard lk(mutex);
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.who == who) out.push_back(c);
    }
    return out;
  }
};

rt::Task<std::shared_ptr<PageEventHub>> hub_made_on_the_runtime() { co_return std::make_shared<PageEventHub>(); }

TEST(ListenerThreads, AHubMadeOnTheRuntimeRunsListenersThereWhoeverRegisters) {
  auto hub = run(hub_made_on_the_runtime());
  ASSERT_TRUE(hub->runtime.has_value());
  EXPECT_TRUE(hub->runtime->is_shared());
  Threads threads;
  // Registered from this thread, which runs no runtime.
  hub->on("load", threads.listener("outside"));
  hub->sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return threads.of("outside").size() == 1; }));
  EXPECT_TRUE(threads.of("outside")[0].on_worker);
  hub.reset();
}

rt::Task<std::uint64_t> register_on(PageEventHub* hub, Threads* threads) {
  co_return hub->on("load", threads->listener("inside"));
}

TEST(ListenerThreads, AHubMadeOutsideAnyRuntimeStartsAThreadPerListener) {
  auto hub = std::make_unique<PageEventHub>();
  EXPECT_FALSE(hub->runtime.has_value());
  Threads threads;
  auto a = hub->on("load", threads.listener("a"));
  auto b = hub->on("load", threads.listener("b"));
  // Registered on a runtime thread: the listener runs on that runtime.
  const std::uint64_t inside = run(register_on(hub.get(), &threads));
  hub->sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] {
    return threads.of("a").size() == 1 && threads.of("b").size() == 1 && threads.of("inside").size() == 1;
  }));
  auto ta = threads.of("a")[0];
  auto tb = threads.of("b")[0];
  EXPECT_FALSE(ta.on_worker);
  EXPECT_FALSE(tb.on_worker);
  EXPECT_NE(ta.tid, tb.tid);
  EXPECT_NE(ta.tid, thread_id());
  EXPECT_TRUE(threads.of("inside")[0].on_worker);

  // Removing a listener ends its thread; the other goes on on its own.
  EXPECT_TRUE(hub->remove_listener(a));
  EXPECT_TRUE(test_support::wait_until([&] { return !thread_alive(ta.tid); }));
  hub->sender.send(load());
  // The runtime's listener gets the second load too: it must be done with
  // `threads` before the test ends.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return threads.of("b").size() == 2 && threads.of("inside").size() == 2; }));
  EXPECT_TRUE(hub->remove_listener(inside));
  EXPECT_EQ(threads.of("b")[1].tid, tb.tid);
  EXPECT_EQ(threads.of("a").size(), 1u);
  // The page's close ends the last one, and its thread.
  hub->task_context().emit(close_event());
  EXPECT_TRUE(test_support::wait_until([&] { return !thread_alive(tb.tid); }));
  EXPECT_FALSE(hub->listeners->has(b));
}

TEST(ListenerThreads, AListenerRegisteredByAThreadListenerSharesItsThread) {
  auto hub = std::make_unique<PageEventHub>();
  Threads threads;
  std::atomic<std::uint64_t> inner_id{0};
  auto inner = threads.listener("inner");
  auto outer = hub->on("load", [&, record = threads.listener("outer")](const PageEvent& e) {
    record(e);
    if (inner_id == 0) inner_id = hub->on("close", inner);
  });
  hub->sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return inner_id != 0; }));
  hub->sender.send(close_event());
  ASSERT_TRUE(test_support::wait_until([&] { return threads.of("inner").size() == 1; }));
  pid_t tid = threads.of("outer")[0].tid;
  EXPECT_EQ(threads.of("inner")[0].tid, tid);

  // The thread stays while the inner listener runs, and ends with it.
  EXPECT_TRUE(hub->remove_listener(outer));
  hub->sender.send(close_event());
  ASSERT_TRUE(test_support::wait_until([&] { return threads.of("inner").size() == 2; }));
  EXPECT_EQ(threads.of("inner")[1].tid, tid);
  EXPECT_TRUE(hub->remove_listener(inner_id));
  EXPECT_TRUE(test_support::wait_until([&] { return !thread_alive(tid); }));
}

}  // namespace
}  // namespace kestrune
