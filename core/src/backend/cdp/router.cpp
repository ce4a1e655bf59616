#include "backend/cdp/router.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "runtime/host_loop.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCrashedReason = "target crashed";

struct CdpRouter::DeadlineTimer {
  boost::asio::steady_timer timer{rt::executor()};
  // The instant the timer is set for; none while it is idle.
  std::optional<Clock::time_point> armed_for;
};

std::pair<CdpEventSender, CdpEventReceiver> cdp_event_channel() {
  return rt::broadcast::channel<CdpEvent>(kCdpEventCapacity);
}

std::shared_ptr<CdpRouter> CdpRouter::create() { return std::shared_ptr<CdpRouter>(new CdpRouter()); }

CdpRouter::CdpRouter() : deadline_timer_(std::make_unique<DeadlineTimer>()) {
  auto [tx, first] = cdp_event_channel();
  all_events_ = std::move(tx);
}

CdpRouter::~CdpRouter() {
  if (rtt_stats_enabled()) {
    std::lock_guard lock(rtt_.mutex);
    rtt_.stats.dump();
  }
}

ReplyWaiter& ReplyWaiter::operator=(ReplyWaiter&& other) noexcept {
  if (this != &other) {
    drop();
    tx_ = std::move(other.tx_);
    turn_cell_ = std::move(other.turn_cell_);
    callback_ = std::exchange(other.callback_, nullptr);
    method_ = std::move(other.method_);
    timeout_ = other.timeout_;
  }
  return *this;
}

ReplyWaiter::~ReplyWaiter() { drop(); }

void ReplyWaiter::send(CdpReply reply, rt::HostLoop::Turn turn) {
  if (callback_) {
    auto callback = std::exchange(callback_, nullptr);
    rt::HostLoop::TurnScope scope(std::move(turn));
    callback(std::move(reply));
    return;
  }
  // Written before the send, read by the task after it: the channel orders the two.
  if (turn_cell_ && turn && !tx_.is_closed()) *turn_cell_ = std::move(turn);
  tx_.send(std::move(reply));
}

void ReplyWaiter::expire() {
  if (callback_) {
    auto callback = std::exchange(callback_, nullptr);
    callback(std::unexpected(CoreError::timeout(static_cast<std::uint64_t>(timeout_.count()),
                                                fmt::format("waiting for {} response", method_))));
    return;
  }
  tx_ = rt::oneshot::Sender<CdpReply>();
}

void ReplyWaiter::drop() {
  if (!callback_) return;
  auto callback = std::exchange(callback_, nullptr);
  callback(std::unexpected(CoreError::backend(fmt::format("Response channel dropped for {}", method_))));
}

namespace {

// The host of the calling thread, when a command sent from here may resume a task there.
std::shared_ptr<rt::HostLoop> sending_host() {
  auto host = rt::HostLoop::current();
  if (!host || !host->on_host_thread() || host->detached()) return nullptr;
  return host;
}

}  // namespace

