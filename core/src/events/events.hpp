#pragma once
// Page events, their payload records, a page's listener registry and the
// handler lists through which dialogs, downloads and file choosers reach it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "events/frame_info.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"
#include "values/remote_handle.hpp"
#include "values/serialized_value.hpp"

namespace kestrune {

class PageState;  // the core page
class Request;
class Response;
class WebSocket;
struct Dialog;
class Download;
struct FileChooser;

// One argument of a console call: a page object (by its remote id) or an inline value.
struct ConsoleArgument {
  std::optional<std::string> object_id;  // set for page objects
  SerializedValue value;                 // the inline value otherwise
  bool is_element = false;
  // The page object by the backend's own name, where an id alone does not
  // name it (Firefox: shared id and handle).
  std::optional<RemoteHandle> remote;
  // A page object the browser sent by value alone, without a handle to it
  // (Firefox's console entries): its text is that of a page object.
  bool page_object = false;
};

struct ConsoleLocation {
  std::string url;
  std::uint32_t line_number = 0;
  std::uint32_t column_number = 0;
  bool operator==(const ConsoleLocation&) const = default;
};

class ConsoleMessage {
 public:
  ConsoleMessage(std::string type, std::vector<ConsoleArgument> args, ConsoleLocation location,
                 std::optional<std::string> preset_text, std::weak_ptr<PageState> page, std::uint64_t timestamp);

  const std::string& type() const { return type_; }
  const std::vector<ConsoleArgument>& args() const { return args_; }
  const ConsoleLocation& location() const { return location_; }
  const std::weak_ptr<PageState>& page() const { return page_; }
  std::uint64_t timestamp() const { return timestamp_; }
  // The preset text, else the arguments' texts joined with one blank; computed once.
  const std::string& text() const;

  static std::string argument_text(const ConsoleArgument& arg);

 private:
  std::string type_;
  std::vector<ConsoleArgument> args_;
  ConsoleLocation location_;
  std::optional<std::string> preset_text_;
  std::weak_ptr<PageState> page_;
  std::uint64_t timestamp_ = 0;
  mutable std::once_flag text_once_;
  mutable std::string text_;
};

struct WebError {
  std::string name;
  std::string message;
  std::string stack;
  std::weak_ptr<PageState> page;
};

struct PageEvent {
  enum class Kind : std::uint8_t {
    Console = 0,
    Request = 1,
    Response = 2,
    RequestFinished = 3,
    RequestFailed = 4,
    WebSocket = 5,
    Dialog = 6,
    FileChooser = 7,
    FrameAttached = 8,
    FrameDetached = 9,
    FrameNavigated = 10,
    Load = 11,
    DomContentLoaded = 12,
    Close = 13,
    PageError = 14,
    Download = 15,
  };
  using Payload = std::variant<std::monostate, std::shared_ptr<ConsoleMessage>, std::shared_ptr<Request>,
                               std::shared_ptr<Response>, std::shared_ptr<WebSocket>, std::shared_ptr<Dialog>,
                               std::shared_ptr<FileChooser>, FrameInfo, std::string, std::shared_ptr<WebError>,
                               std::shared_ptr<Download>>;

  Kind kind = Kind::Close;
  Payload payload;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&payload);
  }
  static std::string_view name_of(Kind kind);
};

// True exactly when `name` is, byte for byte, the name of event kind `kind`.
bool event_name_matches(std::string_view name, std::uint64_t kind);

inline constexpr std::size_t kPageEventCapacity = 512;
using PageEventSender = rt::broadcast::Sender<PageEvent>;
using PageEventReceiver = rt::broadcast::Receiver<PageEvent>;

// A page's listeners by id: event name and a way to stop the listener's task.
class ListenerSet {
 public:
  void insert(std::uint64_t id, std::string name, std::function<void()> abort);
  // Removes the entry and returns its abort callable; none when absent.
  std::optional<std::function<void()>> remove(std::uint64_t id);
  bool contains(std::string_view name) const;
  bool has(std::uint64_t id) const;
  std::size_t size() const;
  std::vector<std::uint64_t> ids() const;

