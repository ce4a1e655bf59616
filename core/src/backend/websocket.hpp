#pragma once
// The WebSocket client the protocol connections share: opens a ws:// or
// wss:// URL and then reads and writes messages in one task until either
// direction ends.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

struct SocketOutbox;

// The parts of a ws:// or wss:// URL that the opening handshake needs.
struct WsUrl {
  bool secure = false;
  std::string host;  // without IPv6 brackets
  std::string port;  // "80"/"443" when the URL names none
  std::string host_header;  // as written in the URL, with the port when given
  std::string target;       // path and query, "/" at least
};
// Extra header lines of an opening handshake, sent in order.
using WsHeaders = std::vector<std::pair<std::string, std::string>>;

// Nothing, with a description, when the text is no WebSocket URL.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// How large an incoming message, and each of its frames, may be; a larger one
// is a read error that ends the connection. A frame limit of 0: only the
// message limit holds.
struct WsLimits {
  std::size_t max_message = 64u * 1024 * 1024;
  std::size_t max_frame = 0;
};

class WsConnection {
 public:
  // One data message: text or binary (control frames are answered inside).
  using MessageHandler = std::function<void(std::string_view data, bool text)>;

  // Opens the connection (TCP, TLS for wss:// checked against the system's
  // trusted roots and the host name, the handshake) within 30 seconds; the
  // failure's text otherwise. `headers` join the handshake request; a name or value
  // holding CR, LF or NUL is refused before anything is sent.
  static rt::Task<std::expected<WsConnection, std::string>> open(std::string url, WsHeaders headers = {},
                                                                 WsLimits limits = {});

  // Which text messages the JavaScript thread may hand to the handler itself
  // (replies, whose callers wait there).
  using HostTakes = std::function<bool(std::string_view text)>;

  // Hands every message read to `on_message` and writes each text queued on
  // `outgoing`, in order, one at a time. Ends when the peer closes, a read or
  // write fails, or every sender of `outgoing` is gone (a close frame is sent
  // then). Once only. A plain connection starts reading when this is called:
  // with `host_takes`, and called on a host's thread (the JavaScript thread),
  // that host reads the connection too while its tasks wait, and hands the
  // messages `host_takes` accepts to `on_message` on its own thread; the
  // rest, and whatever comes after them, go to a worker in order.
  rt::Task<void> run(rt::mpsc::Receiver<std::string> outgoing, MessageHandler on_message,
                     HostTakes host_takes = {}) const;

  // A plain (ws://) connection's outgoing side, which a sender writes its
  // frames (ws_text_frame) to from its own thread, saving the hand-over to a
  // worker; none for a secure connection. Frames sent there and messages
  // queued on `outgoing` are each in order, not with one another.
  std::shared_ptr<SocketOutbox> outbox() const;

  struct Impl;

 private:
  explicit WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One text message as a frame of a plain connection's outbox.
std::string ws_text_frame(std::string_view text);

}  // namespace kestrune
