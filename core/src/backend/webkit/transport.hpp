#pragma once
// The WebKit inspector pipe: two connected stream sockets carrying JSON
// messages, each ended by one NUL byte. A dedicated thread ("webkit-reader")
// reads, cuts and parses incoming messages into an unbounded queue; outgoing
// messages are written whole under one lock.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/mpsc.hpp"
#include "util/process.hpp"

namespace kestrune {

struct WebKitTransportError {
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct Io {
    std::string text;  // the system's text
    bool operator==(const Io&) const = default;
  };
  struct Json {
    std::string text;
    bool operator==(const Json&) const = default;
  };
  std::variant<Closed, Io, Json> value;

  // "transport closed", "io: {}", "json: {}".
  std::string text() const;
  bool operator==(const WebKitTransportError&) const = default;
};

// One incoming message, or the error that ends the stream.
using TransportItem = std::expected<nlohmann::json, WebKitTransportError>;

// The write side: this process's socket end towards the browser's descriptor 3.
struct WebKitWriter {
  explicit WebKitWriter(UniqueFd fd) : fd(std::move(fd)) {}
  std::mutex mutex;
  UniqueFd fd;
};

struct WebKitTransport {
  rt::mpsc::Receiver<TransportItem> incoming;
  std::shared_ptr<WebKitWriter> writer;

  // Starts the reader thread on `read_fd` (which it owns from then on) and
  // wraps `write_fd`. Both descriptors are in blocking mode. Fails only when
  // the thread cannot be started: "spawn webkit-reader: {}".
  static std::expected<WebKitTransport, std::string> create(UniqueFd read_fd, UniqueFd write_fd);
};

// Writes one message: the compact JSON text and one NUL byte, under the
// writer's lock. A peer that has gone makes this fail with Io, never a signal.
std::expected<void, WebKitTransportError> write_webkit_message(WebKitWriter& writer, const nlohmann::json& message);

}  // namespace kestrune
