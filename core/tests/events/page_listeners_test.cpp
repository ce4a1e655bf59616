// Page and context listeners, event waits and page-error forwarding.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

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
  auto calls = std::make_shared<Calls>();
  // A listener that falls more than the channel holds behind stops for good.
  auto gate = std::make_shared<std::mutex>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  gate->lock();
  hub->on("load", [calls, gate, entered](const PageEvent&) {
    entered->store(true);
    std::lock_guard lk(*gate);
    calls->add("slow");
  });
  hub->sender.send(load());
  ASSERT_TRUE(test_support::wait_until([&] { return entered->load(); }));
  for (std::size_t i = 0; i < kPageEventCapacity + 10; ++i) hub->sender.send(load());
  gate->unlock();
  ASSERT_TRUE(test_support::wait_until([&] { return !listeners->contains("load"); }));
  // The page's channel closing ends the rest.
  hub->on("close", [](const PageEvent&) {});
  EXPECT_TRUE(listeners->contains("close"));
  hub.reset();
  EXPECT_TRUE(test_support::wait_until([&] { return listeners->size() == 0; }));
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

}  // namespace
}  // namespace kestrune
