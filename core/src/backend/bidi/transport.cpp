#include "backend/bidi/transport.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/json_scan.hpp"
#include "backend/socket_outbox.hpp"
#include "backend/websocket.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/oneshot.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kClosedCode = "target closed";
constexpr std::string_view kClosedMessage = "BiDi transport closed (browser exited)";
constexpr std::string_view kAbandoned = "BiDi command abandoned: its target is gone";

// A reply: the result, or the error code and message.
using BidiReply = std::expected<Json, std::pair<std::string, std::string>>;

// A connection that ended means the browser is gone: every command on it
// meets a closed target.
CoreError reply_error(std::string_view method, std::string_view code, std::string_view message) {
  if (code == kClosedCode) return CoreError::target_closed(std::string(message));
  return CoreError::protocol(std::string(method), fmt::format("BiDi error '{}': {}", code, message));
}

CoreError timed_out(std::string_view method) {
  return CoreError::timeout(BidiTransport::kReplyTimeoutMs, fmt::format("BiDi command '{}'", method));
}

// The reply in a message of type "success" or "error".
BidiReply read_reply(std::string_view text, std::string_view type) {
  if (type == "error")
    return std::unexpected(
        std::pair{std::string(json_scan::field_text(text, "error")), std::string(json_scan::field_text(text, "message"))});
  auto parsed = json::parse(text, json::kOutside);
  if (!parsed) return std::unexpected(std::pair{std::string("parse_error"), parsed.error().text()});
  return parsed->is_object() && parsed->contains("result") ? std::move((*parsed)["result"]) : Json(nullptr);
}