Result<void> CdpRouter::register_pending(std::uint64_t id, std::optional<std::string_view> session_id,
                                        PendingCommand entry) {
  if (rtt_stats_enabled()) entry.sent_at = std::chrono::steady_clock::now();
  PendingCommand replaced;
  {
    std::unique_lock lock(pending_mutex_);
    if (closed_reason_) {
      auto error = CoreError::target_closed(*closed_reason_);
      lock.unlock();
      // The waiter hears the refusal as the caller does.
      entry.reply.send(std::unexpected(error));
      return std::unexpected(std::move(error));
    }
    auto [it, inserted] = pending_.try_emplace(id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  // A crashed target answers nothing. Looked at once the command waits: a
  // crash reported after the look fails it with the session's others.
  std::shared_ptr<LockedNavigationState> navigation;
  if (session_id) {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(*session_id); it != sessions_.end()) navigation = it->second.state;
  }
  bool crashed = false;
  if (navigation) {
    auto lock = navigation->lock();
    crashed = navigation->state.crashed;
  }
  if (crashed) {
    PendingCommand removed;
    {
      std::lock_guard lock(pending_mutex_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        removed = std::move(it->second);
        pending_.erase(it);
      }
    }
    auto error = CoreError::target_closed(std::string(kCrashedReason));
    removed.reply.send(std::unexpected(error));
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<PreparedCommand> CdpRouter::prepare_command(std::optional<std::string_view> session_id,
                                                   std::string_view method,
                                                   const nlohmann::json& params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string text = write_command_text(id, method, params, session_id);

  auto [tx, rx] = rt::oneshot::channel<CdpReply>();
  auto host = sending_host();
  auto turn_cell = host ? std::make_shared<rt::HostLoop::Turn>() : nullptr;
  PendingCommand entry{{}, std::nullopt, ReplyWaiter(std::move(tx), turn_cell), std::nullopt,
                       std::string(session_id.value_or("")), std::move(host)};
  if (rtt_stats_enabled()) entry.method = std::string(method);
  if (auto registered = register_pending(id, session_id, std::move(entry)); !registered)
    return std::unexpected(std::move(registered.error()));
  return PreparedCommand{id, std::move(text), CdpReplyWait{id, std::move(rx), std::move(turn_cell)}};
}

Result<std::string> CdpRouter::prepare_callback_command(std::optional<std::string_view> session_id,
                                                        std::string_view method, std::string_view params_text,
                                                        ReplyWaiter::Callback on_reply, std::uint64_t& id) {
  id = next_id_.fetch_add(1);
  std::string text = write_command_with_params(id, method, params_text, session_id);
  PendingCommand entry{{}, std::nullopt, ReplyWaiter(std::move(on_reply), std::string(method), reply_timeout()),
                       std::nullopt, std::string(session_id.value_or("")), sending_host()};
  if (rtt_stats_enabled()) entry.method = std::string(method);
  if (auto registered = register_pending(id, session_id, std::move(entry)); !registered)
    return std::unexpected(std::move(registered.error()));
  return text;
}

rt::Task<CdpReply> CdpRouter::await_reply(CdpReplyWait wait, std::string method) {
  const auto timeout = reply_timeout();
  const auto deadline = Clock::now() + timeout;
  watch_deadline(wait.id, deadline);
  auto got = co_await wait.reply.recv();
  if (got) {
    // A task of a host goes on in its reply's turn.
    if (wait.turn && *wait.turn) {
      auto taking = rt::take_turn(std::move(*wait.turn));
      co_await std::move(taking);
    }
    co_return std::move(*got);
  }
  // The sender went without a value: at the deadline that is the timer's
  // doing; before it, the entry was dropped.
  if (Clock::now() >= deadline) {
    co_return std::unexpected(CoreError::timeout(static_cast<std::uint64_t>(timeout.count()),
                                                 fmt::format("waiting for {} response", method)));
  }
  co_return std::unexpected(CoreError::backend(fmt::format("Response channel dropped for {}", method)));
}

void CdpRouter::watch_deadline(std::uint64_t id, Clock::time_point deadline) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  // Answered already (or failed with the connection): nothing to watch.
  if (it == pending_.end() || !it->second.reply) return;
  it->second.deadline = deadline;
  // Deadlines mostly grow (one timeout for every command), so the timer is
  // set again only when it is idle or the reply timeout was shortened.
  const auto& armed = deadline_timer_->armed_for;
  if (!armed || deadline < *armed) arm_deadline_timer_locked(deadline);
}

void CdpRouter::arm_deadline_timer_locked(Clock::time_point at) {
  deadline_timer_->armed_for = at;
  // Setting the expiry cancels a wait still pending; its handler sees the
  // cancellation and leaves.
  deadline_timer_->timer.expires_at(at);
  deadline_timer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->expire_deadlines();
  });
}

void CdpRouter::expire_deadlines() {
  std::vector<ReplyWaiter> expired;
  {
    std::lock_guard lock(pending_mutex_);
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& [id, entry] : pending_) {
      if (!entry.deadline) continue;
      if (*entry.deadline <= now) {
        expired.push_back(std::move(entry.reply));
        entry.deadline.reset();
      } else if (!next || *entry.deadline < *next) {
        next = entry.deadline;
      }
    }
    deadline_timer_->armed_for.reset();
    if (next) arm_deadline_timer_locked(*next);
  }
  // Outside the lock: each waiter wakes and reports its time-out.
  for (auto& waiter : expired) waiter.expire();
}

void CdpRouter::dispatch_message(std::string_view message) {
  auto scanned = scan_message(message);

  if (auto* reply = std::get_if<ScannedReply>(&scanned)) {
    PendingCommand entry;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(reply->id);
      if (it == pending_.end()) return;
      entry = std::move(it->second);
      pending_.erase(it);
    }
    if (entry.sent_at && rtt_stats_enabled()) record_rtt(rtt_, entry.method, *entry.sent_at);
    // A reply for a host takes its place in the host's turns as it is read, so
    // that what it wakes there comes after what earlier replies woke, whichever
    // thread read them and however long their way to the host.
    rt::HostLoop::Turn turn;
    if (entry.host) turn = entry.host->reserve_turn();
    // Read on the worker, the reply's waiter is queued behind the handlers
    // of the events before it anyway. Read by a host, it waits for them too
    // when they may still be queued, and keeps its place behind replies
    // already waiting.
    if (!rt::detail::on_io_worker() &&
        (events_reached_.load() < events_dispatched_.load() || replies_queued_.load() > 0)) {
      replies_queued_.fetch_add(1);
      boost::asio::post(rt::executor(), [self = shared_from_this(), tx = std::move(entry.reply),
                                         result = std::move(reply->result), turn = std::move(turn)]() mutable {
        tx.send(std::move(result), std::move(turn));
        self->replies_queued_.fetch_sub(1);
      });
      return;
    }
    entry.reply.send(std::move(reply->result), std::move(turn));
    return;
  }

  events_dispatched_.fetch_add(1);
  const auto& event = std::get<ScannedEvent>(scanned);
  if (event.method == "Target.detachedFromTarget") {
    if (auto parsed = json::parse(message, json::kOutside)) {
      if (auto detached = json::as_str(json::member(*parsed, {"params", "sessionId"})); detached && !detached->empty())
        fail_session_pending(*detached, "target detached");
    }
  }
  SessionEntry session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(event.session_id);
    if (it != sessions_.end()) session = it->second;
  }
  if (session.state && update_navigation_state(*session.state, event.method, message) &&
      session.notify) {
    session.notify->notify_waiters();
  }
  // The target's renderer died: no reply will come to what its session
  // waits for (its crashed flag, set above, refuses later commands).
  if (session.state && event.method == "Inspector.targetCrashed")
    fail_session_pending(event.session_id, kCrashedReason);

  // Sends never wait, so they happen under the map lock.
  std::lock_guard lock(subscribers_mutex_);
  CdpEventSender* by_method = nullptr;
  CdpEventSender* by_domain = nullptr;
  if (auto it = method_subscribers_.find(event.method); it != method_subscribers_.end()) {
    by_method = &it->second;
  }
  if (auto domain = method_domain(event.method)) {
    if (auto it = domain_subscribers_.find(*domain); it != domain_subscribers_.end()) {
      by_domain = &it->second;
    }
  }
  const bool to_all = all_events_.receiver_count() > 0;
  const bool to_method = by_method && by_method->receiver_count() > 0;
  const bool to_domain = by_domain && by_domain->receiver_count() > 0;
  if (!to_all && !to_method && !to_domain) return;

  auto parsed = json::parse(message, json::kOutside);
  if (!parsed) return;
  CdpEvent shared = std::make_shared<const nlohmann::json>(std::move(*parsed));
  if (to_all) all_events_.send(shared);
  if (to_method) by_method->send(shared);
  if (to_domain) by_domain->send(shared);
}

