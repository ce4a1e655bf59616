// The BiDi WebSocket read by a host loop (the JavaScript thread's stand-in) as
// well as by the runtime's worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/bidi/transport.hpp"
#include "backend/websocket.hpp"
#include "runtime/flag.hpp"
#include "support/loopback_server.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"
#include "support/thread_host.hpp"
#include "util/json.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using namespace std::chrono_literals;
using test_support::LoopbackServer;
using test_support::run;
using test_support::ThreadHost;
using test_support::WsPeer;

namespace {

// The browser: answers each command as Firefox does (the type first), after
// `wait_ms` and the events `events` asks for (`event_after_ms` before each);
// `close` ends the connection instead. Sees the connection's end.
struct Peer {
  LoopbackServer server;
  std::atomic<bool> saw_end{false};

  Peer() {
    server.set_ws_handler([this](WsPeer& peer) {
      while (auto m = peer.read()) {
        auto command = Json::parse(m->data);
        const auto id = command["id"].get<std::uint64_t>();
        const Json& params = command["params"];
        if (params.contains("close")) {
          peer.close();
          return;
        }
        if (params.contains("never")) continue;
        if (params.contains("error")) {
          peer.send_text(R"({"type":"error","id":)" + std::to_string(id) +
                         R"(,"error":"no such frame","message":"gone"})");
          continue;
        }
        for (int i = 0; i < params.value("events", 0); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(params.value("event_after_ms", 0)));
          peer.send_text(R"({"type":"event","method":"test.tick","params":{"n":)" + std::to_string(i) + "}}");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(params.value("wait_ms", 0)));
        peer.send_text(R"({"type":"success","id":)" + std::to_string(id) + R"(,"result":{"n":1}})");
      }
      saw_end = true;
    });
  }
};

// A transport started on the host's thread, so that the host reads it too.
struct HostBidi {
  std::shared_ptr<ThreadHost> host;
  std::optional<BidiTransport> transport;
};

HostBidi host_bidi(Peer& peer) {
  auto host = ThreadHost::start();
  auto ws = run(WsConnection::open(peer.server.ws_url("/session")));
  EXPECT_TRUE(ws) << (ws ? "" : ws.error());
  auto transport = host->call([&] { return BidiTransport::start(std::move(*ws)); });
  return HostBidi{std::move(host), std::move(transport)};
}

// Drops the transport and waits until the browser has seen the connection end:
// the test's process does not exit while its close is still being written.
void end_connection(HostBidi& b, Peer& peer) {
  b.transport.reset();
  for (auto until = std::chrono::steady_clock::now() + 10s; !peer.saw_end && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(peer.saw_end.load()) << "the connection stayed open after its transport went";
}

// A command awaited by a task of the host; the thread it went on after the reply.
rt::Task<std::pair<Result<Json>, std::thread::id>> command_on_host(BidiTransport transport, Json params) {
  auto r = co_await transport.send("test.do", std::move(params));
  co_return std::pair{std::move(r), std::this_thread::get_id()};
}

rt::Task<std::chrono::steady_clock::time_point> event_arrival(BidiEventReceiver events) {
  co_await next_bidi_event(events);
  co_return std::chrono::steady_clock::now();
}

// A command sent from the host without a task; how it ended, heard once.
struct Started {
  bool sent = false;
  std::future<Result<Json>> outcome;
};

Started start_on_host(HostBidi& b, Json params, const std::shared_ptr<rt::Flag>& gone = nullptr) {
  auto heard = std::make_shared<std::promise<Result<Json>>>();
  Started started{.outcome = heard->get_future()};
  started.sent = b.host->call([&] {
    return b.transport->try_send_now("test.do", params.dump(), gone, [&] {
      return BidiTransport::ReplyCallback([heard](Result<Json> r) { heard->set_value(std::move(r)); });
    });
  });
  return started;
}

Result<Json> outcome_of(Started& started) {
  EXPECT_EQ(started.outcome.wait_for(20s), std::future_status::ready) << "the callback heard nothing";
  return started.outcome.get();
}

}  // namespace

TEST(BidiOnHost, RepliesResumeTheirHostTasksAndEventsStillArrive) {
  Peer peer;
  auto b = host_bidi(peer);
  auto events = b.transport->subscribe();
  for (int i = 0; i < 20; ++i) {
    // Every other command has events before its reply: they are the worker's.
    const Json params = i % 2 ? Json{{"events", 3}} : Json::object();
    auto handle = b.host->call([&] { return rt::spawn_here(command_on_host(*b.transport, params)); });
    auto r = handle.wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->first) << r->first.error().text();
    EXPECT_EQ((*r->first)["n"], 1);
    EXPECT_EQ(r->second, b.host->thread_id());
  }
  EXPECT_GT(b.host->watch_turns(), 0) << "the host never read the connection";
  // All 30 events, in order, whichever thread read them.
  for (int i = 0; i < 30; ++i) {
    auto ev = run(next_bidi_event(events));
    ASSERT_TRUE(ev) << "event " << i;
    EXPECT_EQ((*ev->params)["n"], i % 3);
  }
  b.host->stop();
  end_connection(b, peer);
}