// Where a command sent without a task ends: heard once, and a wait dropped
// unheard hears that it was dropped.
class OnceCallback {
 public:
  OnceCallback() = default;
  explicit OnceCallback(BidiTransport::ReplyCallback fn) : fn_(std::move(fn)) {}
  OnceCallback(OnceCallback&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  OnceCallback& operator=(OnceCallback&& other) noexcept {
    if (this != &other) {
      drop();
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ~OnceCallback() { drop(); }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(Result<Json> result) {
    auto fn = std::exchange(fn_, nullptr);
    if (fn) fn(std::move(result));
  }

 private:
  void drop() {
    if (fn_) (*this)(std::unexpected(CoreError::backend("BiDi command response channel dropped")));
  }
  BidiTransport::ReplyCallback fn_;
};

// The host of the calling thread, when a reply read for this thread may go on there.
std::shared_ptr<rt::HostLoop> sending_host() {
  auto host = rt::HostLoop::current();
  if (!host || !host->on_host_thread() || host->detached()) return nullptr;
  return host;
}

// What the reader shares with the senders: the waiting commands, the event
// channel and whether the connection has ended.
struct Connection : std::enable_shared_from_this<Connection> {
  std::mutex mutex;
  // A waiting command: where its reply goes, and the host whose thread sent it
  // (its reply takes a place in that host's turn order when it is read).
  struct Waiting {
    // A task's command: its reply goes through the slot, and a slot dropped
    // empty tells the task to find out why itself.
    rt::oneshot::Sender<BidiReply> slot;
    // A command sent without a task: the callback hears how it ended; its
    // method names it in a time-out.
    OnceCallback callback;
    std::string method;
    std::shared_ptr<rt::HostLoop> host;
    // Where the task finds its reply's turn (host_loop.hpp).
    std::shared_ptr<rt::HostLoop::Turn> turn;
    // When the command stops waiting: its slot is dropped then.
    rt::Clock::time_point deadline;
    // A command without a task stops waiting when its target ends.
    rt::Flag::Hook abandon;

    // The wait ends without a reply.
    void end(CoreError error) {
      if (callback) callback(std::unexpected(std::move(error)));
    }
  };
  std::unordered_map<std::uint64_t, Waiting> pending;
  bool closed = false;
  rt::broadcast::Sender<BidiEvent> events;
  // One timer for every waiting command's deadline, set for the earliest
  // (a timer per command would cost each round trip a timer and a
  // cancellation); guarded by `mutex`.
  boost::asio::steady_timer deadline_timer{rt::executor()};
  std::optional<rt::Clock::time_point> timer_set_for;

  // Registers a command (taking `waiting`); false, leaving it, once the
  // connection has ended.
  bool add(std::uint64_t id, Waiting& waiting) {
    std::lock_guard lk(mutex);
    if (closed) return false;
    const auto deadline = waiting.deadline;
    pending.insert_or_assign(id, std::move(waiting));
    // Deadlines mostly grow (one timeout for every command): the timer is
    // set again only when it is idle.
    if (!timer_set_for || deadline < *timer_set_for) set_timer_locked(deadline);
    return true;
  }

  // Keeps a waiting command's hook for as long as it waits.
  void keep_hook(std::uint64_t id, rt::Flag::Hook hook) {
    rt::Flag::Hook unused;
    std::lock_guard lk(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) {
      unused = std::move(hook);
      return;
    }
    it->second.abandon = std::move(hook);
  }

  void set_timer_locked(rt::Clock::time_point at) {
    timer_set_for = at;
    // Setting the expiry cancels a wait still pending; its handler sees the
    // cancellation and leaves.
    deadline_timer.expires_at(at);
    deadline_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire();
    });
  }

  // Ends the commands whose deadline has passed: a task wakes without a
  // reply and reports its time-out, a callback hears it.
  void expire() {
    std::vector<Waiting> expired;
    {
      std::lock_guard lk(mutex);
      const auto now = rt::Clock::now();
      std::optional<rt::Clock::time_point> next;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second));
          it = pending.erase(it);
          continue;
        }
        if (!next || it->second.deadline < *next) next = it->second.deadline;
        ++it;
      }
      timer_set_for.reset();
      if (next) set_timer_locked(*next);
    }
    for (auto& waiting : expired) waiting.end(timed_out(waiting.method));
  }

  std::optional<Waiting> take(std::uint64_t id) {
    std::lock_guard lk(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    auto waiting = std::move(it->second);
    pending.erase(it);
    return waiting;
  }

  // The command's target has ended: it waits no longer.
  void abandon(std::uint64_t id) {
    if (auto waiting = take(id)) waiting->end(CoreError::target_closed(std::string(kAbandoned)));
  }

  // One text message from the browser.
  void handle(std::string_view text) {
    auto raw_type = json_scan::find_field(text, "type");
    if (!raw_type) return;
    auto type = json_scan::string_text(*raw_type);
    if (!type) return;
    if (*type == "event") {
      std::string_view method = json_scan::field_text(text, "method");
      if (method.empty()) return;
      auto parsed = json::parse(text, json::kOutside);
      if (!parsed) return;
      auto params = std::make_shared<Json>(parsed->is_object() && parsed->contains("params")
                                               ? std::move((*parsed)["params"])
                                               : Json(nullptr));
      events.send(BidiEvent{std::string(method), std::move(params)});
      return;
    }
    if (*type != "success" && *type != "error") return;
    auto raw_id = json_scan::find_field(text, "id");
    if (!raw_id) return;
    const std::uint64_t id = json_scan::leading_number(*raw_id);
    if (id == 0) return;
    auto waiting = take(id);
    if (!waiting) return;
    if (waiting->callback) {
      // What the callback hands its host takes the reply's place in the
      // host's turns.
      rt::HostLoop::Turn turn;
      if (waiting->host) turn = waiting->host->reserve_turn();
      rt::HostLoop::TurnScope scope(std::move(turn));
      auto reply = read_reply(text, *type);
      if (reply)
        waiting->callback(std::move(*reply));
      else
        waiting->callback(std::unexpected(reply_error(waiting->method, reply.error().first, reply.error().second)));
      return;
    }
    // The task goes on in its reply's turn: after the tasks of the replies
    // read before it. Written before the send, read by the task after it.
    if (waiting->host && !waiting->slot.is_closed()) *waiting->turn = waiting->host->reserve_turn();
    waiting->slot.send(read_reply(text, *type));
  }

  // The connection ended: every waiting command fails, later ones fail at
  // once, and every event receiver ends.
  void finish() {
    std::vector<Waiting> failed;
    {
      std::lock_guard lk(mutex);
      closed = true;
      for (auto& [id, waiting] : pending) failed.push_back(std::move(waiting));
      pending.clear();
      timer_set_for.reset();
      deadline_timer.cancel();
    }
    for (auto& waiting : failed) {
      if (waiting.callback)
        waiting.end(CoreError::target_closed(std::string(kClosedMessage)));
      else
        waiting.slot.send(std::unexpected(std::pair{std::string(kClosedCode), std::string(kClosedMessage)}));
    }
    events.close();
  }
};

