// The BiDi connection against a scripted WebSocket peer: command ids, how
// replies and events are read, and the end of the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/bidi/transport.hpp"
#include "backend/websocket.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::LoopbackServer;
using test_support::run;
using test_support::WsPeer;

namespace {

std::string with_id(std::string text, std::uint64_t id) {
  for (std::size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, std::to_string(id));
  return text;
}

// The peer: each command's params say what to do. "send": raw texts to send
// ("{id}" becomes the command's id), "binary": the same as binary messages
// (a ping goes first), "events": that many events before the reply, "close":
// close the connection without a reply. Otherwise it answers {"id": <id>}.
// Every command id is recorded.
struct ScriptedPeer {
  LoopbackServer server;
  std::mutex mutex;
  std::vector<std::uint64_t> ids;

  ScriptedPeer() {
    server.set_ws_handler([this](WsPeer& peer) {
      while (auto m = peer.read()) {
        auto command = Json::parse(m->data);
        std::uint64_t id = command["id"].get<std::uint64_t>();
        {
          std::lock_guard lk(mutex);
          ids.push_back(id);
        }
        const Json& params = command["params"];
        if (params.contains("close")) {
          peer.close();
          return;
        }
        if (params.contains("binary")) {
          peer.ping();
          for (const auto& raw : params["binary"]) peer.send_binary(with_id(raw.get<std::string>(), id));
        }
        if (params.contains("events")) {
          for (int i = 0; i < params["events"].get<int>(); ++i)
            peer.send_text(Json{{"type", "event"}, {"method", "test.tick"}, {"params", {{"n", i}}}}.dump());
        }
        if (params.contains("send")) {
          for (const auto& raw : params["send"]) peer.send_text(with_id(raw.get<std::string>(), id));
          continue;
        }
        peer.send_text(Json{{"type", "success"}, {"id", id}, {"result", {{"id", id}}}}.dump());
      }
    });
  }

  BidiTransport connect() {
    auto ws = run(WsConnection::open(server.ws_url("/session")));
    if (!ws) throw std::runtime_error(ws.error());
    return BidiTransport::start(std::move(*ws));
  }
};

Result<Json> send(const BidiTransport& t, Json params, std::string method = "test.do") {
  return run(t.send(std::move(method), std::move(params)));
}

constexpr const char* kFallback = R"({"type":"success","id":{id},"result":"fallback"})";

}  // namespace

