#pragma once
// The shared state of one CDP connection, the same for the pipe and the
// WebSocket: command ids and their pending replies, event subscribers, and the
// navigation state of each registered session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/cdp/message.hpp"
#include "backend/cdp/rtt_stats.hpp"
#include "error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/host_loop.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// One event message, parsed once and shared by every subscriber.
using CdpEvent = std::shared_ptr<const nlohmann::json>;
using CdpEventSender = rt::broadcast::Sender<CdpEvent>;
using CdpEventReceiver = rt::broadcast::Receiver<CdpEvent>;

inline constexpr std::size_t kCdpEventCapacity = 4096;

// The next event of the stream that belongs to `session_id` (any event when it
// is empty). A receiver that fell behind skips what it missed; nullopt once the
// stream has ended.
rt::Task<std::optional<CdpEvent>> next_session_event(CdpEventReceiver& events,
                                                     const std::optional<std::string>& session_id);

// A new broadcast channel of 4096 events with its first receiver.
std::pair<CdpEventSender, CdpEventReceiver> cdp_event_channel();

using CdpReply = Result<nlohmann::json>;

// Who waits for one command's reply: a task through a one-shot channel, or a
// callback. A callback hears exactly once: the reply, the connection's end,
// the deadline's time-out, or, when the wait is dropped unanswered, that it
// was dropped; on whichever thread has it.
//
// A reply read for a host comes with its place in the host's turn order
// (host_loop.hpp): a callback runs in the place's scope, and a task's place
// goes into its turn cell, where the task takes it with the reply.
class ReplyWaiter {
 public:
  using Callback = std::move_only_function<void(CdpReply)>;

  using TurnCell = std::shared_ptr<rt::HostLoop::Turn>;

  ReplyWaiter() = default;
  explicit ReplyWaiter(rt::oneshot::Sender<CdpReply> tx, TurnCell turn_cell = nullptr)
      : tx_(std::move(tx)), turn_cell_(std::move(turn_cell)) {}
  // `method` and `timeout` name the command in the callback's time-out.
  ReplyWaiter(Callback callback, std::string method, std::chrono::milliseconds timeout)
      : callback_(std::move(callback)), method_(std::move(method)), timeout_(timeout) {}
  ReplyWaiter(ReplyWaiter&& other) noexcept
      : tx_(std::move(other.tx_)),
        turn_cell_(std::move(other.turn_cell_)),
        callback_(std::exchange(other.callback_, nullptr)),
        method_(std::move(other.method_)),
        timeout_(other.timeout_) {}
  ReplyWaiter& operator=(ReplyWaiter&& other) noexcept;
  ~ReplyWaiter();

  explicit operator bool() const { return static_cast<bool>(tx_) || static_cast<bool>(callback_); }
  // Hands over the reply, with its place in the turns of the host that waits
  // for it (none when no host does); at most once.
  void send(CdpReply reply, rt::HostLoop::Turn turn = {});
  // The deadline passed first: the channel's waiter finds it empty and
  // reports the time-out itself; a callback hears it now.
  void expire();

 private:
  void drop();
  rt::oneshot::Sender<CdpReply> tx_;
  TurnCell turn_cell_;
  Callback callback_;
  std::string method_;
  std::chrono::milliseconds timeout_{0};
};

struct PendingCommand {
  std::string method;  // only while round-trip statistics are on
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  // Emptied without a value when the reply deadline passes first.
  ReplyWaiter reply;
  // When the waiter gives up; set once the command is queued.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The session the command went to ("" for the browser's own).
  std::string session;
  // The host whose thread sent it: its reply takes a place in that host's
  // turn order when it is read.
  std::shared_ptr<rt::HostLoop> host;
};

// The wait for one command's reply.
struct CdpReplyWait {
  std::uint64_t id = 0;
  rt::oneshot::Receiver<CdpReply> reply;
  // Where a task sent from a host finds its reply's turn.
  ReplyWaiter::TurnCell turn;
};

// A command ready to go out: its text (NUL-ended) and the wait for its reply.
struct PreparedCommand {
  std::uint64_t id = 0;
  std::string bytes;
  CdpReplyWait reply;
};

// The wake-up of a session's navigation waiters.
using NavigationNotify = rt::Notify;

class CdpRouter : public std::enable_shared_from_this<CdpRouter> {
 public:
  enum class SubscriberMap { Method, Domain };

  static std::shared_ptr<CdpRouter> create();
  ~CdpRouter();
  CdpRouter(const CdpRouter&) = delete;
  CdpRouter& operator=(const CdpRouter&) = delete;

