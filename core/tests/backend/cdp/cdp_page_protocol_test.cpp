// What the page operations send, and what they make of unusual replies, over an
// in-process peer that records every command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/run_task.hpp"
#include "backend/cdp/engine.hpp"
#include "backend/cdp/evaluation.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/page_events.hpp"
#include "backend/cdp/router.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "network/network.hpp"
#include "support/proc_util.hpp"
#include "support/recording_cdp.hpp"

namespace {

using namespace kestrune;
using nlohmann::json;

using test_support::run;

CdpPage page_on(const test_support::RecordingCdp& peer, bool engine_installed) {
  return CdpPage::create({.transport = peer.transport(),
                          .target_id = "T",
                          .session_id = std::string("S"),
                          .engine_installed = engine_installed})
      .value();
}

json methods(const std::vector<json>& commands) {
  json out = json::array();
  for (const auto& c : commands) out.push_back(c["method"]);
  return out;
}

TEST(CdpPageEngine, RegisteredOnceUnlessCreatedWithIt) {
  int attempts = 0;
  test_support::RecordingCdp peer([&](const json&) -> json {
    // The first registration fails: the flag stays unset and the next call tries again.
    if (++attempts == 1) return {{"error", {{"code", -32000}, {"message", "not now"}}}};
    return {{"result", {{"identifier", "1"}}}};
  });
  const CdpPage listed = page_on(peer, false);
  EXPECT_TRUE(run(install_engine(listed)).error().is<CoreError::Protocol>());
  EXPECT_FALSE(listed.engine_installed->load());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(engine_handle(listed)).value(), "window.__zq");
  const CdpPage created = page_on(peer, true);
  EXPECT_EQ(run(engine_handle(created)).value(), "window.__zq");
  ASSERT_TRUE(run(install_engine(created)));

  auto commands = peer.commands();
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& c : commands) {
    EXPECT_EQ(c["method"], "Page.addScriptToEvaluateOnNewDocument");
    EXPECT_EQ(c["sessionId"], "S");
    EXPECT_EQ(c["params"], (json{{"runImmediately", true}, {"source", cdp_engine_source()}}));
  }
}

TEST(CdpPageUtility, ForeignHandleFailsBeforeAnythingIsSent) {
  test_support::RecordingCdp peer([](const json&) -> json { return {{"result", json::object()}}; });
  for (bool engine_installed : {false, true}) {
    const CdpPage page = page_on(peer, engine_installed);
    UtilityCall call{"(a, b) => a", true, true, {}, {UtilityHandle::Cdp{"o1"}, UtilityHandle::Bidi{"s1", {}}}};
    EXPECT_EQ(run(call_utility_evaluate(page, std::nullopt, std::move(call))).error(),
              CoreError::invalid_argument("handles",
                                          "call_utility_evaluate: non-CDP handle in arg.handles on CDP backend"));
  }
  EXPECT_TRUE(peer.commands().empty());
}