TEST(BidiTransport, CommandIdsStartAtOneAndNeverRepeat) {
  ScriptedPeer peer;
  BidiTransport t = peer.connect();
  auto first = send(t, Json::object());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["id"], 1);

  std::vector<rt::JoinHandle<Result<Json>>> tasks;
  for (int i = 0; i < 20; ++i) tasks.push_back(rt::spawn(t.send("test.do", Json::object())));
  std::set<std::uint64_t> answered;
  for (auto& task : tasks) {
    auto r = task.wait();
    ASSERT_TRUE(r && *r);
    answered.insert((**r)["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(answered.size(), 20u);
  EXPECT_EQ(*answered.begin(), 2u);
  EXPECT_EQ(*answered.rbegin(), 21u);
  std::lock_guard lk(peer.mutex);
  EXPECT_EQ(std::set<std::uint64_t>(peer.ids.begin(), peer.ids.end()).size(), peer.ids.size());
}

TEST(BidiTransport, ReadsRepliesByScanningTheirMembers) {
  ScriptedPeer peer;
  BidiTransport t = peer.connect();
  struct Row {
    std::vector<std::string> send;
    std::string result;  // the result's JSON text, or the error's text
  };
  const std::vector<Row> rows = {
      {{R"({"type": 	"success" 	,"id":{id},"result":{"a":1}})"}, R"({"a":1})"},
      {{R"({"type" :"success","id":{id},"result":1})", kFallback}, R"("fallback")"},
      {{R"({"type":"success","id": {id},"result":1})", kFallback}, R"("fallback")"},
      {{R"({"type":"success","id":null,"result":1})", kFallback}, R"("fallback")"},
      {{R"({"type":"other","id":{id},"result":1})", kFallback}, R"("fallback")"},
      {{R"({"type":"success","id":99999,"result":"late"})", kFallback}, R"("fallback")"},
      {{R"({"type":"success","id":{id}})"}, "null"},
      {{R"({"type":"error","id":{id},"error":"no such frame","message":"x"})"},
       "protocol error (test.do): BiDi error 'no such frame': x"},
      {{R"({"type":"error","id":{id},"error":"no such frame"})"},
       "protocol error (test.do): BiDi error 'no such frame': "},
      {{R"({"type":"error","id":{id},"error":"e","message":"a \"q\""})"},
       R"(protocol error (test.do): BiDi error 'e': a \"q\")"},
  };
  for (const Row& row : rows) {
    auto r = send(t, Json{{"send", row.send}});
    std::string got = r ? r->dump() : r.error().text();
    EXPECT_EQ(got, row.result) << row.send.front();
  }

  // A success reply that is no JSON: the reader's fault with its position.
  auto bad = send(t, Json{{"send", {R"({"type":"success","id":{id},"result":[1,})"}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("protocol error (test.do): BiDi error 'parse_error': "))
      << bad.error().text();
  EXPECT_NE(bad.error().text().find(" at line 1 column "), std::string::npos) << bad.error().text();

  // A reply nested deeper than the library reads fails its command alone; an
  // event as deep reaches nobody; the messages after them arrive.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto events = t.subscribe();
  auto too_deep = send(t, Json{{"send",
                                {R"({"type":"event","method":"test.deep","params":{"v":)" + deep + "}}",
                                 R"({"type":"event","method":"test.after","params":{}})",
                                 R"({"type":"success","id":{id},"result":)" + deep + "}"}}});
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().text().starts_with(
      "protocol error (test.do): BiDi error 'parse_error': recursion limit exceeded at line 1 column "))
      << too_deep.error().text();
  auto after = run(next_bidi_event(events));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->method, "test.after");
  auto next = send(t, Json::object());
  ASSERT_TRUE(next) << next.error().text();

  // Binary messages and pings are passed over.
  auto binary = send(t, Json{{"binary", {R"({"type":"success","id":{id},"result":"binary"})"}}, {"send", {kFallback}}});
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, "fallback");

  // The method goes out escaped.
  auto escaped = run(t.send("test.\"quoted\"", Json::object()));
  ASSERT_TRUE(escaped) << escaped.error().text();
}

TEST(BidiTransport, PeerClosingFailsWaitingAndLaterCommandsAtOnce) {
  ScriptedPeer peer;
  BidiTransport t = peer.connect();
  auto events = t.subscribe();
  const std::string closed = "Target page, context or browser has been closed: BiDi transport closed (browser exited)";
  auto waiting = send(t, Json{{"close", true}});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), closed);
  EXPECT_TRUE(waiting.error().is_target_closed());

  const auto start = std::chrono::steady_clock::now();
  auto later = send(t, Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(t.is_closed());
  // The event channel has ended for its receivers.
  EXPECT_FALSE(run(next_bidi_event(events)));
}

TEST(BidiTransport, LaggingReceiverSkipsLostEventsAndGoesOn) {
  ScriptedPeer peer;
  BidiTransport t = peer.connect();
  auto events = t.subscribe();
  const int sent = static_cast<int>(BidiTransport::kEventSlots) + 10;
  ASSERT_TRUE(send(t, Json{{"events", sent}}));
  // The events came before the reply, so every one is published by now.
  auto first = run(next_bidi_event(events));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "test.tick");
  EXPECT_EQ((*first->params)["n"], 10);
  int last = 10;
  for (int n = 11; n < sent; ++n) {
    auto event = run(next_bidi_event(events));
    ASSERT_TRUE(event);
    last = (*event->params)["n"].get<int>();
    ASSERT_EQ(last, n);
  }
  EXPECT_EQ(last, sent - 1);
}

}  // namespace KESTRUNE_TEST_FILE