 private:
  struct Entry {
    std::string name;
    std::function<void()> abort;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
};

// What event tasks and hooks of one page use: the page's event sender and listeners.
struct EventTaskContext {
  PageEventSender sender;
  std::shared_ptr<ListenerSet> listeners;
  // Never waits; dropped when nobody is subscribed. The close event is the
  // page's last: sending it closes the channel, which ends the page's
  // listeners and waits (later registrations end at once).
  void emit(PageEvent event) const {
    bool last = event.kind == PageEvent::Kind::Close;
    sender.send(std::move(event));
    if (last) sender.close();
  }
};

// A page listener gets its own copy of every matching event; it runs on a
// runtime worker and must return promptly.
using PageListener = std::function<void(const PageEvent&)>;

// Starts a listener task and returns its handle: on the calling thread's
// runtime, else on `home` (the runtime current where the hub was made), else on
// a new thread with a runtime of its own, one thread per listener. Should no
// thread start, the task runs on the shared runtime.
rt::JoinHandle<void> spawn_listener(const std::optional<rt::RuntimeHandle>& home, rt::Task<void> task);

struct PageEventHub {
  PageEventHub();
  PageEventSender sender;
  std::shared_ptr<ListenerSet> listeners;
  std::atomic<std::uint64_t> next_listener_id{1};
  // The runtime current on the thread that made the hub; none when there was none.
  const std::optional<rt::RuntimeHandle> runtime = rt::RuntimeHandle::current();
  EventTaskContext task_context() const { return EventTaskContext{sender, listeners}; }

  // Starts a listener task for every later event named `name` (ids 1, 2, 3, ...);
  // it runs where spawn_listener puts it. The entry is in the listener set
  // while its task runs: it goes when the listener is removed, when a once
  // listener has fired, and when the loop ends because the channel closed. A
  // listener that falls more than 512 events behind skips the lost ones and
  // goes on.
  std::uint64_t on(std::string name, PageListener listener) { return add(std::move(name), std::move(listener), false); }
  std::uint64_t once(std::string name, PageListener listener) { return add(std::move(name), std::move(listener), true); }
  // Stops the listener; false when no listener has the id. Once it returned
  // the listener is not called again, and a call under way on another thread
  // has ended (called from inside a listener, it does not wait for that).
  bool remove_listener(std::uint64_t id);

 private:
  std::uint64_t add(std::string name, PageListener listener, bool once);
};

// The next event named `name` from `rx` (subscribed before the wait starts).
// Timeout "waiting for event" when `timeout_ms` passes (at once for 0);
// TargetClosed "event channel closed" when the channel ends. Events lost to
// falling behind are skipped.
rt::Task<Result<PageEvent>> wait_for_page_event(PageEventReceiver& rx, std::string name, std::uint64_t timeout_ms);

// ---- A browser context's page errors ("weberror") ----------------------------------------

using ContextEventSender = rt::broadcast::Sender<std::shared_ptr<WebError>>;
using ContextEventReceiver = rt::broadcast::Receiver<std::shared_ptr<WebError>>;
using ContextListener = std::function<void(const std::shared_ptr<WebError>&)>;

class ContextEventHub {
 public:
  ContextEventHub();
  ContextEventSender sender;

  // Listeners are only ever called for the name "weberror".
  std::uint64_t on(std::string name, ContextListener listener) { return add(std::move(name), std::move(listener), false); }
  std::uint64_t once(std::string name, ContextListener listener) { return add(std::move(name), std::move(listener), true); }
  bool remove_listener(std::uint64_t id);
  // The listeners by id (their entries carry the names they were registered with).
  const std::shared_ptr<ListenerSet>& listeners() const { return listeners_; }
  // Subscribes, then waits as `wait_for_context_event`.
  rt::Task<Result<std::shared_ptr<WebError>>> wait_for_event(std::string name, std::uint64_t timeout_ms);