  // Takes the next id, writes the command text and registers its pending reply
  // before the text can reach the browser. Once the connection has ended it
  // fails at once with TargetClosed and the connection's closing reason.
  Result<PreparedCommand> prepare_command(std::optional<std::string_view> session_id,
                                          std::string_view method, const nlohmann::json& params);
  // The same for a command whose reply goes to `on_reply`, its parameters
  // already written as JSON text; its deadline starts once the caller has
  // sent it (watch_reply). The command's text (NUL-ended), or the error that
  // refuses it, which `on_reply` has then heard too.
  Result<std::string> prepare_callback_command(std::optional<std::string_view> session_id, std::string_view method,
                                               std::string_view params_text, ReplyWaiter::Callback on_reply,
                                               std::uint64_t& id);
  // A command prepared for a callback has been sent: its deadline starts now.
  void watch_reply(std::uint64_t id) { watch_deadline(id, std::chrono::steady_clock::now() + reply_timeout()); }

  // Awaits the reply of a command that has just been queued: the deadline
  // (30 s unless changed) starts now. One timer per connection watches the
  // deadlines of every waiting command, so a command costs no timer of its own.
  rt::Task<CdpReply> await_reply(CdpReplyWait reply, std::string method);

  // Handles one incoming message (without framing). Called by the connection's
  // reader only, in arrival order. A reply read outside the runtime's worker
  // (by a host loop) while handlers woken by earlier events may not have had
  // their turn goes to its waiter through the worker's queue, behind them.
  void dispatch_message(std::string_view message);

  // Events dispatched so far.
  std::uint64_t events_dispatched() const { return events_dispatched_.load(); }
  // Called by the reader after a read that dispatched events: once the
  // worker reaches this point of its queue, the handlers those events woke
  // have had their turn.
  void mark_events_dispatched();

  // Fails every waiting command with TargetClosed(reason).
  void fail_all_pending(std::string_view reason);
  // Fails the waiting commands of one session with TargetClosed(reason): its
  // target has gone, so no reply will come. Done on the browser's report
  // that the session detached.
  void fail_session_pending(std::string_view session_id, std::string_view reason);

  // The connection has ended: every waiting command fails with TargetClosed
  // (reason), later commands fail at once, and every event stream ends.
  void close(std::string_view reason);
  std::optional<std::string> closed_reason() const;

  // A receiver of every event published under `name` from now on.
  CdpEventReceiver subscribe(SubscriberMap map, std::string_view name);
  CdpEventReceiver subscribe_method(std::string_view method) { return subscribe(SubscriberMap::Method, method); }
  CdpEventReceiver subscribe_domain(std::string_view domain) { return subscribe(SubscriberMap::Domain, domain); }
  // A receiver of every event of the connection.
  CdpEventReceiver subscribe_all();

  // The navigation state of one session, kept current from its events.
  struct SessionNavigation {
    std::shared_ptr<LockedNavigationState> state;
    std::shared_ptr<NavigationNotify> notify;
  };
  // Keeps `state` current from the events of `session_id`, waking `notify` on
  // every change. A session registered before keeps its state, which is then
  // the answer: every page record of one session shares one navigation state.
  SessionNavigation register_session(std::string session_id, std::shared_ptr<LockedNavigationState> state,
                                     std::shared_ptr<NavigationNotify> notify);

  // How long a command waits for its reply, counted from its enqueueing.
  void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ms_.store(timeout.count()); }
  std::chrono::milliseconds reply_timeout() const { return std::chrono::milliseconds(reply_timeout_ms_.load()); }

  std::size_t pending_count() const;
  // This connection's round-trip table.
  LockedRttStats& rtt() { return rtt_; }

 private:
  CdpRouter();

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  using SessionEntry = SessionNavigation;

  // The connection's deadline timer (router.cpp).
  struct DeadlineTimer;

  // Adds a waiting command, unless the connection has ended or the session's
  // target has crashed: the waiter then hears the refusal too.
  Result<void> register_pending(std::uint64_t id, std::optional<std::string_view> session_id, PendingCommand entry);
  // Records the deadline of a waiting command and makes sure the timer fires
  // by then.
  void watch_deadline(std::uint64_t id, std::chrono::steady_clock::time_point deadline);
  // The timer fired: every command whose deadline has passed loses its reply
  // sender (its waiter times out; the entry stays for a late reply).
  void expire_deadlines();
  // Requires pending_mutex_.
  void arm_deadline_timer_locked(std::chrono::steady_clock::time_point at);

  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, PendingCommand> pending_;
  std::optional<std::string> closed_reason_;  // under pending_mutex_
  std::unique_ptr<DeadlineTimer> deadline_timer_;  // used under pending_mutex_

  std::mutex sessions_mutex_;
  StringMap<SessionEntry> sessions_;

  std::mutex subscribers_mutex_;
  CdpEventSender all_events_;
  StringMap<CdpEventSender> method_subscribers_;
  StringMap<CdpEventSender> domain_subscribers_;
  bool events_closed_ = false;  // under subscribers_mutex_

  LockedRttStats rtt_;
  std::atomic<std::uint64_t> events_dispatched_{0};
  // The events whose handlers the worker has reached (see mark_events_dispatched).
  std::atomic<std::uint64_t> events_reached_{0};
  // Replies handed to the worker's queue and not yet delivered.
  std::atomic<std::uint64_t> replies_queued_{0};
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::int64_t> reply_timeout_ms_{30000};
};

}  // namespace kestrune
