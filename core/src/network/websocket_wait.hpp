#pragma once
// Waiting for one kind of event of a page's WebSocket.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "network/network.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// The event a wait found: its name ("framesent", "framereceived", "socketerror",
// "close"), a frame's payload (a text frame's text, a binary frame's bytes in padded
// standard base64) and a socket error's text.
struct WebSocketEventResult {
  std::string event;
  std::optional<std::string> payload;
  std::optional<std::string> error;
  bool operator==(const WebSocketEventResult&) const = default;
};

// The next event named `name` (compared after ASCII lower-casing; a name of no kind
// never matches) published after the task starts, within `timeout_ms` (0: fails at
// once). Fails with a message, not a kind: "Timeout <ms>ms exceeded while waiting for
// WebSocket event <name as given>", or "WebSocket channel closed" when the socket's
// channel ended or this wait fell more than a channel's worth of events behind.
rt::Task<std::expected<WebSocketEventResult, std::string>> wait_for_websocket_event(std::shared_ptr<const WebSocket> socket,
                                                                                    std::string name,
                                                                                    std::uint64_t timeout_ms);

}  // namespace kestrune
