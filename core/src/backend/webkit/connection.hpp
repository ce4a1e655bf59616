#pragma once
// The WebKit connection: numbered commands and their replies, the three places
// a command can go (the browser, a page proxy, a page target wrapped in
// "Target.sendMessageToTarget"), and the event bus that hands every event to
// the subscribers of its key.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "backend/webkit/transport.hpp"
#include "error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Where a command goes.
struct WebKitRoute {
  struct Browser {
    bool operator==(const Browser&) const = default;
  };
  struct PageProxy {
    std::string page_proxy_id;
    bool operator==(const PageProxy&) const = default;
  };
  struct Target {
    std::string page_proxy_id;
    std::string target_id;
    bool operator==(const Target&) const = default;
  };
  std::variant<Browser, PageProxy, Target> value;
  bool operator==(const WebKitRoute&) const = default;
};

// Whom an event concerns.
struct EventKey {
  enum class Kind : std::uint8_t { Browser, PageProxy, Target };
  Kind kind = Kind::Browser;
  std::string id;
  static EventKey browser() { return {Kind::Browser, {}}; }
  static EventKey page_proxy(std::string id) { return {Kind::PageProxy, std::move(id)}; }
  static EventKey target(std::string id) { return {Kind::Target, std::move(id)}; }
  static EventKey of(const WebKitRoute& route);
  auto operator<=>(const EventKey&) const = default;
};

struct ErrorPayload {
  std::string message;
  std::optional<std::int64_t> code;
  std::optional<nlohmann::json> data;
};

// One incoming message, read leniently: members of other names are ignored.
struct Envelope {
  std::optional<std::int64_t> id;
  std::optional<std::string> method;
  std::optional<nlohmann::json> params;
  std::optional<nlohmann::json> result;
  std::optional<ErrorPayload> error;
  std::optional<std::string> page_proxy_id;

  // The message as an envelope; the reason when a member has the wrong type
  // or an error lacks its "message".
  static std::expected<Envelope, std::string> read(const nlohmann::json& message);
  // "params" or, without it, an empty object.
  const nlohmann::json& params_or_empty() const;
};

using EventEnvelope = std::shared_ptr<const Envelope>;
using EventReceiver = rt::broadcast::Receiver<EventEnvelope>;

inline constexpr std::size_t kWebKitEventCapacity = 8192;
// The id of a command written without a pending entry ("Playwright.close").
inline constexpr std::int64_t kWebKitUntrackedId = -9999;

struct WebKitError {
  struct Transport {
    WebKitTransportError error;
  };
  struct Protocol {
    std::string message;
  };
  struct ConnectionClosed {
    std::string method;
  };
  struct Json {
    std::string text;
  };
  // The command was not answered in time.
  struct TimedOut {
    std::string method;
    std::uint64_t timeout_ms = 0;
  };
  std::variant<Transport, Protocol, ConnectionClosed, Json, TimedOut> value;

  // "transport: {}", "protocol error: {}", "connection closed before reply for {}", "json: {}".
  std::string text() const;
  // Backend "webkit: {text}"; a time-out is the Timeout kind, "waiting for {method} response".
  CoreError into_core_error() const;
  // The same for the browser-level operations that report a BackendError.
  BackendError into_backend_error() const;
};

template <class T>
using WebKitResult = std::expected<T, WebKitError>;

using ReplyOutcome = std::expected<nlohmann::json, ErrorPayload>;

// The bound of every command of connections made from now on (30 s unless
// changed); tests shorten it.
void set_webkit_command_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds webkit_command_timeout();

class WebKitConnection : public std::enable_shared_from_this<WebKitConnection> {
 public:
  // Takes the transport and starts the reader task on the shared runtime.
  static std::shared_ptr<WebKitConnection> create(WebKitTransport transport);
  WebKitConnection(std::shared_ptr<WebKitWriter> writer, std::chrono::milliseconds timeout);

  const std::shared_ptr<WebKitWriter>& writer() const { return writer_; }
  std::chrono::milliseconds command_timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }
  void set_command_timeout(std::chrono::milliseconds t) { timeout_ms_.store(t.count()); }
  // The reader has ended: commands fail at once.
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // A fresh id with its pending entry (registered before the message is written).
  std::pair<std::int64_t, rt::oneshot::Receiver<ReplyOutcome>> register_pending(EventKey route_key);
  // Removes a pending entry without answering it.
  void forget_pending(std::int64_t id);
  void complete_pending(std::int64_t id, ReplyOutcome outcome);
  static rt::Task<WebKitResult<nlohmann::json>> wait_reply(rt::oneshot::Receiver<ReplyOutcome> rx, std::string method);

  // Event bus.
  void publish(const EventKey& key, EventEnvelope envelope);
  EventReceiver subscribe(const EventKey& key);
  // Fails the commands pending on the key ("transport closed") and removes
  // its bus entry, which ends its subscribers.
  void unregister(const std::string& page_proxy_id, const std::optional<std::string>& target_id);
  // How many commands wait for a reply.
  std::size_t pending_count() const;

  // Handles one message of the transport; false when it ends the connection.
  bool handle_item(TransportItem item);
  // Fails every pending command and refuses later ones.
  void shut_down();

 private:
  void handle_target_message(const std::string& target_id, const Envelope& inner);
  void answer_reply(const nlohmann::json& message, const Envelope& envelope);

  struct PendingEntry {
    EventKey route_key;
    rt::oneshot::Sender<ReplyOutcome> tx;
  };
  using BusEntry = std::variant<std::deque<EventEnvelope>, rt::broadcast::Sender<EventEnvelope>>;

  std::shared_ptr<WebKitWriter> writer_;
  std::atomic<std::int64_t> timeout_ms_;
  std::atomic<std::int64_t> next_id_{1};
  std::atomic<bool> closed_{false};
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::int64_t, PendingEntry> pending_;
  std::mutex bus_mutex_;
  std::map<EventKey, BusEntry> bus_;
};

// A route on a connection: the way every WebKit command is sent.
struct WebKitSession {
  WebKitRoute route;
  std::shared_ptr<WebKitConnection> connection;

  // The reply's result, bounded by the connection's command time-out (a
  // target command's wrapper and inner reply together). No pending entry
  // outlives the call.
  rt::Task<WebKitResult<nlohmann::json>> send(std::string method, nlohmann::json params) const;
  // The same with a deadline of the caller's instead of the command time-out.
  rt::Task<WebKitResult<nlohmann::json>> send_until(std::string method, nlohmann::json params,
                                                    rt::Clock::time_point deadline) const;
  EventReceiver subscribe() const { return connection->subscribe(EventKey::of(route)); }
};

// The reply of an envelope: its error, else its result (null without one).
ReplyOutcome reply_from_envelope(const Envelope& envelope);

}  // namespace kestrune
