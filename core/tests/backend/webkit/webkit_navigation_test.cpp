/*
 * Drives WebKit page navigations against a scripted peer and checks both the result the caller
 * gets and the commands the peer saw. The host name in each URL picks the peer's behaviour, such
 * as holding back a stage, failing, or committing in another process. A result has three outcomes:
 * an error, success without a response, and success with one, which is why the tests check both
 * nav and *nav before they read the response. Several tests reuse one page for successive
 * navigations, since state left by one must not affect the next.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "backend/webkit/page_state.hpp"
#include "backend/webkit/webkit_peer_harness.hpp"
#include "network/network.hpp"
#include "support/proc_util.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using test_support::run;
using webkit_test::PeerBrowser;

using Nav = Result<std::shared_ptr<Response>>;

// Blocks until the navigation ends. The stage comes before the timeout here, while goto_url on a
// WebKitPage takes them the other way round.
Nav go(const WebKitPage& page, std::string url, WaitUntil stage = WaitUntil::Load, std::uint64_t timeout_ms = 10000) {
  return run(page.goto_url(std::move(url), std::nullopt, timeout_ms, stage));
}

TEST(WebKitNavigation, WaitsForEachOfTheThreeStages) {
  PeerBrowser b;
  // The order matters: the index is also the number of releases the peer must give before the
  // navigation may return, 0 for Commit, 1 for DomContentLoaded and 2 for Load.
  const WaitUntil stages[] = {WaitUntil::Commit, WaitUntil::DomContentLoaded, WaitUntil::Load};
  for (int i = 0; i < 3; ++i) {
    auto page = b.new_page();
    // The navigation runs as its own task because the test has to send the releases while it is
    // still waiting.
    auto navigating = rt::spawn(page.goto_url("http://held.peer.test/", std::nullopt, 10000, stages[i]));
    // The document commits; DOMContentLoaded and load come one release each.
    for (int r = 0; r < i; ++r) {
      ASSERT_TRUE(test_support::wait_until([&] { return !b.peer.commands("Playwright.navigate").empty(); }));
      // The pause gives a navigation that wrongly ends early the time to do so, otherwise the
      // check below could pass by mere speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(navigating.is_finished()) << "stage " << i << " returned before release " << r;
      b.peer.control({{"op", "release"}});
    }
    auto nav = navigating.wait();
    // The outer check covers the task, the inner one the navigation's own result, and the next
    // line the response pointer.
    ASSERT_TRUE(nav && *nav) << i << ": " << (nav && !*nav ? (*nav).error().text() : "task");
    ASSERT_TRUE(**nav);
    EXPECT_EQ((**nav)->url(), "http://held.peer.test/");
    EXPECT_EQ((**nav)->status(), 200);
  }
}

TEST(WebKitNavigation, FailuresTable) {
  PeerBrowser b;
  auto page = b.new_page();
  struct Case {
    const char* url;
    const char* error;
  };
  // The failures run one after the other on the same page, so the second case and the good
  // navigation after the loop also show that no earlier error is reported again.
  const Case cases[] = {
      {"http://errortext.peer.test/", "backend error: webkit navigate: Cannot navigate to invalid URL"},
      {"http://fail.peer.test/", "backend error: webkit navigate: Could not connect to the server."},
  };
  for (const auto& c : cases) {
    auto nav = go(page, c.url);
    ASSERT_FALSE(nav) << c.url;
    EXPECT_EQ(nav.error().text(), c.error);
  }
  // A good navigation afterwards is not troubled by the failures before it.
  auto nav = go(page, "http://plain.peer.test/after");
  ASSERT_TRUE(nav && *nav) << (nav ? "no response" : nav.error().text());
  EXPECT_EQ((*nav)->url(), "http://plain.peer.test/after");
}

TEST(WebKitNavigation, FailingSubresourcesNeitherFailNorChangeTheResponse) {
  PeerBrowser b;
  auto page = b.new_page();
  auto nav = go(page, "http://subfail.peer.test/");
  ASSERT_TRUE(nav && *nav) << (nav ? "no response" : nav.error().text());
  EXPECT_EQ((*nav)->url(), "http://subfail.peer.test/");
  EXPECT_EQ((*nav)->status(), 200);
  // The page's load state is checked too, because a failure recorded there by a subresource would
  // not have to show in the response.
  EXPECT_FALSE(page.state()->load_state.snapshot().failed);
}

TEST(WebKitNavigation, ALateLoadDoesNotEndTheNextNavigation) {
  PeerBrowser b;
  auto page = b.new_page("http://plain.peer.test/first");
  const auto start = std::chrono::steady_clock::now();
  auto nav = go(page, "http://noload.peer.test/", WaitUntil::Load, 800);
  // The lower bound proves that the navigation used up its full 800 ms. Had the load of the first
  // page been taken for this one, it would have returned early and without an error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  // The load that never comes fails the navigation at its deadline.
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error().text(), "Timeout 800ms exceeded while navigating to http://noload.peer.test/");
}

TEST(WebKitNavigation, AClosedPageSendsNothing) {
  PeerBrowser b;
  auto page = b.new_page();
  run(page.close(false));
  // Counted after the close, so that the close's own commands are included and any later growth
  // comes from the calls below.
  const auto sent = b.peer.log().size();
  // The braced list evaluates all three calls from left to right before the loop body runs. Each
  // way to navigate must give the same error, without waiting for its timeout.
  for (auto nav : {go(page, "http://plain.peer.test/"), run(page.reload(1000, WaitUntil::Load)),
                   run(page.go_history("Page.goBack", 1000, WaitUntil::Load))}) {
    ASSERT_FALSE(nav);
    EXPECT_EQ(nav.error().text(), "backend error: webkit: page is closed");
  }
  EXPECT_EQ(b.peer.log().size(), sent);
  EXPECT_EQ(b.peer.commands("Target.close").size(), 1u);
  run(page.close(false));  // a second close sends nothing
  EXPECT_EQ(b.peer.commands("Target.close").size(), 1u);
}

TEST(WebKitNavigation, HistoryAndReload) {
  PeerBrowser b;
  auto page = b.new_page("http://plain.peer.test/a");
  ASSERT_TRUE(go(page, "http://plain.peer.test/b"));
  struct Step {
    // The steps are kept as functions so that each starts only when the loop reaches it. They
    // depend on their order: back goes from b to a, forward returns to b, and the reload stays on
    // b.
    std::function<Nav()> run;
    const char* url;
  };
  const Step steps[] = {
      {[&] { return run(page.go_history("Page.goBack", 10000, WaitUntil::Load)); }, "http://plain.peer.test/a"},
      {[&] { return run(page.go_history("Page.goForward", 10000, WaitUntil::Load)); }, "http://plain.peer.test/b"},
      {[&] { return run(page.reload(10000, WaitUntil::Load)); }, "http://plain.peer.test/b"},
  };
  for (const auto& s : steps) {
    auto nav = s.run();
    ASSERT_TRUE(nav && *nav) << s.url << ": " << (nav ? "no response" : nav.error().text());
    EXPECT_EQ((*nav)->url(), s.url);
  }
}

TEST(WebKitNavigation, AfterACrossProcessCommitCommandsReachTheNewTarget) {
  PeerBrowser b;
  auto page = b.new_page();
  // A copy of the id, taken before the navigation, because the page reports another one after the
  // commit.
  const std::string first = page.target_id();
  auto nav = go(page, "http://crossprocess.peer.test/");
  ASSERT_TRUE(nav && *nav) << (nav ? "no response" : nav.error().text());
  EXPECT_EQ((*nav)->url(), "http://crossprocess.peer.test/");
  const std::string second = page.target_id();
  EXPECT_NE(second, first);
  // The provisional target was set up before it was resumed (the peer checks).
  auto resumed = b.peer.commands("Target.resume");
  // One cross-process navigation resumes exactly one target, and it is the one the page then uses.
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["command"]["params"]["targetId"], second);
  ASSERT_TRUE(run(page.set_viewport(ViewportSpec{640, 480, 2.0})));
  auto screen = b.peer.commands("Page.setScreenSizeOverride");
  ASSERT_FALSE(screen.empty());
  // The last entry is the one sent by set_viewport, and it has to be addressed to the new target.
  EXPECT_EQ(screen.back()["target"], second);
  EXPECT_EQ(b.peer.commands("Emulation.setDeviceMetricsOverride").back()["command"]["params"],
            (json{{"width", 640}, {"height", 480}, {"fixedLayout", false}, {"deviceScaleFactor", 2.0}}));
  // The main frame id must match the peer's own record after the switch, not merely be set.
  EXPECT_EQ(page.main_frame_id(), b.peer.control({{"op", "state"}})["pages"][0]["mainFrame"].get<std::string>());
}

// Provisional targets the browser announces in the same breath as an event
// of the current target: each is set up and resumed, in every play order.
TEST(WebKitNavigation, ProvisionalTargetsBesideTargetEventsAreAllSetUp) {
  // Each order gets a fresh browser, so the count of resumed targets after the inner loop starts
  // from zero.
  for (const char* order : {"written", "reversed", "together"}) {
    PeerBrowser b;
    auto page = b.new_page();
    b.peer.control({{"op", "order"}, {"order", order}});
    for (int i = 0; i < 20; ++i) {
      // An image request unrelated to the navigation. The index in its id, beside-0 to beside-19,
      // keeps the rounds from sharing a request.
      const json beside = {{"to", "target"}, {"method", "Network.requestWillBeSent"},
                           {"params", {{"requestId", fmt::format("beside-{}", i)}, {"type", "Image"},
                                       {"request", {{"url", "http://x.test/a.png"}, {"method", "GET"}, {"headers", json::object()}}}}}};
      b.peer.control({{"op", "on"}, {"method", "Playwright.navigate"}, {"emit", json::array({beside})}});
      const std::string before = page.target_id();
      auto nav = go(page, fmt::format("http://crossprocess.peer.test/{}", i));
      ASSERT_TRUE(nav && *nav) << order << " " << i << ": " << (nav ? "no response" : nav.error().text());
      // Every round commits in another process, so the id must change each time and also agree
      // with what the peer holds as current.
      EXPECT_NE(page.target_id(), before) << order << " " << i;
      EXPECT_EQ(page.target_id(), b.peer.control({{"op", "state"}})["pages"][0]["target"]) << order << " " << i;
    }
    // Twenty navigations give twenty resumes: a target that was missed or resumed twice would
    // change the count.
    EXPECT_EQ(b.peer.commands("Target.resume").size(), 20u) << order;
  }
}

}  // namespace KESTRUNE_TEST_FILE
