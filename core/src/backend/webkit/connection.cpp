/*
 * Numbers outgoing commands, matches replies to them and hands events to the subscribers of a
 * browser, page proxy or target key. A sender registers a pending entry, writes its message and
 * awaits a one-shot channel; registering first lets even an immediate reply find its entry. One
 * detached reader task per connection feeds each transport item to the dispatcher, which completes
 * an entry or publishes an event. The pending table and the bus have a mutex each, and no method
 * here holds both at once. When the reader ends, the pending commands fail and the subscribers'
 * channels end.
 */
#include "backend/webkit/connection.hpp"

#include <fmt/format.h>

#include <vector>

#include "backend/json_scan.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {

namespace {

// Read when a connection is created. The connection then keeps its own copy, so a later change
// here leaves it alone.
std::atomic<std::int64_t> g_command_timeout_ms{30000};

// Static, so that params_or_empty can return a reference to it that outlives the call.
const nlohmann::json& empty_object() {
  static const nlohmann::json v = nlohmann::json::object();
  return v;
}

// wait_reply turns this into a Protocol error, so the caller reads "protocol error: transport
// closed", the same text webkit_send gives when it finds the connection closed.
ErrorPayload transport_closed_payload() { return ErrorPayload{"transport closed", std::nullopt, std::nullopt}; }

// Holds a shared pointer to the connection, which therefore lives at least as long as this loop,
// even when every other handle is gone.
rt::Task<void> webkit_read_loop(std::shared_ptr<WebKitConnection> conn, rt::mpsc::Receiver<TransportItem> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    if (!conn->handle_item(std::move(*item))) break;
  }
  // The receiver closes first, so that no further items are queued for a loop that has stopped
  // reading.
  rx.close();
  conn->shut_down();
}

// The id of a message that did not read as an envelope, when it has a usable one.
std::optional<std::int64_t> readable_id(const nlohmann::json& message) {
  // {"id": 7, "error": 3} is no valid envelope but still gives 7 here, so command 7 can fail at
  // once instead of running into its time-out.
  if (!message.is_object()) return std::nullopt;
  return json::as_i64(json::member(message, "id"));
}

}  // namespace

void set_webkit_command_timeout(std::chrono::milliseconds timeout) { g_command_timeout_ms.store(timeout.count()); }
std::chrono::milliseconds webkit_command_timeout() { return std::chrono::milliseconds(g_command_timeout_ms.load()); }

// A target route is keyed by its target id alone, without the page proxy. The kind keeps equal ids
// apart: page proxy "5" and target "5" are different keys.
EventKey EventKey::of(const WebKitRoute& route) {
  if (auto* p = std::get_if<WebKitRoute::PageProxy>(&route.value)) return page_proxy(p->page_proxy_id);
  if (auto* t = std::get_if<WebKitRoute::Target>(&route.value)) return target(t->target_id);
  return browser();
}

std::expected<Envelope, std::string> Envelope::read(const nlohmann::json& message) {
  // The first member of a wrong type fails the whole message; nothing of a half-read envelope is
  // returned.
  if (!message.is_object()) return std::unexpected("not an object");
  Envelope e;
  for (auto it = message.begin(); it != message.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "id") {
      auto id = json::as_i64(v);
      if (!id) return std::unexpected("\"id\" is not an integer");
      e.id = *id;
    } else if (key == "method") {
      if (!v.is_string()) return std::unexpected("\"method\" is not a text");
      e.method = v.get<std::string>();
    } else if (key == "params") {
      e.params = v;
    } else if (key == "result") {
      e.result = v;
    } else if (key == "pageProxyId") {
      if (!v.is_string()) return std::unexpected("\"pageProxyId\" is not a text");
      e.page_proxy_id = v.get<std::string>();
    } else if (key == "error") {
      // Even "error": null fails the read, because null is not an object.
      if (!v.is_object()) return std::unexpected("\"error\" is not an object");
      auto msg = json::as_str(json::member(v, "message"));
      if (!msg) return std::unexpected("\"error\" has no \"message\"");
      ErrorPayload p{std::string(*msg), std::nullopt, std::nullopt};
      // The code may be missing, but one that is present has to be an integer. The data is kept as
      // it is, whatever its type.
      if (auto* code = json::find(v, "code")) {
        auto c = json::as_i64(*code);
        if (!c) return std::unexpected("\"error\".\"code\" is not an integer");
        p.code = *c;
      }
      if (auto* data = json::find(v, "data")) p.data = *data;
      e.error = std::move(p);
    }
  }
  return e;
}

