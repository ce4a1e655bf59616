/*
 * Checks both directions of the protocol's text layer: writing a command, and scanning an incoming
 * message into a reply or an event. Scanned events are then fed, with their raw text, to the rules
 * that update the navigation state. The result of each update says whether waiters need waking, so
 * the tests check it along with the state. The state builds up from message to message, which
 * makes the order of the steps inside a navigation test matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cdp/message.hpp"
#include "util/json.hpp"

using namespace kestrune;

// Each command ends with a NUL byte, which separates it from the next one on the stream. The
// session id is written only when one is given.
TEST(CdpCommandText, Layout) {
  Json params = Json::object();
  params["url"] = "https://example.test/";
  params["referrer"] = "";
  auto text = write_command_text(7, "Page.navigate", params, std::nullopt);
  // The params keys come out sorted, so "referrer" precedes "url" although it was set second.
  EXPECT_EQ(text, std::string(R"({"id":7,"method":"Page.navigate","params":{"referrer":"","url":"https://example.test/"}})") +
                       std::string(1, '\0'));

  auto in_session = write_command_text(1, "Runtime.enable", Json::object(), "AB12");
  EXPECT_EQ(in_session, std::string(R"({"id":1,"method":"Runtime.enable","params":{},"sessionId":"AB12"})") +
                             std::string(1, '\0'));

  // Texts from the peer are escaped rather than spliced in.
  auto hostile = write_command_text(2, "A\"b", Json::object(), "x\",\"id\":9,\"y\":\"\\");
  // The closing NUL is cut off first because it is not part of the JSON.
  auto parsed = Json::parse(hostile.substr(0, hostile.size() - 1));
  EXPECT_EQ(parsed["id"], 2);
  EXPECT_EQ(parsed["method"], "A\"b");
  EXPECT_EQ(parsed["sessionId"], "x\",\"id\":9,\"y\":\"\\");

  // Texts are always written; bytes that are not UTF-8 become U+FFFD.
  auto lossy = write_command_text(3, "M", Json{{"k", std::string("\xff")}}, std::nullopt);
  // EF BF BD is U+FFFD in UTF-8, standing in for the single byte FF.
  EXPECT_EQ(lossy, std::string("{\"id\":3,\"method\":\"M\",\"params\":{\"k\":\"\xef\xbf\xbd\"}}") + std::string(1, '\0'));
}

namespace {

struct Expect {
  // Selects which of the other fields are compared: id and result_or_error for a reply, method and
  // session for an event.
  bool reply;
  std::uint64_t id = 0;
  std::string result_or_error;  // reply: result JSON or the error text
  std::string method = {};      // event
  std::string session = {};
};

}  // namespace

// A message is a reply only if it starts with a nonzero numeric id in the compact form: id 0, a
// space before the number or a quoted id all make it an event. Ids and methods nested in params do
// not count, so the attachedToTarget case keeps the outer session.
TEST(CdpDispatch, ScanTable) {
  // An error wins over a result in the same reply. A missing or unreadable result becomes an empty
  // object, so the caller still gets its answer. An error message is taken as raw text, which
  // leaves the backslashes in say \"hi\", and one that is not UTF-8 is replaced by "CDP error".
  const std::pair<std::string_view, Expect> cases[] = {
      {R"({"id":1,"result":{"a":1}})", {true, 1, R"({"a":1})"}},
      {R"({"id":2,"result":{"product":"Chrome/1"},"sessionId":"S"})", {true, 2, R"({"product":"Chrome/1"})"}},
      {R"({"id":3})", {true, 3, "{}"}},
      {R"({"id":4,"result":{bad})", {true, 4, "{}"}},
      {R"({"id":5,"error":{"code":-32000,"message":"No target"},"result":{}})",
       {true, 5, "protocol error (CDP): No target"}},
      {R"({"id":6,"error":{"code":1}})", {true, 6, "protocol error (CDP): "}},
      {R"({"id":7,"error":{"message":"say \"hi\""}})", {true, 7, R"(protocol error (CDP): say \"hi\")"}},
      {"{\"id\":8,\"error\":{\"message\":\"\xff\"}}", {true, 8, "protocol error (CDP): CDP error"}},
      {R"({"id":0,"method":"Page.loadEventFired"})", {false, 0, "", "Page.loadEventFired"}},
      {R"({"id": 9,"method":"A.b"})", {false, 0, "", "A.b"}},
      {R"({"id":"9","method":"A.b"})", {false, 0, "", "A.b"}},
      {R"({"method":"Target.attachedToTarget","params":{"id":3,"sessionId":"inner","method":"x"},"sessionId":"outer"})",
       {false, 0, "", "Target.attachedToTarget", "outer"}},
      {R"({"params":{"method":"Nested.one"}})", {false, 0, "", "", ""}},
  };
  for (const auto& [message, want] : cases) {
    auto got = scan_message(message);
    if (want.reply) {
      auto* r = std::get_if<ScannedReply>(&got);
      // ASSERT rather than EXPECT, because the pointer is dereferenced next.
      ASSERT_NE(r, nullptr) << message;
      EXPECT_EQ(r->id, want.id) << message;
      if (r->result) {
        EXPECT_EQ(r->result->dump(), want.result_or_error) << message;
      } else {
        EXPECT_EQ(r->result.error().kind(), ErrorKind::Protocol) << message;
        EXPECT_EQ(r->result.error().text(), want.result_or_error) << message;
      }
    } else {
      auto* e = std::get_if<ScannedEvent>(&got);
      ASSERT_NE(e, nullptr) << message;
      EXPECT_EQ(e->method, want.method) << message;
      EXPECT_EQ(e->session_id, want.session) << message;
    }
  }
}

// The lifecycle value is a set of bits: 1 for committed, 2 for DOMContentLoaded, 4 for load. An
// event counts only when it concerns the main frame's current document.
TEST(CdpDispatch, NavigationStateRules) {
  LockedNavigationState nav;
  auto apply = [&](std::string_view msg) {
    // std::get throws if the message was scanned as a reply, so a malformed test message cannot
    // pass unnoticed.
    auto ev = std::get<ScannedEvent>(scan_message(msg));
    return update_navigation_state(nav, ev.method, msg);
  };
  EXPECT_TRUE(apply(R"({"method":"Page.frameStartedNavigating","params":{}})"));
  EXPECT_TRUE(apply(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","loaderId":"L1"}}})"));
  EXPECT_TRUE(apply(R"({"method":"Page.lifecycleEvent","params":{"loaderId":"L1","name":"DOMContentLoaded"}})"));
  // After one start and one commit both counters are 1, and the flags are 1 + 2 = 3. The first
  // main-frame commit also records the frame id "F".
  EXPECT_EQ(nav.state, (NavigationState{"L1", 1, 1, false, 3, false, "F"}));

  // Other documents, child frames and other names change nothing.
  EXPECT_FALSE(apply(R"({"method":"Page.lifecycleEvent","params":{"loaderId":"L0","name":"load"}})"));
  EXPECT_FALSE(apply(R"({"method":"Page.lifecycleEvent","params":{"loaderId":"L1","name":"firstPaint"}})"));
  // The parentId marks this as a child frame, so its loader does not replace L1.
  EXPECT_FALSE(apply(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"C","parentId":"F","loaderId":"L9"}}})"));
  // The load bit comes from Page.lifecycleEvent, which names its document; this event names none.
  EXPECT_FALSE(apply(R"({"method":"Page.loadEventFired","params":{}})"));
  EXPECT_EQ(nav.state, (NavigationState{"L1", 1, 1, false, 3, false, "F"}));

  EXPECT_TRUE(apply(R"({"method":"Page.lifecycleEvent","params":{"loaderId":"L1","name":"load"}})"));
  EXPECT_EQ(nav.state.lifecycle, 7);
  // A new main-frame document resets the flags to exactly "committed".
  EXPECT_TRUE(apply(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","loaderId":"L2"}}})"));
  EXPECT_TRUE(apply(R"({"method":"Inspector.targetCrashed","params":{}})"));
  // The second commit raises only the commit counter, since no further start was reported, and the
  // crash sets its flag without touching the lifecycle.
  EXPECT_EQ(nav.state, (NavigationState{"L2", 1, 2, true, 1, false, "F"}));
  // The scanner still reads an event that is not valid JSON.
  EXPECT_TRUE(apply(R"({"method":"Page.lifecycleEvent","params":{"loaderId":"L2","name":"load"}, oops})"));
  // 1 for the commit plus 4 for load; L2 never reported DOMContentLoaded.
  EXPECT_EQ(nav.state.lifecycle, 5);
}

TEST(CdpDispatch, DocumentRequestsMarkTheCommitThatFollows) {
  LockedNavigationState nav;
  auto apply = [&](const std::string& msg) {
    auto ev = std::get<ScannedEvent>(scan_message(msg));
    return update_navigation_state(nav, ev.method, msg);
  };
  // A request whose id equals its loader id is a document's own request, so passing the same text
  // twice makes one.
  auto request = [](const std::string& id, const std::string& loader, const std::string& frame = "F") {
    return R"({"method":"Network.requestWillBeSent","params":{"requestId":")" + id + R"(","loaderId":")" + loader +
           R"(","frameId":")" + frame + R"("}})";
  };
  auto commit = [](const std::string& loader) {
    return R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F","loaderId":")" + loader + R"("}}})";
  };
  // A subresource request (its id is not its loader id) is no document's.
  EXPECT_FALSE(apply(request("R1", "L1")));
  EXPECT_TRUE(apply(commit("L1")));
  EXPECT_FALSE(nav.state.document_from_network);
  // A redirect repeats the id: recorded once. Requests wake no waiter.
  EXPECT_FALSE(apply(request("L2", "L2")));
  EXPECT_FALSE(apply(request("L2", "L2")));
  EXPECT_EQ(nav.state.document_requests, std::vector<std::string>{"L2"});
  EXPECT_TRUE(apply(commit("L2")));
  EXPECT_TRUE(nav.state.document_from_network);
  // A commit empties the list, so a request can vouch only for the next commit.
  EXPECT_TRUE(nav.state.document_requests.empty());
  // A document whose request came before an earlier commit (a page restored
  // from the back-forward cache) did not come over the network this time.
  EXPECT_FALSE(apply(request("C1", "C1")));
  // L1 commits again with only C1 pending, so it is not marked as coming from the network.
  EXPECT_TRUE(apply(commit("L1")));
  EXPECT_FALSE(nav.state.document_from_network);
  // Only the latest requests are kept.
  for (int i = 0; i < 40; ++i) apply(request("D" + std::to_string(i), "D" + std::to_string(i)));
  ASSERT_EQ(nav.state.document_requests.size(), NavigationState::kDocumentRequests);
  // Of D0 to D39 the oldest are dropped first; with D8 in front, 32 remain.
  EXPECT_EQ(nav.state.document_requests.front(), "D8");
  EXPECT_TRUE(apply(commit("D39")));
  EXPECT_TRUE(nav.state.document_from_network);
  // Once the main frame is known, other frames' document requests, however
  // many come between, leave its own in place.
  EXPECT_FALSE(apply(request("M1", "M1")));
  // A hundred is well past the limit of 32, so M1 would be pushed out if child frames were
  // recorded.
  for (int i = 0; i < 100; ++i) apply(request("S" + std::to_string(i), "S" + std::to_string(i), "child"));
  EXPECT_EQ(nav.state.document_requests, std::vector<std::string>{"M1"});
  EXPECT_TRUE(apply(commit("M1")));
  EXPECT_TRUE(nav.state.document_from_network);
}