TEST(CdpPageEvaluation, UnknownFrameAndExceptionTexts) {
  test_support::RecordingCdp peer([](const json& cmd) -> json {
    const std::string expression = cmd["params"]["expression"];
    if (expression == "bare") return {{"result", {{"result", {{"type", "object"}}}, {"exceptionDetails", 1}}}};
    return {{"result",
             {{"result", {{"type", "object"}}},
              {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: boom"}}}}}}}};
  });
  const CdpPage page = page_on(peer, true);
  EXPECT_EQ(run(evaluate_in_frame(page, "F", "1")).error(),
            CoreError::backend("No execution context found for frame 'F'. Frame may not be loaded yet."));
  EXPECT_TRUE(peer.commands().empty());
  EXPECT_EQ(run(evaluate(page, "throws")).error(), CoreError::backend("Uncaught: Error: boom"));
  EXPECT_EQ(run(evaluate(page, "bare")).error(), CoreError::backend("Evaluation error"));
  EXPECT_EQ(run(evaluate_to_element(page, "throws", std::nullopt)).error(),
            CoreError::evaluation("Uncaught: Error: boom"));
  // A frame without a known context is never stood in for by the main frame:
  // nothing is sent for it.
  const CoreError no_context =
      CoreError::backend("No execution context found for frame 'F'. Frame may not be loaded yet.");
  EXPECT_EQ(run(evaluate_to_element(page, "throws", std::string("F"))).error(), no_context);
  UtilityCall call{"() => 1", true, true, {}, {}};
  EXPECT_EQ(run(call_utility_evaluate(page, std::string("F"), std::move(call))).error(), no_context);
  auto commands = peer.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]["params"], (json{{"awaitPromise", true}, {"expression", "throws"}, {"returnByValue", true}}));
  EXPECT_EQ(commands[2]["params"], (json{{"expression", "throws"}, {"returnByValue", false}}));
}

TEST(CdpPageNavigation, ReplyFieldsAndHistoryEnds) {
  std::vector<json> navigate_replies = {
      {{"errorText", "net::ERR_NAME_NOT_RESOLVED"}, {"frameId", "F0"}},
      {{"errorText", ""}, {"frameId", "F1"}, {"loaderId", "L1"}},
      {{"frameId", "F2"}},
  };
  std::size_t navigations = 0;
  test_support::RecordingCdp peer([&](const json& cmd) -> json {
    if (cmd["method"] == "Page.navigate") return {{"result", navigate_replies.at(navigations++)}};
    if (cmd["method"] == "Page.getNavigationHistory")
      return {{"result", {{"currentIndex", 1}, {"entries", json::array({{{"id", 5}}, {{"id", 6}}})}}}};
    return {{"result", json::object()}};
  });
  const CdpPage page = page_on(peer, true);

  auto refused = run(goto_url(page, "http://x.invalid/", std::nullopt, WaitUntil::Load, 50));
  EXPECT_EQ(refused.error(), CoreError::backend("Navigation failed: net::ERR_NAME_NOT_RESOLVED"));
  EXPECT_FALSE(page.main_frame_id->get());
  // Nothing commits: the deadline fails the navigation with its time-out, and
  // the navigation, still uncommitted, is stopped.
  auto first = run(goto_url(page, "http://a/", std::string(""), WaitUntil::Load, 50));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), CoreError::timeout(50, "navigating to http://a/"));
  // No loader: a move within the document, there at once.
  auto within = run(goto_url(page, "http://b/", std::nullopt, WaitUntil::Commit, 50));
  ASSERT_TRUE(within);
  EXPECT_FALSE(*within);
  EXPECT_EQ(page.main_frame_id->get(), "F1");

  // At the last entry, forward sends nothing more; back moves to the entry's id.
  auto at_end = run(go_history(page, +1, WaitUntil::Load, 50));
  ASSERT_TRUE(at_end);
  EXPECT_FALSE(*at_end);
  auto back = run(go_history(page, -1, WaitUntil::Load, 50));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), CoreError::timeout(50, "navigating history"));

  auto commands = peer.commands();
  EXPECT_EQ(methods(commands), json::parse(R"(["Page.navigate", "Page.navigate", "Page.stopLoading", "Page.navigate",
      "Page.getNavigationHistory", "Page.getNavigationHistory", "Page.navigateToHistoryEntry", "Page.stopLoading"])"));
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_EQ(commands[0]["params"], (json{{"url", "http://x.invalid/"}}));
  EXPECT_EQ(commands[1]["params"], (json{{"referrer", ""}, {"url", "http://a/"}}));
  EXPECT_EQ(commands[6]["params"], (json{{"entryId", 5}}));
}

// An event of session "S" as the browser's text.
std::string session_event(std::string_view method, json params) {
  return json{{"method", method}, {"params", std::move(params)}, {"sessionId", "S"}}.dump();
}

// A main-frame navigation request with its response, as the network task makes them.
std::shared_ptr<Request> navigation_request(std::string id, std::string url) {
  auto request = Request::create(RequestInit{.request_id = std::move(id), .url = url, .is_navigation = true});
  auto response = Response::create(ResponseInit{.url = std::move(url), .request = request, .status = 200});
  run(request->set_response(response));
  return request;
}

TEST(CdpPageNavigation, ResponseOfTheCommittedDocumentEvenWhenTheNetworkTaskIsBehind) {
  CdpRouter* router = nullptr;
  int navigations = 0;
  test_support::RecordingCdp peer([&](const json& cmd) -> json {
    if (cmd["method"] != "Page.navigate") return {{"result", json::object()}};
    const std::string loader = "L" + std::to_string(++navigations);
    // The first document comes over the network, the second (about:blank) does not.
    if (navigations == 1)
      router->dispatch_message(session_event("Network.requestWillBeSent",
                                             {{"requestId", loader}, {"loaderId", loader}, {"frameId", "F"}}));
    router->dispatch_message(
        session_event("Page.frameNavigated", {{"frame", {{"id", "F"}, {"loaderId", loader}, {"url", "x"}}}}));
    return {{"result", {{"frameId", "F"}, {"loaderId", loader}}}};
  });
  router = peer.transport().router().get();
  const CdpPage page = page_on(peer, true);
  // The page's event tasks run, but its network task hears nothing: the test
  // records the requests itself, as late as it likes.
  auto subscriptions = page.event_tasks->take();
  ASSERT_TRUE(subscriptions);
  subscriptions->network = router->subscribe_domain("Unheard");
  page.event_tasks->hold(std::move(*subscriptions));
  spawn_page_event_tasks(AnyPage(AnyPage::CdpPipe{page}), ContextHandlers{});
  ASSERT_TRUE(page.event_tasks->running());

  auto waiting = rt::spawn(goto_url(page, "http://a/", std::nullopt, WaitUntil::Commit, 20000));
  ASSERT_TRUE(test_support::wait_until([&] {
    auto lock = page.navigation_state->lock();
    return page.navigation_state->state.loader_id == "L1";
  }));
  // An iframe's navigation request recorded after the commit is not the answer.
  set_navigation_request(*page.navigation_request, navigation_request("I1", "http://frame/"));
  set_navigation_request(*page.navigation_request, navigation_request("L1", "http://a/"));
  auto joined = waiting.wait();
  ASSERT_TRUE(joined);
  const auto& response = *joined;
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_TRUE(*response);
  EXPECT_EQ((*response)->url(), "http://a/");
  EXPECT_EQ((*response)->request()->request_id(), "L1");

  // A document that did not come over the network has no response, at once.
  const auto started = std::chrono::steady_clock::now();
  auto blank = run(goto_url(page, "about:blank", std::nullopt, WaitUntil::Commit, 20000));
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  page.event_tasks->close();
}