// The reference points into this envelope or to the shared empty object, so it must not be used
// after the envelope is gone.
const nlohmann::json& Envelope::params_or_empty() const { return params ? *params : empty_object(); }

ReplyOutcome reply_from_envelope(const Envelope& envelope) {
  // The error is looked at first and wins over a result in the same message.
  if (envelope.error) return std::unexpected(*envelope.error);
  if (envelope.result) return *envelope.result;
  return nlohmann::json();
}

std::string WebKitError::text() const {
  // One overload per alternative: a new alternative in the variant does not compile until it has a
  // text here.
  struct V {
    std::string operator()(const Transport& e) const { return fmt::format("transport: {}", e.error.text()); }
    std::string operator()(const Protocol& e) const { return fmt::format("protocol error: {}", e.message); }
    std::string operator()(const ConnectionClosed& e) const {
      return fmt::format("connection closed before reply for {}", e.method);
    }
    std::string operator()(const Json& e) const { return fmt::format("json: {}", e.text); }
    std::string operator()(const TimedOut& e) const {
      return fmt::format("Timeout {}ms exceeded while waiting for {} response", e.timeout_ms, e.method);
    }
  };
  return std::visit(V{}, value);
}

// A time-out keeps its own kind so that callers can tell it from other failures. The others become
// one text with nested prefixes, such as "webkit: protocol error: transport closed".
CoreError WebKitError::into_core_error() const {
  if (auto* t = std::get_if<TimedOut>(&value))
    return CoreError::timeout(t->timeout_ms, fmt::format("waiting for {} response", t->method));
  return CoreError::backend(fmt::format("webkit: {}", text()));
}

// A time-out is not singled out here: it becomes a connection error that carries its "Timeout
// 30000ms exceeded" text.
BackendError WebKitError::into_backend_error() const { return BackendError::connection(text()); }

// The reader is started here rather than in the constructor because it needs a shared pointer to
// the finished object.
std::shared_ptr<WebKitConnection> WebKitConnection::create(WebKitTransport transport) {
  auto conn = std::make_shared<WebKitConnection>(std::move(transport.writer), webkit_command_timeout());
  rt::spawn(webkit_read_loop(conn, std::move(transport.incoming))).detach();
  return conn;
}

WebKitConnection::WebKitConnection(std::shared_ptr<WebKitWriter> writer, std::chrono::milliseconds timeout)
    : writer_(std::move(writer)), timeout_ms_(timeout.count()) {}

std::pair<std::int64_t, rt::oneshot::Receiver<ReplyOutcome>> WebKitConnection::register_pending(EventKey route_key) {
  auto [tx, rx] = rt::oneshot::channel<ReplyOutcome>();
  // Ids start at 1 and count up, which keeps them apart from the negative kWebKitUntrackedId.
  const std::int64_t id = next_id_.fetch_add(1);
  std::lock_guard lk(pending_mutex_);
  pending_.emplace(id, PendingEntry{std::move(route_key), std::move(tx)});
  return {id, std::move(rx)};
}

