/*
 * Feeds raw protocol events to a WebKit page and checks the page events, objects and state that
 * come out. Each test opens a page, subscribes to what it wants to observe, and only then has the
 * peer emit events, either from the page's target or from its proxy. The results are read back in
 * the order of emission, so much of what is checked is sequence: a redirect's response before the
 * next request, or frames before the close. The dialog test also follows the way back, from an
 * answer to the command the peer receives.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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

// The page's events as they are published.
struct Events {
  PageEventReceiver rx;
  explicit Events(const WebKitPage& page) : rx(page.event_hub()->sender.subscribe()) {}
  PageEvent next() {
    // The time limit turns an event that never comes into a failed test instead of a hang. A
    // timeout and a failed receive both end in the exception.
    auto r = run(rt::with_timeout(std::chrono::seconds(10), rx.recv()));
    if (!r || !*r) throw std::runtime_error("no page event");
    return std::move(**r);
  }
  // The next event of `kind`, skipping others.
  PageEvent next(PageEvent::Kind kind) {
    // Skipped events are gone for good, so a test that cares about order uses the plain next().
    // The ten seconds apply to each event, not to the whole search.
    for (;;) {
      auto e = next();
      if (e.kind == kind) return e;
    }
  }
};

// One header has a string value and the other a number. RedirectsAndPostData expects only the
// string one to reach the request's headers.
json request_event(std::string id, std::string url, std::string type = "Fetch") {
  return {{"requestId", std::move(id)}, {"type", std::move(type)},
          {"request", {{"url", std::move(url)}, {"method", "POST"}, {"headers", {{"A", "1"}, {"N", 2}}}}}};
}

TEST(WebKitPageEvents, RedirectsAndPostData) {
  PeerBrowser b;
  auto page = b.new_page();
  Events ev(page);
  b.peer.emit("target", "Network.requestWillBeSent", request_event("R-a", "http://x.test/a"));
  // The same request id with a redirectResponse marks this as the continuation of the first
  // request, not as an unrelated one.
  json second = request_event("R-a", "http://x.test/b");
  second["redirectResponse"] = {{"url", "http://x.test/a"}, {"status", 302}, {"statusText", "Found"}, {"headers", json::object()}};
  // Post data arrives as base64: "aGk=" decodes to the two bytes "hi" expected below.
  second["request"]["postData"] = "aGk=";
  b.peer.emit("target", "Network.requestWillBeSent", second);
  json bad_post = request_event("R-c", "http://x.test/c");
  // Not valid base64. The request must still be published, only without post data.
  bad_post["request"]["postData"] = "%%%";
  b.peer.emit("target", "Network.requestWillBeSent", bad_post);

  auto first = *ev.next().get_if<std::shared_ptr<Request>>();
  EXPECT_EQ(first->url(), "http://x.test/a");
  EXPECT_EQ(first->headers(), (HeaderMap{{"A", "1"}}));
  EXPECT_FALSE(first->is_navigation());
  // The redirecting event first completes the old request, with its 302 response and then its
  // finish, and only afterwards is the new request announced.
  auto redirect = ev.next();
  ASSERT_EQ(redirect.kind, PageEvent::Kind::Response);
  EXPECT_EQ((*redirect.get_if<std::shared_ptr<Response>>())->status(), 302);
  auto finished = ev.next();
  ASSERT_EQ(finished.kind, PageEvent::Kind::RequestFinished);
  // This compares pointers: the finished request is the same object that was announced at the
  // start, not an equal copy.
  EXPECT_EQ(*finished.get_if<std::shared_ptr<Request>>(), first);
  auto next = *ev.next(PageEvent::Kind::Request).get_if<std::shared_ptr<Request>>();
  EXPECT_EQ(next->redirected_from(), first);
  EXPECT_EQ(next->post_data(), (Bytes{'h', 'i'}));
  auto third = *ev.next(PageEvent::Kind::Request).get_if<std::shared_ptr<Request>>();
  EXPECT_FALSE(third->post_data());
}

TEST(WebKitPageEvents, WebSocketFrames) {
  PeerBrowser b;
  auto page = b.new_page();
  Events ev(page);
  b.peer.emit("target", "Network.webSocketCreated", {{"requestId", "W1"}, {"url", "ws://x.test/"}});
  auto ws = *ev.next(PageEvent::Kind::WebSocket).get_if<std::shared_ptr<WebSocket>>();
  EXPECT_EQ(ws->url(), "ws://x.test/");
  // The socket has its own stream of events, subscribed to before the first frame is emitted.
  auto frames = ws->subscribe();
  b.peer.emit("target", "Network.webSocketFrameSent", {{"requestId", "W1"}, {"response", {{"opcode", 1}, {"payloadData", "hi"}}}});
  b.peer.emit("target", "Network.webSocketFrameReceived", {{"requestId", "W1"}, {"response", {{"opcode", 2}, {"payloadData", "AQI="}}}});
  b.peer.emit("target", "Network.webSocketFrameReceived", {{"requestId", "W1"}, {"response", {{"opcode", 2}, {"payloadData", "not base64"}}}});
  b.peer.emit("target", "Network.webSocketFrameError", {{"requestId", "W1"}});
  b.peer.emit("target", "Network.webSocketClosed", {{"requestId", "W1"}});
  auto next = [&] {
    auto r = run(rt::with_timeout(std::chrono::seconds(10), frames.recv()));
    if (!r || !*r) throw std::runtime_error("no WebSocket event");
    return std::move(**r);
  };
  const std::string raw = "not base64";
  // Opcode 1 is text and its payload is taken as it stands. Opcode 2 is binary and is decoded from
  // base64, so "AQI=" becomes the bytes 1 and 2. A binary payload that cannot be decoded keeps its
  // raw characters instead of being dropped. An error event without a message gets the text
  // "WebSocket error".
  const WebSocketEvent expected[] = {
      {WebSocketEvent::Kind::FrameSent, {false, Bytes{'h', 'i'}}, ""},
      {WebSocketEvent::Kind::FrameReceived, {true, Bytes{1, 2}}, ""},
      {WebSocketEvent::Kind::FrameReceived, {true, Bytes(raw.begin(), raw.end())}, ""},
      {WebSocketEvent::Kind::SocketError, {}, "WebSocket error"},
      {WebSocketEvent::Kind::Close, {}, ""},
  };
  for (const auto& e : expected) EXPECT_EQ(next(), e);
  EXPECT_TRUE(ws->is_closed());
}

TEST(WebKitPageEvents, FramesAndContexts) {
  PeerBrowser b;
  auto page = b.new_page();
  const std::string main = *page.main_frame_id();
  Events ev(page);
  b.peer.emit("target", "Page.frameAttached", {{"frameId", "C1"}, {"parentFrameId", main}});
  b.peer.emit("target", "Page.frameNavigated", {{"frame", {{"id", "C1"}, {"parentId", main}, {"url", "http://x.test/c"}, {"loaderId", "LC"}}}});
  // Of the three contexts only this one may remain. Number 6 belongs to the same frame but is of
  // type "user", so it must not replace 5, and number 7 belongs to the child frame that is
  // detached next.
  b.peer.emit("target", "Runtime.executionContextCreated", {{"context", {{"id", 5}, {"frameId", main}, {"type", "normal"}}}});
  b.peer.emit("target", "Runtime.executionContextCreated",
              {{"context", {{"id", 6}, {"frameId", main}, {"type", "user"}, {"name", "__playwright_utility_world__"}}}});
  b.peer.emit("target", "Runtime.executionContextCreated", {{"context", {{"id", 7}, {"frameId", "C1"}}}});
  b.peer.emit("target", "Page.frameDetached", {{"frameId", "C1"}});
  // The plain next() is used throughout, so this also shows that the context events publish no
  // page event between the navigation and the detach. A newly attached frame has neither name nor
  // URL yet.
  EXPECT_EQ(*ev.next().get_if<FrameInfo>(), (FrameInfo{"C1", main, "", ""}));
  auto navigated = ev.next();
  ASSERT_EQ(navigated.kind, PageEvent::Kind::FrameNavigated);
  EXPECT_EQ(navigated.get_if<FrameInfo>()->url, "http://x.test/c");
  auto detached = ev.next();
  ASSERT_EQ(detached.kind, PageEvent::Kind::FrameDetached);
  EXPECT_EQ(*detached.get_if<std::string>(), "C1");
  EXPECT_EQ(page.main_frame_id(), main);  // a child's navigation does not move it
  // The state is passed as a parameter, so the coroutine keeps its own pointer to it. It returns a
  // copy of the map, which can then be compared after the read has ended.
  auto contexts = run([](std::shared_ptr<WebKitPageState> st) -> rt::Task<std::unordered_map<std::string, std::int64_t>> {
    co_return *co_await st->execution_contexts.read();
  }(page.state()));
  EXPECT_EQ(contexts, (std::unordered_map<std::string, std::int64_t>{{main, 5}}));
}

TEST(WebKitPageEvents, DialogsAreAnsweredThroughThePageProxy) {
  PeerBrowser b;
  auto page = b.new_page();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Dialog>> seen;
  // The handler may run on another thread than the test, so the list is guarded by the mutex and
  // each new dialog wakes the waiting test.
  page.state()->dialogs->add_handler([&](const std::shared_ptr<Dialog>& d) {
    std::lock_guard lk(m);
    seen.push_back(d);
    cv.notify_all();
    return true;
  });
  b.peer.emit("proxy", "Dialog.javascriptDialogOpening", {{"type", "prompt"}, {"message", "Name?"}, {"defaultPrompt", "kim"}});
  b.peer.emit("proxy", "Dialog.javascriptDialogOpening", {{"type", "odd"}, {"message", "x"}});
  b.peer.emit("proxy", "Dialog.javascriptDialogOpening", {{"message", "y"}});
  {
    std::unique_lock lk(m);
    // The test waits for all three dialogs before answering, so they are open at the same time and
    // each answer has to come from its own object.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
  }
  EXPECT_EQ(seen[0]->type, DialogType::Prompt);
  EXPECT_EQ(seen[0]->default_value, "kim");
  // Both an unknown type and a missing one are treated as an alert.
  EXPECT_EQ(seen[1]->type, DialogType::Alert);
  EXPECT_EQ(seen[2]->type, DialogType::Alert);
  ASSERT_TRUE(run(Dialog::accept(seen[0], std::string("lee"))));
  ASSERT_TRUE(run(Dialog::accept(seen[1], std::nullopt)));
  ASSERT_TRUE(run(Dialog::dismiss(seen[2])));
  std::vector<json> answers;
  for (const auto& c : b.peer.commands("Dialog.handleJavaScriptDialog")) answers.push_back(c["command"]["params"]);
  // promptText is sent only when the caller gives a text, so the second accept has no such field,
  // not an empty one.
  EXPECT_EQ(answers, (std::vector<json>{{{"accept", true}, {"promptText", "lee"}}, {{"accept", true}}, {{"accept", false}}}));
  auto log = run([](std::shared_ptr<WebKitPageState> st) -> rt::Task<std::vector<DialogLogEntry>> {
    // The loaded list is held in a local variable so that it stays alive while the coroutine waits
    // for the read.
    auto list = st->dialog_log.load();
    co_return *co_await list->read();
  }(page.state()));
  // The log keeps the type as the browser sent it, so "odd" stays "odd" although the dialog object
  // says Alert. Only the missing type is written as "alert".
  EXPECT_EQ(log, (std::vector<DialogLogEntry>{{"prompt", "Name?", "dispatched"}, {"odd", "x", "dispatched"},
                                              {"alert", "y", "dispatched"}}));
}

}  // namespace KESTRUNE_TEST_FILE
