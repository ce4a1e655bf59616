#include "network/websocket_wait.hpp"

#include <chrono>

#include <fmt/format.h>

#include "util/text.hpp"

namespace kestrune {

namespace {

std::string ascii_lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

WebSocketEventResult event_result(const WebSocketEvent& event) {
  WebSocketEventResult out{std::string(WebSocketEvent::js_name(event.kind)), std::nullopt, std::nullopt};
  switch (event.kind) {
    case WebSocketEvent::Kind::FrameSent:
    case WebSocketEvent::Kind::FrameReceived: {
      const Bytes& data = event.payload.data;
      out.payload = event.payload.binary ? text::base64_encode(std::span<const std::uint8_t>(data.data(), data.size()))
                                         : std::string(data.begin(), data.end());
      break;
    }
    case WebSocketEvent::Kind::SocketError: out.error = event.error; break;
    case WebSocketEvent::Kind::Close: break;
  }
  return out;
}

}  // namespace

rt::Task<std::expected<WebSocketEventResult, std::string>> wait_for_websocket_event(std::shared_ptr<const WebSocket> socket,
                                                                                    std::string name,
                                                                                    std::uint64_t timeout_ms) {
  auto receiver = socket->subscribe();
  // The wait holds only its receiver: a socket record that goes away ends the channel.
  socket.reset();
  const std::string wanted = ascii_lowered(name);
  const std::string timed_out = fmt::format("Timeout {}ms exceeded while waiting for WebSocket event {}", timeout_ms, name);
  // A limit past what the clock can hold waits without one.
  const auto start = rt::Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - start).count();
  const bool unlimited = timeout_ms >= static_cast<std::uint64_t>(room);
  const auto deadline = unlimited ? rt::Clock::time_point::max() : start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::expected<WebSocketEvent, rt::broadcast::RecvError> next;
    if (unlimited) {
      auto receive = receiver.recv();
      next = co_await std::move(receive);
    } else {
      if (rt::Clock::now() >= deadline) co_return std::unexpected(timed_out);
      auto receive = rt::with_deadline(deadline, receiver.recv());
      auto got = co_await std::move(receive);
      if (!got) co_return std::unexpected(timed_out);
      next = std::move(*got);
    }
    if (!next) co_return std::unexpected(std::string("WebSocket channel closed"));
    if (WebSocketEvent::js_name(next->kind) == wanted) co_return event_result(*next);
  }
}

}  // namespace kestrune