// A host busy elsewhere while its task waits does not hold up the connection.
TEST(BidiOnHost, ABusyHostDoesNotHoldUpEvents) {
  Peer peer;
  auto b = host_bidi(peer);
  auto arrival = rt::spawn(event_arrival(b.transport->subscribe()));
  std::chrono::steady_clock::time_point busy_until;
  std::atomic<bool> busy_started{false};
  std::thread busy;
  auto handle = b.host->call([&] {
    auto h = rt::spawn_here(command_on_host(*b.transport, Json{{"events", 1}, {"event_after_ms", 200}}));
    // The host's thread stays busy from here on, while its task waits.
    busy = std::thread([&] {
      b.host->call([&] {
        busy_until = std::chrono::steady_clock::now() + 1500ms;
        busy_started = true;
        std::this_thread::sleep_for(1500ms);
      });
    });
    return h;
  });
  auto at = arrival.wait();
  ASSERT_TRUE(at.has_value());
  busy.join();
  ASSERT_TRUE(busy_started.load());
  EXPECT_LT(*at, busy_until) << "the event waited for the host";
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->first);
  b.host->stop();
  end_connection(b, peer);
}

TEST(BidiOnHost, TheEndOfTheConnectionEndsEveryWait) {
  Peer peer;
  auto b = host_bidi(peer);
  // The browser goes while a command of the host waits.
  auto handle = b.host->call([&] { return rt::spawn_here(command_on_host(*b.transport, Json{{"close", true}})); });
  auto r = handle.wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->first);
  EXPECT_TRUE(r->first.error().is_target_closed()) << r->first.error().text();
  b.host->stop();

  // The transport goes while the host watches: the browser sees the end.
  Peer second;
  auto c = host_bidi(second);
  auto first = c.host->call([&] { return rt::spawn_here(command_on_host(*c.transport, Json::object())); });
  ASSERT_TRUE(first.wait().has_value());
  end_connection(c, second);
  c.host->stop();
}

// A command sent without a task hears exactly once how it ended: its
// reply, the browser's error, its target's end or the connection's.
TEST(BidiOnHost, ACommandWithoutATaskHearsHowItEnded) {
  Peer peer;
  auto b = host_bidi(peer);

  auto answered = start_on_host(b, Json::object());
  ASSERT_TRUE(answered.sent);
  auto reply = outcome_of(answered);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["n"], 1);

  auto refused = start_on_host(b, Json{{"error", true}});
  ASSERT_TRUE(refused.sent);
  auto error = outcome_of(refused);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "protocol error (test.do): BiDi error 'no such frame': gone");

  // Its target ends while no reply comes.
  auto gone = std::make_shared<rt::Flag>();
  auto abandoned = start_on_host(b, Json{{"never", true}}, gone);
  ASSERT_TRUE(abandoned.sent);
  EXPECT_EQ(abandoned.outcome.wait_for(200ms), std::future_status::timeout);
  gone->set();
  auto ended = outcome_of(abandoned);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_target_closed());
  EXPECT_EQ(ended.error().text(), "Target page, context or browser has been closed: BiDi command abandoned: its target is gone");
  // A target already gone sends nothing: the task path answers for it.
  bool made = false;
  const bool sent = b.host->call([&] {
    return b.transport->try_send_now("test.do", "{}", gone, [&] {
      made = true;
      return BidiTransport::ReplyCallback([](Result<Json>) {});
    });
  });
  EXPECT_FALSE(sent);
  EXPECT_FALSE(made);

  // The browser goes while one waits; later ones are refused at once.
  auto waiting = start_on_host(b, Json{{"never", true}});
  ASSERT_TRUE(waiting.sent);
  auto closing = start_on_host(b, Json{{"close", true}});
  for (auto* started : {&waiting, &closing}) {
    auto r = outcome_of(*started);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_target_closed()) << r.error().text();
  }
  for (auto until = std::chrono::steady_clock::now() + 10s; !b.transport->is_closed();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the connection's end was not seen";
    std::this_thread::sleep_for(5ms);
  }
  auto late = start_on_host(b, Json::object());
  if (late.sent) {
    auto r = outcome_of(late);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_target_closed()) << r.error().text();
  }
  b.host->stop();
}

}  // namespace KESTRUNE_TEST_FILE