 private:
  std::uint64_t add(std::string name, ContextListener listener, bool once);
  std::shared_ptr<ListenerSet> listeners_ = std::make_shared<ListenerSet>();
  std::atomic<std::uint64_t> next_listener_id_{1};
  const std::optional<rt::RuntimeHandle> runtime_ = rt::RuntimeHandle::current();
};

// The next page error when `name` is exactly "weberror"; Timeout "waiting for
// context event" / TargetClosed "context event channel closed" otherwise.
rt::Task<Result<std::shared_ptr<WebError>>> wait_for_context_event(ContextEventReceiver& rx, std::string name,
                                                                   std::uint64_t timeout_ms);

// Republishes the page errors of one page on its context's channel until the
// page's channel closes; errors lost to falling behind are skipped.
rt::JoinHandle<void> forward_page_errors(PageEventReceiver page_events, ContextEventSender context);

// Callables that receive a record and answer whether they took it, numbered from 0.
template <class T>
class WaiterList {
 public:
  using Handler = std::function<bool(const std::shared_ptr<T>&)>;

  std::uint64_t push(Handler handler) {
    std::lock_guard lk(mutex_);
    auto id = next_id_.fetch_add(1);
    entries_.emplace_back(std::make_shared<Handler>(std::move(handler)), id);
    return id;
  }
  // Removes every entry with the id; true when the list is then empty.
  bool remove(std::uint64_t id) {
    std::lock_guard lk(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.second == id; });
    return entries_.empty();
  }
  std::vector<std::shared_ptr<Handler>> snapshot() const {
    std::lock_guard lk(mutex_);
    std::vector<std::shared_ptr<Handler>> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
  }
  // Calls every handler outside the lock, in order; true when any took the record.
  bool notify(const std::shared_ptr<T>& record) const {
    bool taken = false;
    for (const auto& h : snapshot()) taken = (*h)(record) || taken;
    return taken;
  }
  // Calls the handlers outside the lock, in order, until one takes the record;
  // true when one did.
  bool offer(const std::shared_ptr<T>& record) const {
    for (const auto& h : snapshot()) {
      if ((*h)(record)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<Handler>, std::uint64_t>> entries_;
  std::atomic<std::uint64_t> next_id_{0};
};

// The hook that publishes a record as a page event while a listener of that
// name exists. With `mine` it takes only the records `mine` accepts (the lists
// can be shared by several pages).
template <class T>
typename WaiterList<T>::Handler event_hook(EventTaskContext ctx, std::string name, PageEvent::Kind kind,
                                           std::function<bool(const T&)> mine = nullptr) {
  return [ctx = std::move(ctx), name = std::move(name), kind, mine = std::move(mine)](const std::shared_ptr<T>& record) {
    if (mine && (!record || !mine(*record))) return false;
    if (!ctx.listeners || !ctx.listeners->contains(name)) return false;
    ctx.emit(PageEvent{kind, record});
    return true;
  };
}

struct DialogLogEntry {
  std::string type;
  std::string message;
  std::string action;
  bool operator==(const DialogLogEntry&) const = default;
};

// The three logs of a browser context, shared by all its pages.
struct ContextLogs {
  std::shared_ptr<rt::RwLock<std::vector<std::shared_ptr<ConsoleMessage>>>> console =
      std::make_shared<rt::RwLock<std::vector<std::shared_ptr<ConsoleMessage>>>>();
  std::shared_ptr<rt::RwLock<std::vector<std::shared_ptr<Request>>>> requests =
      std::make_shared<rt::RwLock<std::vector<std::shared_ptr<Request>>>>();
  std::shared_ptr<rt::RwLock<std::vector<DialogLogEntry>>> dialogs =
      std::make_shared<rt::RwLock<std::vector<DialogLogEntry>>>();
};

}  // namespace kestrune
