/*
 * Drives a WebKitConnection over a wire whose far end the test holds, so a case reads what a
 * command sent and writes the browser's answer by hand. start() puts a command on the runtime and
 * outcome() blocks for its result; between the two the test thread plays the browser. Ids count up
 * from 1 in each connection, and a command on a Target route uses two, one for itself and one for
 * its wrapper, so the fixed ids below depend on the order of the commands. The later cases
 * subscribe to event keys and check routing, replay, lag and closing.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "backend/webkit/connection.hpp"
#include "backend/webkit/webkit_wire.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using nlohmann::json;
using webkit_test::WireConnection;

// A command started on the runtime; its outcome is collected later.
rt::JoinHandle<WebKitResult<json>> start(const WebKitSession& s, std::string method, json params = json::object()) {
  // Spawned instead of awaited, because the calling thread is also the one that writes the reply;
  // waiting here would last until the command timed out.
  return rt::spawn(s.send(std::move(method), std::move(params)));
}

WebKitResult<json> outcome(rt::JoinHandle<WebKitResult<json>>& h) {
  // There are two layers of failure. A task that did not finish throws and ends the test, while
  // the command's own error stays inside the returned result for the case to compare.
  auto r = h.wait();
  if (!r) throw std::runtime_error("command task: " + r.error().message);
  return std::move(*r);
}

// The routes differ in what goes on the wire: kBrowser adds no address, kProxy adds pageProxyId,
// and kTarget packs the command as text into Target.sendMessageToTarget.
const WebKitRoute kBrowser{WebKitRoute::Browser{}};
const WebKitRoute kProxy{WebKitRoute::PageProxy{"P1"}};
const WebKitRoute kTarget{WebKitRoute::Target{"P1", "T1"}};

// Ids run on through the case: 1 and 2 for the plain routes, 3 inside wrapper 4 for the first
// targeted command, 5 inside wrapper 6 for the second. A command added in between shifts them all.
TEST(WebKitConnection, RoutesCommandsAndRepliesByRoute) {
  auto c = WireConnection::make();
  auto first = start(c.session(kBrowser), "Playwright.enable");
  EXPECT_EQ(c.wire.read_text(), R"({"id":1,"method":"Playwright.enable","params":{}})");
  // A reply without result completes with null; an untracked id is dropped.
  c.wire.write({{"id", -9999}, {"result", {{"x", 1}}}});
  c.wire.write({{"id", 1}});
  EXPECT_EQ(outcome(first), json());

  auto proxied = start(c.session(kProxy), "Dialog.enable");
  EXPECT_EQ(c.wire.read_text(), R"({"id":2,"method":"Dialog.enable","pageProxyId":"P1","params":{}})");
  // The reply has both a result and an error, and the error wins.
  c.wire.write({{"id", 2}, {"result", {{"ok", true}}}, {"error", {{"message", "refused"}, {"code", 3}}}});
  EXPECT_EQ(outcome(proxied).error().text(), "protocol error: refused");

  auto targeted = start(c.session(kTarget), "Page.enable", {{"a", 1}});
  auto outer = c.wire.read();
  EXPECT_EQ(outer["id"], 4);
  EXPECT_EQ(outer["method"], "Target.sendMessageToTarget");
  EXPECT_EQ(outer["pageProxyId"], "P1");
  EXPECT_EQ(outer["params"]["targetId"], "T1");
  EXPECT_EQ(outer["params"]["message"], R"({"id":3,"method":"Page.enable","params":{"a":1}})");
  // Accepting the wrapper does not complete the command. Id 4 only says the message was passed on;
  // the answer is inner id 3 in the dispatched text that follows.
  c.wire.write({{"id", 4}, {"result", json::object()}});
  c.wire.write({{"method", "Target.dispatchMessageFromTarget"},
                {"pageProxyId", "P1"},
                {"params", {{"targetId", "T1"}, {"message", R"({"id":3,"result":{"frameId":"F"}})"}}}});
  EXPECT_EQ(outcome(targeted), (json{{"frameId", "F"}}));

  // The wrapper's error is the command's error.
  auto refused = start(c.session(kTarget), "Page.reload");
  (void)c.wire.read();
  c.wire.write({{"id", 6}, {"error", {{"message", "No target with given id found"}}}});
  EXPECT_EQ(outcome(refused).error().into_core_error().text(),
            "backend error: webkit: protocol error: No target with given id found");
  // Inner id 5 of the refused command never gets a reply, so zero here shows that the wrapper's
  // error removed that entry too.
  EXPECT_EQ(c.conn->pending_count(), 0u);
}

TEST(WebKitConnection, MalformedReplyWithReadableIdFailsItsCommand) {
  auto c = WireConnection::make();
  auto h = start(c.session(kBrowser), "Playwright.createContext");
  (void)c.wire.read();
  // An error object without a message cannot be read as an error, but the id can, so the failure
  // goes to the waiting command at once instead of leaving it to its timeout.
  c.wire.write({{"id", 1}, {"error", {{"code", 5}}}});
  auto r = outcome(h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("protocol error: malformed reply: ")) << r.error().text();
}

TEST(WebKitConnection, CommandsAreBoundedAndLeaveNoPendingEntry) {
  // kTarget spends two ids on one command, so a timeout there has more to clear than on kBrowser.
  for (const auto& route : {kBrowser, kTarget}) {
    auto c = WireConnection::make();
    c.conn->set_command_timeout(std::chrono::milliseconds(150));
    auto h = start(c.session(route), "Page.enable");
    auto r = outcome(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().into_core_error().kind(), ErrorKind::Timeout);
    // The text names the command the caller sent, on the target route too, and not its wrapper.
    EXPECT_EQ(r.error().into_core_error().text(), "Timeout 150ms exceeded while waiting for Page.enable response");
    EXPECT_EQ(c.conn->pending_count(), 0u);
  }
}

TEST(WebKitConnection, ClosedPipeFailsWaitingAndLaterCommands) {
  auto c = WireConnection::make();
  auto waiting = start(c.session(kTarget), "Runtime.enable");
  (void)c.wire.read();
  // The command has been read by now, so it is written and waiting when the far end goes. Closing
  // earlier could fail the write instead, with a different error.
  c.wire.theirs.reset();
  const std::string closed = "backend error: webkit: protocol error: transport closed";
  EXPECT_EQ(outcome(waiting).error().into_core_error().text(), closed);
  auto later = start(c.session(kBrowser), "Playwright.enable");
  EXPECT_EQ(outcome(later).error().into_core_error().text(), closed);
  EXPECT_EQ(c.conn->pending_count(), 0u);
}

TEST(WebKitConnection, NonJsonMessageEndsTheConnection) {
  auto c = WireConnection::make();
  auto waiting = start(c.session(kBrowser), "Playwright.enable");
  (void)c.wire.read();
  // The length 9 takes in the NUL that ends a message on this wire; without it the eight
  // characters would stay an unfinished message.
  c.wire.write_raw(std::string("not json\0", 9));
  EXPECT_EQ(outcome(waiting).error().text(), "protocol error: transport closed");
}

// A message nested deeper than the library reads fails the command it answers,
// at the top level or from a target, and the connection goes on; an event as
// deep is dropped.
TEST(WebKitConnection, DeepRepliesFailTheirCommandAlone) {
  auto c = WireConnection::make();
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string nesting = "protocol error: Value nested deeper than 1000 levels cannot be represented as JSON";
  auto top = start(c.session(kBrowser), "Playwright.enable");
  const json command = c.wire.read();
  // Written as text with its own closing NUL, since a json value this deep is what the library
  // refuses. The deep event goes first, so the reply after it also shows that the event did not
  // end the connection.
  c.wire.write_raw(R"({"method":"Playwright.deep","params":{"v":)" + deep + "}}" + std::string(1, '\0'));
  c.wire.write_raw(R"({"id":)" + command["id"].dump() + R"(,"result":)" + deep + "}" + std::string(1, '\0'));
  EXPECT_EQ(outcome(top).error().text(), nesting);

  auto targeted = start(c.session(kTarget), "Runtime.evaluate");
  const json outer = c.wire.read();
  const json inner = *kestrune::json::parse(outer["params"]["message"].get<std::string>());
  c.wire.write({{"id", outer["id"]}, {"result", json::object()}});
  // Here the deep text sits inside a string, so the outer message parses normally and the failure
  // comes from reading the inner one.
  c.wire.write({{"method", "Target.dispatchMessageFromTarget"},
                {"pageProxyId", "P1"},
                {"params", {{"targetId", "T1"}, {"message", R"({"id":)" + inner["id"].dump() + R"(,"result":)" + deep + "}"}}}});
  EXPECT_EQ(outcome(targeted).error().text(), nesting);

  auto later = start(c.session(kBrowser), "Playwright.enable");
  const json next = c.wire.read();
  c.wire.write({{"id", next["id"]}, {"result", {{"ok", true}}}});
  EXPECT_EQ(outcome(later), (json{{"ok", true}}));
  EXPECT_EQ(c.conn->pending_count(), 0u);
}

TEST(WebKitConnection, WriteFailureIsATransportError) {
  auto c = WireConnection::make();
  ::shutdown(c.wire.theirs.get(), SHUT_RD);
  ::shutdown(c.conn->writer()->fd.get(), SHUT_WR);
  // Both shutdowns come before the command, so its write fails at once. The other direction stays
  // open, so the reader sees no end of stream and the command reports the write error, not a
  // closed transport.
  auto h = start(c.session(kBrowser), "Playwright.enable");
  auto r = outcome(h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("transport: io: Broken pipe")) << r.error().text();
  EXPECT_EQ(c.conn->pending_count(), 0u);
}

// ---- Event routing and the bus.

std::string next_method(EventReceiver& rx) {
  auto r = test_support::run(rx.recv());
  // Flattens the outcomes of a read into one string: the method, "<closed>", or "<lagged n>" with
  // n missed events. An event without a method gives an empty string.
  if (!r) return r.error().kind == rt::broadcast::RecvError::Kind::Closed ? "<closed>" : "<lagged " + std::to_string(r.error().missed) + ">";
  return (*r)->method.value_or("");
}

TEST(WebKitConnection, EventsReachTheirKeys) {
  auto c = WireConnection::make();
  auto browser = c.conn->subscribe(EventKey::browser());
  auto proxy = c.conn->subscribe(EventKey::page_proxy("P1"));
  auto target = c.conn->subscribe(EventKey::target("T1"));
  c.wire.write({{"method", "Playwright.downloadCreated"}, {"params", json::object()}});
  c.wire.write({{"method", "Target.targetCreated"}, {"pageProxyId", "P1"}});
  // This text cannot be parsed and must not reach the target's subscriber, whose first event below
  // is Page.loadEventFired.
  c.wire.write({{"method", "Target.dispatchMessageFromTarget"},
                {"params", {{"targetId", "T1"}, {"message", "not json"}}}});
  c.wire.write({{"result", 1}});  // neither reply nor event
  // The inner event names no target; the targetId beside it picks the key.
  c.wire.write({{"method", "Target.dispatchMessageFromTarget"},
                {"pageProxyId", "P1"},
                {"params", {{"targetId", "T1"}, {"message", R"( {"method":"Page.loadEventFired","params":{}} )"}}}});
  EXPECT_EQ(next_method(browser), "Playwright.downloadCreated");
  EXPECT_EQ(next_method(proxy), "Target.targetCreated");
  EXPECT_EQ(next_method(target), "Page.loadEventFired");
}

TEST(WebKitEventBus, ReplayLagAndUnregister) {
  // The first argument is null because this case sends no command; events are published straight
  // to the connection.
  WebKitConnection conn(nullptr, std::chrono::milliseconds(1000));
  auto ev = [](std::string m) { return std::make_shared<const Envelope>(Envelope{.method = std::move(m)}); };
  const auto key = EventKey::page_proxy("P");
  // Nobody is subscribed yet, so a and b are held for the first subscriber of the key.
  conn.publish(key, ev("a"));
  conn.publish(key, ev("b"));
  auto first = conn.subscribe(key);
  auto second = conn.subscribe(key);  // sees only later events
  conn.publish(key, ev("c"));
  EXPECT_EQ(next_method(first), "a");
  EXPECT_EQ(next_method(first), "b");
  EXPECT_EQ(next_method(first), "c");
  EXPECT_EQ(next_method(second), "c");

  // 8193 unread events: one is lost and reported.
  for (int i = 0; i < 8193; ++i) conn.publish(key, ev(std::to_string(i)));
  // second had read up to c, so 0 to 8192 are unread, one more than the 8192 kept. The oldest, 0,
  // is gone; one read reports the loss and the next goes on with 1.
  EXPECT_EQ(next_method(second), "<lagged 1>");
  EXPECT_EQ(next_method(second), "1");

  // A target subscriber ends when its key is unregistered, after what is held.
  const auto tkey = EventKey::target("T");
  auto target = conn.subscribe(tkey);
  conn.publish(tkey, ev("held"));
  conn.unregister("P", std::string("T"));
  EXPECT_EQ(next_method(target), "held");
  EXPECT_EQ(next_method(target), "<closed>");
  // A later event starts a new queue that a new subscriber replays.
  conn.publish(tkey, ev("again"));
  auto again = conn.subscribe(tkey);
  EXPECT_EQ(next_method(again), "again");
}

TEST(WebKitEventBus, UnregisterFailsCommandsWaitingOnTheKey) {
  auto c = WireConnection::make();
  auto on_target = start(c.session(kTarget), "Page.enable");
  auto outer = c.wire.read();
  // With the wrapper answered, only the inner command is still waiting, so unregister has to find
  // it by its target.
  c.wire.write({{"id", outer["id"]}, {"result", json::object()}});
  auto on_browser = start(c.session(kBrowser), "Playwright.enable");
  (void)c.wire.read();
  c.conn->unregister("P1", std::string("T1"));
  EXPECT_EQ(outcome(on_target).error().text(), "protocol error: transport closed");
  // The targeted command took ids 1 and 2, so this is the browser command, which the unregister
  // must leave waiting.
  c.wire.write({{"id", 3}, {"result", json::object()}});
  EXPECT_TRUE(outcome(on_browser));
}

}  // namespace KESTRUNE_TEST_FILE