TEST(CdpPageNavigation, ErrorPagesAndPagesBetweenDocuments) {
  using namespace std::chrono_literals;
  std::atomic<int> history_calls{0};
  std::atomic<bool> refuse_always{false};
  test_support::RecordingCdp peer([&](const json& cmd) -> json {
    if (cmd["method"] == "Page.navigate") {
      const bool download = cmd["params"]["url"] == "http://file/";
      return {{"result",
               {{"errorText", download ? "net::ERR_ABORTED" : "net::ERR_CONNECTION_REFUSED"},
                {"frameId", "T"},
                {"isDownload", download},
                {"loaderId", download ? "D1" : "E1"}}}};
    }
    if (cmd["method"] == "Page.getNavigationHistory") {
      // Refused while the page is between two documents.
      if (history_calls++ == 0 || refuse_always)
        return {{"error", {{"code", -32000}, {"message", "Not attached to an active page"}}}};
      return {{"result", {{"currentIndex", 1}, {"entries", json::array({{{"id", 5}}, {{"id", 6}}})}}}};
    }
    return {{"result", json::object()}};
  });
  const CdpPage page = page_on(peer, true);
  auto loader = [&] {
    auto lock = page.navigation_state->lock();
    return page.navigation_state->state.loader_id;
  };
  auto commit = [&](const std::string& loader_id) {
    peer.transport().router()->dispatch_message(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"T",)"
                                                R"("loaderId":")" + loader_id + R"("}},"sessionId":"S"})");
  };

  // A failed navigation answers once its error page has committed (the
  // commit comes late on purpose: an answer before it would be seen).
  std::atomic<bool> committed{false};
  std::thread committer([&] {
    test_support::wait_until([&] { return !peer.commands("Page.navigate").empty(); });
    std::this_thread::sleep_for(200ms);
    committed = true;
    commit("E1");
  });
  auto refused = run(goto_url(page, "http://127.0.0.1:9/", std::nullopt, WaitUntil::Load, 20000));
  const bool answered_after_commit = committed;
  committer.join();
  EXPECT_TRUE(answered_after_commit);
  EXPECT_EQ(refused.error(), CoreError::backend("Navigation failed: net::ERR_CONNECTION_REFUSED"));
  EXPECT_EQ(loader(), "E1");
  // An aborted one (a download) commits nothing and does not wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto aborted = run(goto_url(page, "http://file/", std::nullopt, WaitUntil::Load, 20000));
  EXPECT_EQ(aborted.error(), CoreError::backend("Navigation failed: net::ERR_ABORTED"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  // A history move refused between documents goes out again once the main
  // frame has committed.
  std::thread second_commit([&] {
    test_support::wait_until([&] { return history_calls >= 1; });
    commit("E2");
    test_support::wait_until([&] { return !peer.commands("Page.navigateToHistoryEntry").empty(); });
    commit("E3");
  });
  auto back = run(go_history(page, -1, WaitUntil::Commit, 20000));
  second_commit.join();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(loader(), "E3");
  EXPECT_EQ(methods(peer.commands()), json::parse(R"(["Page.navigate", "Page.navigate",
      "Page.getNavigationHistory", "Page.getNavigationHistory", "Page.navigateToHistoryEntry"])"));
  // A page that stays between documents: the deadline ends the call with its time-out.
  refuse_always = true;
  auto stuck = run(go_history(page, -1, WaitUntil::Commit, 300));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "Timeout 300ms exceeded while navigating history");
}

}  // namespace
