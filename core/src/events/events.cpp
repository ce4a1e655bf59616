#include "events/events.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kEventNames[] = {
    "console",       "request",      "response", "requestfinished", "requestfailed", "websocket",
    "dialog",        "filechooser",  "frameattached", "framedetached", "framenavigated", "load",
    "domcontentloaded", "close",    "pageerror", "download",
};

// The JSON form of an inline value, or none when it has none.
std::optional<nlohmann::json> plain_json(const SerializedValue& v) {
  if (auto* b = v.get_if<SerializedValue::Bool>()) return nlohmann::json(b->value);
  if (auto* s = v.get_if<SerializedValue::Str>()) return nlohmann::json(s->value);
  if (auto* n = v.get_if<SerializedValue::Number>()) {
    if (!std::isfinite(n->value) || (n->value == 0 && std::signbit(n->value))) return std::nullopt;
    if (std::trunc(n->value) == n->value && std::fabs(n->value) <= 9007199254740992.0) {
      return nlohmann::json(static_cast<std::int64_t>(n->value));
    }
    return nlohmann::json(n->value);
  }
  if (auto* sp = v.get_if<SerializedValue::Special>()) {
    if (sp->value == SpecialValue::Null) return nlohmann::json(nullptr);
    return std::nullopt;
  }
  if (auto* a = v.get_if<SerializedValue::Array>()) {
    auto out = nlohmann::json::array();
    for (const auto& item : a->items) {
      auto j = plain_json(item);
      if (!j) return std::nullopt;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (auto* o = v.get_if<SerializedValue::Object>()) {
    auto out = nlohmann::json::object();
    for (const auto& e : o->entries) {
      auto j = plain_json(e.v);
      if (!j) return std::nullopt;
      out[e.k] = std::move(*j);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

ConsoleMessage::ConsoleMessage(std::string type, std::vector<ConsoleArgument> args, ConsoleLocation location,
                               std::optional<std::string> preset_text, std::weak_ptr<PageState> page,
                               std::uint64_t timestamp)
    : type_(std::move(type)),
      args_(std::move(args)),
      location_(std::move(location)),
      preset_text_(std::move(preset_text)),
      page_(std::move(page)),
      timestamp_(timestamp) {}

std::string ConsoleMessage::argument_text(const ConsoleArgument& arg) {
  if (arg.object_id || arg.page_object) return "JSHandle@object";
  if (auto* s = arg.value.get_if<SerializedValue::Str>()) return s->value;
  auto j = plain_json(arg.value);
  if (!j) return "JSHandle@primitive";
  return json::write(*j);
}

const std::string& ConsoleMessage::text() const {
  std::call_once(text_once_, [&] {
    if (preset_text_) {
      text_ = *preset_text_;
      return;
    }
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (i) text_ += ' ';
      text_ += argument_text(args_[i]);
    }
  });
  return text_;
}

std::string_view PageEvent::name_of(Kind kind) { return kEventNames[static_cast<std::size_t>(kind)]; }

bool event_name_matches(std::string_view name, std::uint64_t kind) {
  if (kind >= std::size(kEventNames)) return false;
  return kEventNames[kind] == name;
}

void ListenerSet::insert(std::uint64_t id, std::string name, std::function<void()> abort) {
  std::lock_guard lk(mutex_);
  entries_.insert_or_assign(id, Entry{std::move(name), std::move(abort)});
}

std::optional<std::function<void()>> ListenerSet::remove(std::uint64_t id) {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto abort = std::move(it->second.abort);
  entries_.erase(it);
  return abort;
}

bool ListenerSet::has(std::uint64_t id) const {
  std::lock_guard lk(mutex_);
  return entries_.contains(id);
}

std::size_t ListenerSet::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

std::vector<std::uint64_t> ListenerSet::ids() const {
  std::lock_guard lk(mutex_);
  std::vector<std::uint64_t> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

bool ListenerSet::contains(std::string_view name) const {
  std::lock_guard lk(mutex_);
  for (const auto& [id, e] : entries_) {
    if (e.name == name) return true;
  }
  return false;
}

rt::JoinHandle<void> spawn_listener(const std::optional<rt::RuntimeHandle>& home, rt::Task<void> task) {
  if (auto current = rt::RuntimeHandle::current()) {
    if (auto handle = rt::spawn_on(*current, std::move(task))) return std::move(*handle);
  }
  if (home) {
    if (auto handle = rt::spawn_on(*home, std::move(task))) return std::move(*handle);
  }
  if (auto handle = rt::spawn_on_new_thread(std::move(task))) return std::move(*handle);
  // No thread to be had: the listener still runs, on the shared runtime.
  return rt::spawn(std::move(task));
}

PageEventHub::PageEventHub() : listeners(std::make_shared<ListenerSet>()) {
  auto [tx, rx] = rt::broadcast::channel<PageEvent>(kPageEventCapacity);
  sender = std::move(tx);
}

namespace {

// Calls a listener; what it throws stays with it.
template <class F, class E>
void call_listener(const F& listener, const E& event) {
  try {
    listener(event);
  } catch (...) {
  }
}

// Set while this thread is inside a listener call.
thread_local int t_in_listener = 0;

// Between a listener's task and its removal: once shut, the listener is not
// called again, and shutting waits for a call under way on another thread.
class ListenerGate {
 public:
  // Starts a call; false once shut.
  bool enter() {
    std::lock_guard lk(m_);
    if (!open_) return false;
    calling_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lk(m_);
      calling_ = false;
    }
    cv_.notify_all();
  }
  // The task's abort; run at once when the gate is shut already.
  void arm(std::function<void()> abort) {
    {
      std::lock_guard lk(m_);
      if (open_) {
        abort_ = std::move(abort);
        return;
      }
    }
    abort();
  }
  void shut() {
    std::function<void()> abort;
    {
      std::unique_lock lk(m_);
      open_ = false;
      // From inside a listener call (this one's or another's) waiting could
      // deadlock; the call under way is then left to finish by itself.
      if (t_in_listener == 0) cv_.wait(lk, [this] { return !calling_; });
      abort = std::move(abort_);
    }
    if (abort) abort();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  bool calling_ = false;
  std::function<void()> abort_;
};

template <class T, class Listener, class Matches>
rt::Task<void> listener_loop(rt::broadcast::Receiver<T> rx, Listener listener, Matches matches, bool once,
                             std::shared_ptr<ListenerSet> set, std::uint64_t id, std::shared_ptr<ListenerGate> gate) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) {
      // Fallen more than the channel holds behind: the lost events are
      // skipped and the listener goes on with the oldest one still held.
      if (event.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      break;
    }
    if (!matches(*event)) continue;
    // Removed meanwhile: the abort may not have reached this task yet.
    if (!gate->enter()) co_return;
    ++t_in_listener;
    call_listener(listener, *event);
    --t_in_listener;
    gate->leave();
    if (once) break;
  }
  set->remove(id);
}

// The entry goes in before the task starts, so a listener is never running
// without its entry (and a once listener that fires at once finds it); the
// task takes the entry out when it ends by itself.
template <class T, class Listener, class Matches>
std::uint64_t start_listener(const rt::broadcast::Sender<T>& sender, const std::shared_ptr<ListenerSet>& set,
                             std::atomic<std::uint64_t>& counter, const std::optional<rt::RuntimeHandle>& home,
                             std::string name, Listener listener, Matches matches, bool once) {
  auto id = counter.fetch_add(1);
  auto rx = sender.subscribe();
  auto gate = std::make_shared<ListenerGate>();
  set->insert(id, std::move(name), [gate] { gate->shut(); });
  auto handle = spawn_listener(
      home, listener_loop<T>(std::move(rx), std::move(listener), std::move(matches), once, set, id, gate));
  gate->arm(handle.abort_handle());
  handle.detach();
  return id;
}

bool stop_listener(ListenerSet& set, std::uint64_t id) {
  auto abort = set.remove(id);
  if (!abort) return false;
  if (*abort) (*abort)();
  return true;
}

// Milliseconds as a deadline; far-off values are capped instead of overflowing the clock.
rt::Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  constexpr std::uint64_t kCap = 100ULL * 365 * 24 * 3600 * 1000;
  return rt::Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kCap));
}

template <class T, class Matches>
rt::Task<Result<T>> wait_for(rt::broadcast::Receiver<T>& rx, Matches matches, std::uint64_t timeout_ms,
                             std::string_view timeout_context, std::string_view closed_reason) {
  auto deadline = deadline_after(timeout_ms);
  for (;;) {
    if (timeout_ms == 0 || rt::Clock::now() >= deadline) {
      co_return std::unexpected(CoreError::timeout(timeout_ms, std::string(timeout_context)));
    }
    auto next = rx.recv();
    auto got = co_await rt::with_deadline(deadline, std::move(next));
    if (!got) co_return std::unexpected(CoreError::timeout(timeout_ms, std::string(timeout_context)));
    if (!*got) {
      // Events lost to falling behind are skipped; only the channel's end ends the wait.
      if ((*got).error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return std::unexpected(CoreError::target_closed(std::string(closed_reason)));
    }
    if (matches(**got)) co_return std::move(**got);
  }
}

constexpr std::string_view kWebError = "weberror";

}  // namespace

std::uint64_t PageEventHub::add(std::string name, PageListener listener, bool once) {
  auto matches = [name](const PageEvent& e) { return event_name_matches(name, static_cast<std::uint64_t>(e.kind)); };
  return start_listener<PageEvent>(sender, listeners, next_listener_id, runtime, std::move(name),
                                   std::move(listener), std::move(matches), once);
}

bool PageEventHub::remove_listener(std::uint64_t id) { return stop_listener(*listeners, id); }

rt::Task<Result<PageEvent>> wait_for_page_event(PageEventReceiver& rx, std::string name, std::uint64_t timeout_ms) {
  auto matches = [&name](const PageEvent& e) { return event_name_matches(name, static_cast<std::uint64_t>(e.kind)); };
  co_return co_await wait_for<PageEvent>(rx, matches, timeout_ms, "waiting for event", "event channel closed");
}

ContextEventHub::ContextEventHub() {
  auto [tx, rx] = rt::broadcast::channel<std::shared_ptr<WebError>>(kPageEventCapacity);
  sender = std::move(tx);
}

std::uint64_t ContextEventHub::add(std::string name, ContextListener listener, bool once) {
  bool wanted = name == kWebError;
  auto matches = [wanted](const std::shared_ptr<WebError>&) { return wanted; };
  return start_listener<std::shared_ptr<WebError>>(sender, listeners_, next_listener_id_, runtime_, std::move(name),
                                                   std::move(listener), matches, once);
}

bool ContextEventHub::remove_listener(std::uint64_t id) { return stop_listener(*listeners_, id); }

rt::Task<Result<std::shared_ptr<WebError>>> ContextEventHub::wait_for_event(std::string name, std::uint64_t timeout_ms) {
  auto rx = sender.subscribe();
  co_return co_await wait_for_context_event(rx, std::move(name), timeout_ms);
}

rt::Task<Result<std::shared_ptr<WebError>>> wait_for_context_event(ContextEventReceiver& rx, std::string name,
                                                                   std::uint64_t timeout_ms) {
  bool wanted = name == kWebError;
  auto matches = [wanted](const std::shared_ptr<WebError>&) { return wanted; };
  co_return co_await wait_for<std::shared_ptr<WebError>>(rx, matches, timeout_ms, "waiting for context event",
                                                         "context event channel closed");
}

namespace {
rt::Task<void> forward_errors(PageEventReceiver rx, ContextEventSender context) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) {
      // Events lost to falling behind are skipped; the page channel's end ends the forwarding.
      if (event.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return;
    }
    if (auto* error = event->get_if<std::shared_ptr<WebError>>(); error && event->kind == PageEvent::Kind::PageError) {
      context.send(*error);
    }
  }
}
}  // namespace

rt::JoinHandle<void> forward_page_errors(PageEventReceiver page_events, ContextEventSender context) {
  return rt::spawn(forward_errors(std::move(page_events), std::move(context)));
}

}  // namespace kestrune