void CdpRouter::mark_events_dispatched() {
  boost::asio::post(rt::executor(), [weak = weak_from_this(), seen = events_dispatched_.load()] {
    auto self = weak.lock();
    if (!self) return;
    auto reached = self->events_reached_.load();
    while (reached < seen && !self->events_reached_.compare_exchange_weak(reached, seen)) {
    }
  });
}

void CdpRouter::fail_session_pending(std::string_view session_id, std::string_view reason) {
  std::vector<PendingCommand> failed;
  {
    std::lock_guard lock(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.session == session_id) {
        failed.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : failed) entry.reply.send(std::unexpected(CoreError::target_closed(std::string(reason))));
}

void CdpRouter::fail_all_pending(std::string_view reason) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(pending_mutex_);
    ids.reserve(pending_.size());
    for (const auto& kv : pending_) ids.push_back(kv.first);
  }
  for (auto id : ids) {
    PendingCommand entry;
    {
      std::lock_guard lock(pending_mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      entry = std::move(it->second);
      pending_.erase(it);
    }
    entry.reply.send(std::unexpected(CoreError::target_closed(std::string(reason))));
  }
}

void CdpRouter::close(std::string_view reason) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!closed_reason_) closed_reason_ = std::string(reason);
  }
  fail_all_pending(reason);
  // Dropping the senders ends every subscriber's stream once it has read what
  // is buffered.
  CdpEventSender all;
  StringMap<CdpEventSender> methods, domains;
  {
    std::lock_guard lock(subscribers_mutex_);
    events_closed_ = true;
    all = std::move(all_events_);
    all_events_ = CdpEventSender();
    methods.swap(method_subscribers_);
    domains.swap(domain_subscribers_);
  }
}

std::optional<std::string> CdpRouter::closed_reason() const {
  std::lock_guard lock(pending_mutex_);
  return closed_reason_;
}

CdpEventReceiver CdpRouter::subscribe(SubscriberMap map, std::string_view name) {
  std::lock_guard lock(subscribers_mutex_);
  if (events_closed_) return cdp_event_channel().second;  // already ended
  auto& senders = map == SubscriberMap::Method ? method_subscribers_ : domain_subscribers_;
  auto it = senders.find(name);
  if (it != senders.end()) return it->second.subscribe();
  auto [tx, rx] = cdp_event_channel();
  senders.emplace(std::string(name), std::move(tx));
  return std::move(rx);
}

CdpEventReceiver CdpRouter::subscribe_all() {
  std::lock_guard lock(subscribers_mutex_);
  if (events_closed_) return cdp_event_channel().second;
  return all_events_.subscribe();
}

CdpRouter::SessionNavigation CdpRouter::register_session(std::string session_id,
                                                         std::shared_ptr<LockedNavigationState> state,
                                                         std::shared_ptr<NavigationNotify> notify) {
  std::lock_guard lock(sessions_mutex_);
  auto [it, inserted] = sessions_.try_emplace(std::move(session_id), SessionEntry{std::move(state), std::move(notify)});
  return it->second;
}

std::size_t CdpRouter::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

rt::Task<std::optional<CdpEvent>> next_session_event(CdpEventReceiver& events,
                                                     const std::optional<std::string>& session_id) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) {
      if (ev.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return std::nullopt;
    }
    if (session_id && json::as_str(json::member(**ev, "sessionId")) != std::optional<std::string_view>(*session_id))
      continue;
    co_return std::move(*ev);
  }
}

}  // namespace kestrune
