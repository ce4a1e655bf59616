/*
 * Checks the waits that end when a page reaches a wanted lifecycle state. Test events enter
 * through the router, which updates the shared navigation state and wakes the spawned waits
 * through the shared notifier. One kind of wait names the document it wants, the other names the
 * document to be left behind. Either kind ends early on a crash, or fails with a timeout at its
 * deadline.
 */
#include "backend/cdp/navigation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "backend/cdp/router.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::CdpRouter;
using kestrune::CoreError;
using kestrune::LockedNavigationState;
using kestrune::Result;
namespace rt = kestrune::rt;

// A session registered with a router; events go through the router's dispatch,
// as the connection's reader hands them on.
struct Session {
  std::shared_ptr<CdpRouter> router = CdpRouter::create();
  std::shared_ptr<LockedNavigationState> state = std::make_shared<LockedNavigationState>();
  std::shared_ptr<rt::Notify> notify = std::make_shared<rt::Notify>();
  // The router must know the session before the first event, or the state and notifier held here
  // would not follow it.
  Session() { router->register_session("S", state, notify); }

  void navigated(const std::string& loader) {
    // The loader id is spliced in without escaping, so tests must pass plain text.
    router->dispatch_message(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","loaderId":")" + loader +
                             R"("}},"sessionId":"S"})");
  }
  void lifecycle(const std::string& loader, const std::string& name) {
    router->dispatch_message(R"({"method":"Page.lifecycleEvent","params":{"frameId":"F","loaderId":")" + loader +
                             R"(","name":")" + name + R"("},"sessionId":"S"})");
  }
  void crashed() { router->dispatch_message(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S"})"); }
  void within_document() {
    router->dispatch_message(
        R"({"method":"Page.navigatedWithinDocument","params":{"frameId":"F","url":"u#x"},"sessionId":"S"})");
  }
  std::uint64_t within_count() {
    // The spawned waits share this state, so it is read under its lock.
    auto lock = state->lock();
    return state->state.within_document_count;
  }

  rt::JoinHandle<Result<void>> wait(std::string loader, std::string word, std::chrono::milliseconds timeout,
                                    bool new_loader = false, std::optional<std::uint64_t> within_before = std::nullopt) {
    // The deadline is a fixed point in time, taken before the task is spawned. The millisecond
    // count and the phrase serve only the error text.
    kestrune::NavigationDeadline deadline{rt::Clock::now() + timeout, static_cast<std::uint64_t>(timeout.count()),
                                          "navigating to u"};
    // Here loader is the document being left, so the wait looks for a different one, or for a move
    // within the document if within_before is given.
    if (new_loader)
      return rt::spawn(kestrune::wait_for_new_loader(state, notify, loader, word, deadline, within_before));
    return rt::spawn(kestrune::wait_for_loader(state, notify, loader, word, deadline));
  }
};

TEST(CdpNavigationWait, LifecycleBits) {
  EXPECT_EQ(kestrune::lifecycle_bit("commit"), 1);
  EXPECT_EQ(kestrune::lifecycle_bit("domcontentloaded"), 2);
  EXPECT_EQ(kestrune::lifecycle_bit("load"), 4);
  // An unknown word has no bit, so a wait for it can end only by timeout or crash, as the timeout
  // table shows.
  EXPECT_EQ(kestrune::lifecycle_bit("networkidle"), 0);
  EXPECT_EQ(kestrune::wait_until_word(kestrune::WaitUntil::DomContentLoaded), "domcontentloaded");
}

TEST(CdpNavigationWait, EndsAtTheWantedStateOfThatDocument) {
  Session s;
  // Three waits on the same document show that each event ends only the wait whose state it
  // reaches.
  auto commit = s.wait("L2", "commit", 60s);
  auto dcl = s.wait("L2", "domcontentloaded", 60s);
  auto load = s.wait("L2", "load", 60s);
  s.navigated("L1");
  s.lifecycle("L1", "load");  // an earlier document's load does not count
  // Gives the spawned wait time to wake and end wrongly; without the pause the next check could
  // pass too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(commit.is_finished());
  s.navigated("L2");
  // The outer value is the finished task's, the inner one the result of the wait itself.
  EXPECT_TRUE(commit.wait().value().has_value());
  EXPECT_FALSE(dcl.is_finished());
  s.lifecycle("L2", "DOMContentLoaded");
  EXPECT_TRUE(dcl.wait().value().has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(load.is_finished());
  s.lifecycle("L2", "load");
  EXPECT_TRUE(load.wait().value().has_value());

  // Already there: no event needed, even with a deadline in the past.
  EXPECT_TRUE(s.wait("L2", "load", 0ms).wait().value().has_value());
}

TEST(CdpNavigationWait, DeadlinePassingFailsWithTheTimeout) {
  Session s;
  s.navigated("L");
  struct Case {
    const char* what;
    std::string loader;
    std::string word;
    bool new_loader;
  };
  // Each row misses its goal differently after L has committed: the state never arrives, the
  // document never comes, the word has no bit, or L stays the current document.
  const std::vector<Case> cases{
      {"the load never comes", "L", "load", false},
      {"another document never commits", "M", "commit", false},
      {"no such bit", "L", "networkidle", false},
      {"no new document", "L", "commit", true},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = s.wait(c.loader, c.word, 100ms, c.new_loader).wait().value();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), "Timeout 100ms exceeded while navigating to u") << c.what;
    // The clock starts before the deadline is set, so a correct wait cannot measure less than
    // 100ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms) << c.what;
  }
}

// Going through history may only change the position inside the same document. No new loader
// appears then, so a rise in the within-document count ends the wait instead.
TEST(CdpNavigationWait, AMoveWithinTheDocumentEndsAHistoryWait) {
  Session s;
  s.navigated("L");
  s.lifecycle("L", "load");
  const auto before = s.within_count();
  auto moved = s.wait("L", "load", 60s, true, before);
  std::this_thread::sleep_for(20ms);
  // L is already loaded, but it is the document to leave, so its state does not end the wait.
  EXPECT_FALSE(moved.is_finished());
  s.within_document();
  EXPECT_TRUE(moved.wait().value().has_value());
  // Made before the wait began (its reply came after the event): still counted.
  const auto earlier = s.within_count();
  // The count is read before this event, so the wait finds it already higher and needs no further
  // event.
  s.within_document();
  EXPECT_TRUE(s.wait("L", "load", 60s, true, earlier).wait().value().has_value());
}

TEST(CdpNavigationWait, NewDocument) {
  Session s;
  s.navigated("A");
  s.lifecycle("A", "load");
  auto back = s.wait("A", "load", 60s, true);
  s.navigated("B");
  std::this_thread::sleep_for(20ms);
  // The commit of B alone is not enough: the new document must also reach "load".
  EXPECT_FALSE(back.is_finished());
  s.lifecycle("B", "load");
  EXPECT_TRUE(back.wait().value().has_value());
}

// Covers both kinds of wait, neither of which has seen a document. The crash must end them at once
// with its own error rather than leave them to the 60s deadline.
TEST(CdpNavigationWait, CrashEndsEveryWait) {
  Session s;
  auto a = s.wait("L", "load", 60s);
  auto b = s.wait("L", "load", 60s, true);
  std::this_thread::sleep_for(20ms);
  s.crashed();
  for (auto* h : {&a, &b}) {
    auto r = h->wait().value();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::target_closed("target crashed"));
  }
}

}  // namespace
