#include "network/websocket_wait.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "network/page_gone.hpp"

#include "util/text.hpp"

namespace kestrune {

namespace {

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
  using namespace boost::asio::experimental::awaitable_operators;
  auto receiver = socket->subscribe();
  // The wait holds only its receiver and the end of the socket's page: a
  // socket record that goes away ends the channel, and a page that closes
  // (or whose browser goes) ends the wait.
  std::shared_ptr<PageGone> gone = socket->page_gone();
  socket.reset();
  const std::string closed = CoreError::target_closed().js_message();
  const std::string wanted = text::ascii_lowercase(name);
  const std::string timed_out = fmt::format("Timeout {}ms exceeded while waiting for WebSocket event {}", timeout_ms, name);
  // A limit past what the clock can hold waits without one.
  const auto start = rt::Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::time_point::max() - start).count();
  const bool unlimited = timeout_ms >= static_cast<std::uint64_t>(room);
  const auto deadline = unlimited ? rt::Clock::time_point::max() : start + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::expected<WebSocketEvent, rt::broadcast::RecvError> next;
    if (gone && gone->is_set()) co_return std::unexpected(closed);
    // The next event, or none once the page has gone.
    auto next_or_gone = [](rt::broadcast::Receiver<WebSocketEvent>& rx, std::shared_ptr<PageGone> page)
        -> rt::Task<std::optional<std::expected<WebSocketEvent, rt::broadcast::RecvError>>> {
      if (!page) co_return co_await rx.recv();
      auto received = rx.recv();
      auto ended = page->wait();
      auto first = co_await (std::move(received) || std::move(ended));
      if (first.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(first));
    };
    std::optional<std::expected<WebSocketEvent, rt::broadcast::RecvError>> got_or_gone;
    if (unlimited) {
      auto receive = next_or_gone(receiver, gone);
      got_or_gone = co_await std::move(receive);
    } else {
      if (rt::Clock::now() >= deadline) co_return std::unexpected(timed_out);
      auto receive = rt::with_deadline(deadline, next_or_gone(receiver, gone));
      auto got = co_await std::move(receive);
      if (!got) co_return std::unexpected(timed_out);
      got_or_gone = std::move(*got);
    }
    if (!got_or_gone) co_return std::unexpected(closed);
    next = std::move(*got_or_gone);
    if (!next) {
      // Events lost to a burst are skipped; only a closed channel ends the wait.
      if (next.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return std::unexpected(std::string("WebSocket channel closed"));
    }
    if (WebSocketEvent::js_name(next->kind) == wanted) co_return event_result(*next);
  }
}

}  // namespace kestrune