// An unknown id is ignored, because the reader may have completed the entry just before the sender
// gives up on it.
void WebKitConnection::forget_pending(std::int64_t id) {
  // Declared before the lock and so destroyed after it: dropping the sender, which can wake its
  // receiver, happens with the mutex released.
  std::optional<PendingEntry> taken;
  std::lock_guard lk(pending_mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    taken.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

void WebKitConnection::complete_pending(std::int64_t id, ReplyOutcome outcome) {
  std::optional<PendingEntry> taken;
  {
    std::lock_guard lk(pending_mutex_);
    auto it = pending_.find(id);
    // A reply that comes after its command timed out finds no entry and is dropped.
    if (it == pending_.end()) return;
    taken.emplace(std::move(it->second));
    pending_.erase(it);
  }
  // Sent outside the lock, so that a receiver woken by it can use the pending table at once. The
  // entry is already erased, so it is answered only once.
  taken->tx.send(std::move(outcome));
}

std::size_t WebKitConnection::pending_count() const {
  std::lock_guard lk(pending_mutex_);
  return pending_.size();
}

// Two kinds of failure are told apart: a sender dropped without an answer gives ConnectionClosed,
// an error reply gives Protocol. Of the error reply only the message is passed on, not its code or
// data.
rt::Task<WebKitResult<nlohmann::json>> WebKitConnection::wait_reply(rt::oneshot::Receiver<ReplyOutcome> rx,
                                                                    std::string method) {
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(WebKitError{WebKitError::ConnectionClosed{std::move(method)}});
  if (!*got) co_return std::unexpected(WebKitError{WebKitError::Protocol{std::move(got->error().message)}});
  co_return std::move(**got);
}

// Until a key has its first subscriber its events wait in a queue. Queueing and sending both
// happen under the bus lock, so no event can slip in between the replay in subscribe and the
// switch to a channel.
void WebKitConnection::publish(const EventKey& key, EventEnvelope envelope) {
  std::lock_guard lk(bus_mutex_);
  auto it = bus_.find(key);
  if (it == bus_.end()) it = bus_.emplace(key, std::deque<EventEnvelope>{}).first;
  if (auto* queue = std::get_if<std::deque<EventEnvelope>>(&it->second)) {
    queue->push_back(std::move(envelope));
  } else {
    std::get<rt::broadcast::Sender<EventEnvelope>>(it->second).send(std::move(envelope));
  }
}

EventReceiver WebKitConnection::subscribe(const EventKey& key) {
  std::lock_guard lk(bus_mutex_);
  // Checked under the bus lock. shut_down sets the flag before it takes this lock, so a subscriber
  // either sees the flag here or has its entry in the bus in time to be ended by the swap.
  if (is_closed()) {
    // Nothing will be published any more: the channel ends at once.
    auto [tx, rx] = rt::broadcast::channel<EventEnvelope>(1);
    return std::move(rx);
  }
  auto it = bus_.find(key);
  if (it != bus_.end()) {
    // The queued events went to the key's first subscriber; a later one joins the existing
    // channel.
    if (auto* tx = std::get_if<rt::broadcast::Sender<EventEnvelope>>(&it->second)) return tx->subscribe();
  }
  auto [tx, rx] = rt::broadcast::channel<EventEnvelope>(kWebKitEventCapacity);
  if (it != bus_.end()) {
    // The receiver already exists at this point, so the replayed events reach it in their original
    // order, ahead of newer ones.
    for (auto& e : std::get<std::deque<EventEnvelope>>(it->second)) tx.send(std::move(e));
    // This assignment destroys the queue, so it has to follow the replay.
    it->second = std::move(tx);
  } else {
    bus_.emplace(key, std::move(tx));
  }
  return std::move(rx);
}

// One call covers one key. A command to a target has its inner entry under the target's key and
// its wrapper under the page proxy's, so unregistering the target fails only the inner one.
void WebKitConnection::unregister(const std::string& page_proxy_id, const std::optional<std::string>& target_id) {
  const EventKey key = target_id ? EventKey::target(*target_id) : EventKey::page_proxy(page_proxy_id);
  // Entries are collected under the lock and answered after it is released.
  std::vector<PendingEntry> failed;
  {
    std::lock_guard lk(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.route_key == key) {
        failed.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : failed) entry.tx.send(std::unexpected(transport_closed_payload()));
  // Outlives the lock below, so the subscribers' channel ends with the bus mutex released.
  std::optional<BusEntry> removed;
  std::lock_guard lk(bus_mutex_);
  if (auto it = bus_.find(key); it != bus_.end()) {
    removed.emplace(std::move(it->second));
    bus_.erase(it);
  }
}

void WebKitConnection::shut_down() {
  // Set before the table is emptied, because webkit_send registers first and checks the flag
  // afterwards. An entry added before the swap is failed here; one added after it is withdrawn by
  // its sender, who then sees the flag.
  closed_.store(true, std::memory_order_release);
  std::unordered_map<std::int64_t, PendingEntry> taken;
  {
    std::lock_guard lk(pending_mutex_);
    taken.swap(pending_);
  }
  for (auto& [id, entry] : taken) entry.tx.send(std::unexpected(transport_closed_payload()));
  // Nothing reaches the browser any more: its descriptor closes now rather
  // than with the connection's last handle.
  if (writer_) {
    // A write in progress holds this mutex, so the descriptor is not closed under it.
    std::lock_guard wl(writer_->mutex);
    writer_->fd.reset();
  }
  // Every subscriber sees the end of its channel.
  std::map<EventKey, BusEntry> bus;
  std::lock_guard lk(bus_mutex_);
  // The swapped-out entries are destroyed after the lock is released, and with them the senders,
  // which ends the channels.
  bus.swap(bus_);
}

// The envelope must have an id; handle_item checks this before calling.
void WebKitConnection::answer_reply(const nlohmann::json&, const Envelope& envelope) {
  if (*envelope.id == kWebKitUntrackedId) return;
  complete_pending(*envelope.id, reply_from_envelope(envelope));
}

void WebKitConnection::handle_target_message(const std::string& target_id, const Envelope& inner) {
  // The id decides: a message with both an id and a method counts as a reply. One with neither is
  // ignored.
  if (inner.id) {
    complete_pending(*inner.id, reply_from_envelope(inner));
  } else if (inner.method) {
    publish(EventKey::target(target_id), std::make_shared<const Envelope>(inner));
  }
}

bool WebKitConnection::handle_item(TransportItem item) {
  // Only a failed transport item ends the connection. Every message that arrives but cannot be
  // used returns true below.
  if (!item) return false;
  const nlohmann::json& message = *item;
  auto envelope = Envelope::read(message);
  if (!envelope) {
    // A reply whose id reads fails its command rather than leaving it waiting.
    if (auto id = readable_id(message); id && *id != kWebKitUntrackedId)
      complete_pending(*id, std::unexpected(ErrorPayload{fmt::format("malformed reply: {}", envelope.error()),
                                                         std::nullopt, std::nullopt}));
    return true;
  }
  if (envelope->id) {
    answer_reply(message, *envelope);
    return true;
  }
  if (!envelope->method) return true;
  // Messages of a target arrive as text inside this event, so they are parsed and read as
  // envelopes a second time.
  if (*envelope->method == "Target.dispatchMessageFromTarget") {
    const auto& params = envelope->params_or_empty();
    auto target_id = json::as_str(json::member(params, "targetId"));
    auto text = json::as_str(json::member(params, "message"));
    if (!target_id || !text) return true;
    auto inner_json = json::parse(*text, json::kOutside);
    if (!inner_json) {
      // A reply beyond what the library reads fails its command; the connection goes on.
      if (!json::is_too_deep(inner_json.error())) return true;
      std::optional<std::int64_t> id;
      // The text is too deep to parse whole, so only the raw value of "id" is cut out of it and
      // parsed alone: {"id":12,"result":[[...]]} gives 12.
      if (auto raw = json_scan::find_field(*text, "id"))
        if (auto read = json::parse(*raw, {.max_depth = 1})) id = json::as_i64(*read);
      if (id) complete_pending(*id, std::unexpected(ErrorPayload{json::too_deep_text(), std::nullopt, std::nullopt}));
      return true;
    }
    auto inner = Envelope::read(*inner_json);
    if (!inner) {
      if (auto id = readable_id(*inner_json))
        complete_pending(*id, std::unexpected(ErrorPayload{fmt::format("malformed reply: {}", inner.error()),
                                                           std::nullopt, std::nullopt}));
      return true;
    }
    handle_target_message(std::string(*target_id), *inner);
    return true;
  }
  // The key takes a copy of the page proxy id, so it stays valid when the envelope is moved on the
  // next line.
  EventKey key = envelope->page_proxy_id ? EventKey::page_proxy(*envelope->page_proxy_id) : EventKey::browser();
  publish(key, std::make_shared<const Envelope>(std::move(*envelope)));
  return true;
}

namespace {

struct Registered {
  std::int64_t id;
  rt::oneshot::Receiver<ReplyOutcome> rx;
};

}  // namespace

namespace {
rt::Task<WebKitResult<nlohmann::json>> webkit_send(WebKitSession session, std::string method, nlohmann::json params,
                                                   rt::Clock::time_point deadline);
}  // namespace

// The deadline is fixed when send is called, not when the task first runs, so a delay before
// awaiting it counts against the time-out.
rt::Task<WebKitResult<nlohmann::json>> WebKitSession::send(std::string method, nlohmann::json params) const {
  return send_until(std::move(method), std::move(params), rt::Clock::now() + connection->command_timeout());
}

rt::Task<WebKitResult<nlohmann::json>> WebKitSession::send_until(std::string method, nlohmann::json params,
                                                                 rt::Clock::time_point deadline) const {
  // A copy of the session goes into the task: the caller's may be gone before it runs.
  return webkit_send(*this, std::move(method), std::move(params), deadline);
}

namespace {

rt::Task<WebKitResult<nlohmann::json>> webkit_send(WebKitSession session, std::string method, nlohmann::json params,
                                                   rt::Clock::time_point deadline) {
  const WebKitRoute& route = session.route;
  auto conn = session.connection;
  const auto timeout_ms = static_cast<std::uint64_t>(conn->command_timeout().count());
  nlohmann::json message;
  // Every id registered for this call, so that each early exit can withdraw all of them.
  std::vector<std::int64_t> ids;
  std::optional<rt::oneshot::Receiver<ReplyOutcome>> outer_rx;
  rt::oneshot::Receiver<ReplyOutcome> reply_rx;

  if (auto* t = std::get_if<WebKitRoute::Target>(&route.value)) {
    // The inner command comes first because its finished text goes into the wrapper. With ids 7
    // and 8, the wrapper 8 carries a text with id 7; the browser answers 8 directly, and 7 comes
    // back inside "Target.dispatchMessageFromTarget".
    auto [inner_id, inner_rx] = conn->register_pending(EventKey::target(t->target_id));
    ids.push_back(inner_id);
    reply_rx = std::move(inner_rx);
    nlohmann::json inner = {{"id", inner_id}, {"method", method}, {"params", std::move(params)}};
    std::string inner_text = json::write(inner);
    auto [outer_id, orx] = conn->register_pending(EventKey::page_proxy(t->page_proxy_id));
    ids.push_back(outer_id);
    outer_rx.emplace(std::move(orx));
    message = {{"id", outer_id},
               {"method", "Target.sendMessageToTarget"},
               {"pageProxyId", t->page_proxy_id},
               {"params", {{"message", std::move(inner_text)}, {"targetId", t->target_id}}}};
  } else {
    auto [id, rx] = conn->register_pending(EventKey::of(route));
    ids.push_back(id);
    reply_rx = std::move(rx);
    message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto* p = std::get_if<WebKitRoute::PageProxy>(&route.value)) message["pageProxyId"] = p->page_proxy_id;
  }
  auto forget_all = [&] {
    for (auto id : ids) conn->forget_pending(id);
  };
  // The check has to follow the registration, since shut_down may already have emptied the table.
  if (conn->is_closed()) {
    forget_all();
    co_return std::unexpected(WebKitError{WebKitError::Protocol{"transport closed"}});
  }
  // A command that was not written gets no reply, so its entries are withdrawn at once.
  if (auto written = write_webkit_message(*conn->writer(), message); !written) {
    forget_all();
    co_return std::unexpected(WebKitError{WebKitError::Transport{std::move(written.error())}});
  }
  // The wrapper's reply is awaited first, because its failure means the inner command was not
  // delivered. An inner reply that arrives earlier waits in its own channel.
  if (outer_rx) {
    auto outer = co_await rt::with_deadline(deadline, WebKitConnection::wait_reply(std::move(*outer_rx),
                                                                                   "Target.sendMessageToTarget"));
    if (!outer) {
      forget_all();
      co_return std::unexpected(WebKitError{WebKitError::TimedOut{std::move(method), timeout_ms}});
    }
    if (!*outer) {
      forget_all();
      co_return std::unexpected(std::move(outer->error()));
    }
  }
  // The same deadline bounds both waits: if the wrapper took 10 s of 30 s, 20 s are left here. The
  // method is copied because the time-out error still needs it.
  auto reply = co_await rt::with_deadline(deadline, WebKitConnection::wait_reply(std::move(reply_rx), method));
  if (!reply) {
    forget_all();
    co_return std::unexpected(WebKitError{WebKitError::TimedOut{std::move(method), timeout_ms}});
  }
  // Nothing to forget here: an entry leaves the table before its channel is answered, whether with
  // a result or an error.
  co_return std::move(*reply);
}

}  // namespace

}  // namespace kestrune