// A reply: the browser writes its type first ("success" or "error"); an
// event starts with "event".
bool reply_text(std::string_view text) {
  return text.starts_with(R"({"type":"success")") || text.starts_with(R"({"type":"error")");
}

rt::Task<void> run_connection(rt::Task<void> running, std::shared_ptr<Connection> connection) {
  co_await std::move(running);
  connection->finish();
}

}  // namespace

struct BidiTransport::State {
  std::shared_ptr<Connection> connection;
  // A plain ws:// connection's outbox, which every command goes through;
  // without one, commands go through the connection's writer task. The
  // queue's sender stays either way: the connection ends when it goes.
  std::shared_ptr<SocketOutbox> direct;
  rt::mpsc::Sender<std::string> outgoing;
  std::atomic<std::uint64_t> next_id{0};
};

BidiTransport BidiTransport::start(WsConnection connection) {
  auto shared = std::make_shared<Connection>();
  auto [events, first_receiver] = rt::broadcast::channel<BidiEvent>(kEventSlots);
  shared->events = std::move(events);
  auto [tx, rx] = rt::mpsc::channel<std::string>(kOutgoingSlots);
  auto state = std::make_shared<State>();
  state->connection = shared;
  state->direct = connection.outbox();
  state->outgoing = std::move(tx);
  auto on_message = [shared](std::string_view data, bool text) {
    if (text) shared->handle(data);
  };
  // Started here: made on the JavaScript thread, the connection is read there
  // too while calls of that thread wait for their replies.
  auto running = connection.run(std::move(rx), std::move(on_message), reply_text);
  rt::spawn(run_connection(std::move(running), std::move(shared))).detach();
  return BidiTransport(std::move(state));
}

namespace {

rt::Task<Result<Json>> send_command(std::shared_ptr<BidiTransport::State> state, std::string method, Json params,
                                    std::shared_ptr<rt::Flag> gone);

}  // namespace

rt::Task<Result<Json>> BidiTransport::send(std::string method, Json params, std::shared_ptr<rt::Flag> gone) const {
  return send_command(state_, std::move(method), std::move(params), std::move(gone));
}

