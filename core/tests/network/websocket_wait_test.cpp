// Waits for a WebSocket's events: names in any case, payloads, time-outs and several
// waits on one socket.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "network/websocket_wait.hpp"
#include "runtime/runtime_test_util.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using rt::testing::run;
using Kind = WebSocketEvent::Kind;
using WaitResult = std::expected<WebSocketEventResult, std::string>;

// The text is copied byte for byte, so a binary frame may hold zero bytes. The error text stays
// empty.
WebSocketEvent frame(Kind kind, bool binary, std::string data) {
  return WebSocketEvent{kind, WebSocketPayload{binary, Bytes(data.begin(), data.end())}, {}};
}

// Starts the wait, then publishes `events` again and again until it has ended, so that
// the events reach it whenever its task subscribes.
WaitResult wait_while_publishing(const std::shared_ptr<WebSocket>& socket, std::string name,
                                 std::vector<WebSocketEvent> events, std::uint64_t timeout_ms = 10000) {
  // The lambda captures by reference, which holds because run drives the coroutine to its end
  // before this expression, and the lambda with it, is gone.
  return run([&]() -> rt::Task<WaitResult> {
    auto waiting = rt::spawn(wait_for_websocket_event(socket, name, timeout_ms));
    // The loop has no limit of its own: a wait that finds nothing is ended by timeout_ms. The
    // sleep gives the waiting task its turn between rounds.
    while (!waiting.is_finished()) {
      for (const auto& e : events) socket->send(e);
      co_await rt::sleep(5ms);
    }
    auto joined = co_await waiting.join();
    co_return std::move(*joined);
  }());
}

TEST(WebSocketWait, FindsTheNamedEventWithItsFieldsAndSkipsOthers) {
  // The explicit length is needed because the first byte is zero and a plain C string would end
  // there. The two bytes 00 01 encode to "AAE=" below.
  const std::string bytes("\x00\x01", 2);
  struct Case {
    const char* label;
    std::string name;
    std::vector<WebSocketEvent> events;
    WebSocketEventResult expected;
  };
  // The expected name is in lower case however it was asked for. Where another event comes first,
  // it must be passed over and must not leave its payload in the result.
  const std::vector<Case> cases = {
      {"a text frame in mixed case", "FrameReceived",
       {frame(Kind::FrameSent, false, "out"), frame(Kind::FrameReceived, false, "hi")},
       {"framereceived", "hi", std::nullopt}},
      {"a binary frame as base64", "framesent", {frame(Kind::FrameSent, true, bytes)}, {"framesent", "AAE=", std::nullopt}},
      {"an error has no payload", "SocketError",
       {frame(Kind::FrameSent, false, "x"), WebSocketEvent{Kind::SocketError, {}, "broken"}},
       {"socketerror", std::nullopt, "broken"}},
      {"a close has the name alone", "close", {frame(Kind::FrameReceived, false, "x"), WebSocketEvent{Kind::Close, {}, {}}},
       {"close", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new socket for each case keeps the events of one case from reaching the next wait.
    auto socket = WebSocket::create("ws://127.0.0.1/s");
    auto got = wait_while_publishing(socket, c.name, c.events);
    ASSERT_TRUE(got) << c.label << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.label;
  }
}

// Unlike a successful result, the time-out message keeps the name exactly as the caller wrote it.
TEST(WebSocketWait, TimeOutsNameTheWholeMillisecondsAndTheNameAsGiven) {
  auto socket = WebSocket::create("ws://127.0.0.1/s");
  // A time-out of 0 fails at once even while matching frames keep arriving.
  auto zero = wait_while_publishing(socket, "FrameReceived", {frame(Kind::FrameReceived, false, "hi")}, 0);
  EXPECT_EQ(zero, WaitResult(std::unexpected("Timeout 0ms exceeded while waiting for WebSocket event FrameReceived")));
  // A name of no kind never matches.
  const auto start = rt::Clock::now();
  // Frames that do not match must neither end the wait nor fail it early, so an unknown name is no
  // error of its own and runs into the time-out.
  auto unknown = wait_while_publishing(socket, "Message", {frame(Kind::FrameReceived, false, "hi")}, 300);
  EXPECT_EQ(unknown, WaitResult(std::unexpected("Timeout 300ms exceeded while waiting for WebSocket event Message")));
  // The clock was read before the wait began, so a wait that lasts its full time cannot measure
  // less than 300 ms.
  EXPECT_GE(rt::Clock::now() - start, 300ms);
}

TEST(WebSocketWait, TwoWaitsEachSeeTheSameFrames) {
  auto socket = WebSocket::create("ws://127.0.0.1/s");
  auto results = run([&]() -> rt::Task<std::vector<WaitResult>> {
    auto first = rt::spawn(wait_for_websocket_event(socket, "framereceived", 10000));
    auto second = rt::spawn(wait_for_websocket_event(socket, "FRAMERECEIVED", 10000));
    // Sending goes on until both are finished, since one task may subscribe later than the other.
    // A frame that the first wait has seen must still reach the second.
    while (!first.is_finished() || !second.is_finished()) {
      socket->send(frame(Kind::FrameReceived, false, "hi"));
      co_await rt::sleep(5ms);
    }
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return std::vector<WaitResult>{std::move(*a), std::move(*b)};
  }());
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    // The two spellings asked for give the same lower-case name.
    EXPECT_EQ(*r, (WebSocketEventResult{"framereceived", "hi", std::nullopt}));
  }
}

}  // namespace
}  // namespace kestrune