namespace {

rt::Task<Result<Json>> send_command(std::shared_ptr<BidiTransport::State> state, std::string method, Json params,
                                    std::shared_ptr<rt::Flag> gone) {
  if (!state) co_return std::unexpected(CoreError::backend("BiDi WebSocket connection closed"));
  Connection& connection = *state->connection;
  const std::uint64_t id = state->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  auto [slot, reply] = rt::oneshot::channel<BidiReply>();
  std::shared_ptr<rt::HostLoop::Turn> turn;
  auto host = sending_host();
  if (host) turn = std::make_shared<rt::HostLoop::Turn>();
  // The reply is waited for from the moment the command is registered (a
  // full outgoing queue counts against the same time).
  const auto deadline = rt::Clock::now() + std::chrono::milliseconds(BidiTransport::kReplyTimeoutMs);
  Connection::Waiting waiting{.slot = std::move(slot), .host = std::move(host), .turn = turn, .deadline = deadline};
  if (!connection.add(id, waiting))
    co_return std::unexpected(reply_error(method, kClosedCode, kClosedMessage));
  // The end of the command's target drops its slot: the wait ends at once.
  rt::Flag::Hook abandon;
  if (gone) {
    abandon = rt::Flag::when_set(gone, [weak = std::weak_ptr<Connection>(state->connection), id] {
      if (auto c = weak.lock()) c->abandon(id);
    });
  }
  std::string text = fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, json::quote(method), json::write(params));
  bool queued = false;
  if (state->direct) {
    // The sender writes its command itself when nobody else is writing, on
    // whichever thread it runs (one thread hand-over less per round trip);
    // the JavaScript thread then reads the reply itself too. Otherwise the
    // command keeps its place in the outbox's order.
    queued = (co_await outbox_send(state->direct, ws_text_frame(text))).has_value();
  } else {
    queued = (co_await state->outgoing.send(std::move(text))).has_value();
  }
  if (!queued) {
    connection.take(id);
    co_return std::unexpected(CoreError::target_closed(std::string(kClosedMessage)));
  }
  auto answered = co_await reply.recv();
  if (!answered) {
    // The slot went without a reply: at the deadline that is the timer's
    // doing; before it, the connection dropped the command.
    connection.take(id);
    if (gone && gone->is_set()) co_return std::unexpected(CoreError::target_closed(std::string(kAbandoned)));
    if (rt::Clock::now() >= deadline) co_return std::unexpected(timed_out(method));
    co_return std::unexpected(CoreError::backend("BiDi command response channel dropped"));
  }
  // A task of a host goes on in its reply's turn.
  if (turn && *turn) {
    auto taking = rt::take_turn(std::move(*turn));
    co_await std::move(taking);
  }
  BidiReply& outcome = *answered;
  if (!outcome) co_return std::unexpected(reply_error(method, outcome.error().first, outcome.error().second));
  co_return std::move(*outcome);
}

}  // namespace

bool BidiTransport::try_send_now(std::string_view method, std::string_view params_text,
                                 const std::shared_ptr<rt::Flag>& gone,
                                 const std::function<ReplyCallback()>& make_callback) const {
  if (!state_ || !state_->direct || (gone && gone->is_set())) return false;
  SocketOutbox& outbox = *state_->direct;
  if (!outbox_claim(outbox)) return false;
  Connection& connection = *state_->connection;
  const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  Connection::Waiting waiting{.callback = OnceCallback(make_callback()),
                              .method = std::string(method),
                              .host = sending_host(),
                              .deadline = rt::Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs)};
  if (!connection.add(id, waiting)) {
    // Refused (the callback hears why), the role goes back unused.
    outbox_write_claimed(outbox, {});
    waiting.end(reply_error(method, kClosedCode, kClosedMessage));
    return true;
  }
  // The end of the command's target ends its wait at once.
  if (gone) {
    connection.keep_hook(id, rt::Flag::when_set(gone, [weak = std::weak_ptr<Connection>(state_->connection), id] {
                           if (auto c = weak.lock()) c->abandon(id);
                         }));
  }
  std::string text = fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, json::quote(method), params_text);
  outbox_write_claimed(outbox, ws_text_frame(text));
  return true;
}

BidiEventReceiver BidiTransport::subscribe() const { return state_->connection->events.subscribe(); }

bool BidiTransport::is_closed() const {
  if (!state_) return true;
  std::lock_guard lk(state_->connection->mutex);
  return state_->connection->closed;
}

rt::Task<std::optional<BidiEvent>> next_bidi_event(BidiEventReceiver& events) {
  for (;;) {
    auto event = co_await events.recv();
    if (event) co_return std::move(*event);
    if (event.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
    co_return std::nullopt;
  }
}

}  // namespace kestrune
