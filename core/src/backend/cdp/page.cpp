/*
 * Builds the shared record of a CDP page, sets up its session and sends its commands. create() has
 * to run before init_session(): it registers the navigation state with the router and parks the
 * event receivers in the slot, so they are in place before the set-up commands cause events. A
 * detached watcher shares the page's closed flag and marks it when the session or the connection
 * ends, after which send() refuses commands. The small locked classes guard state that several
 * tasks reach through shared handles.
 */
#include "backend/cdp/page.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "backend/async_tempdir.hpp"
#include "backend/download_folders.hpp"
#include "backend/cdp/frame_sessions.hpp"
#include "backend/cdp/message.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/page_events.hpp"
#include "backend/cdp/router.hpp"
#include "events/frame_cache.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "runtime/notify.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {
namespace asio = boost::asio;



// The check and the store share one lock, so of two racing callers exactly one gets true. After
// set("A"), set("B") returns false and get() still gives "A". An empty text counts as a stored
// value too.
bool SetOnceText::set(std::string value) {
  std::lock_guard lk(mutex_);
  if (value_) return false;
  value_ = std::move(value);
  return true;
}

// Returns a copy made under the lock, so the caller holds no reference into the guarded value.
std::optional<std::string> SetOnceText::get() const {
  std::lock_guard lk(mutex_);
  return value_;
}

namespace {

// Sets `gone` when the page's session detaches or the connection's events end,
// and closes a page that was not closed here (its context or browser went):
// its close event ends its listeners and waits. Without a session only the
// connection's end counts.
rt::Task<void> watch_page_end(CdpEventReceiver detaches, std::optional<std::string> session_id,
                              std::shared_ptr<PageGone> gone, std::shared_ptr<std::atomic<bool>> closed,
                              EventTaskContext events) {
  // A destructor does the marking so that it happens however the running coroutine ends: by
  // return, by an exception or by destruction of its suspended frame.
  struct SetOnExit {
    std::shared_ptr<PageGone> gone;
    std::shared_ptr<std::atomic<bool>> closed;
    EventTaskContext events;
    ~SetOnExit() {
      gone->set();
      // exchange() returns the earlier value, so only the side that turns false into true emits
      // Close. If the flag was already true, no second close event goes out from here.
      if (!closed->exchange(true)) events.emit(PageEvent{PageEvent::Kind::Close, std::monostate{}});
    }
  } on_exit{std::move(gone), std::move(closed), std::move(events)};
  for (;;) {
    auto event = co_await next_session_event(detaches, std::nullopt);
    if (!event) co_return;
    auto detached = json::as_str(json::member(**event, {"params", "sessionId"}));
    // The detached session is named in the event's parameters. A page with session "S1" that reads
    // a detach of "S2" keeps looping, and without a session id no detach can match.
    if (session_id && detached == std::optional<std::string_view>(*session_id)) co_return;
  }
}

}  // namespace

// Defined here because the header only forward-declares the held types, and the unique_ptr member
// needs the complete type wherever it may be destroyed.
CdpPageEventSlot::CdpPageEventSlot() = default;

CdpPageEventSlot::~CdpPageEventSlot() {
  if (tasks_) tasks_->close();
}

void CdpPageEventSlot::hold(CdpPageSubscriptions subscriptions) {
  std::lock_guard lk(mutex_);
  pending_ = std::make_unique<CdpPageSubscriptions>(std::move(subscriptions));
}

// Moves the receivers out and clears the slot under one lock, so two callers can't both start
// tasks on them: the second gets nullopt.
std::optional<CdpPageSubscriptions> CdpPageEventSlot::take() {
  std::lock_guard lk(mutex_);
  if (!pending_) return std::nullopt;
  std::optional<CdpPageSubscriptions> out(std::move(*pending_));
  pending_.reset();
  return out;
}

// The new tasks are installed under the lock, but the replaced ones are closed after it is
// released, so close() never runs while this mutex is held. Keep that order, or a close() that
// reaches back into the slot would deadlock.
void CdpPageEventSlot::set_tasks(std::shared_ptr<CdpPageEventTasks> tasks) {
  std::shared_ptr<CdpPageEventTasks> replaced;
  {
    std::lock_guard lk(mutex_);
    replaced = std::exchange(tasks_, std::move(tasks));
  }
  if (replaced) replaced->close();
}

bool CdpPageEventSlot::running() const {
  std::lock_guard lk(mutex_);
  return tasks_ != nullptr;
}

void CdpPageEventSlot::close() {
  std::shared_ptr<CdpPageEventTasks> tasks;
  {
    std::lock_guard lk(mutex_);
    // Moving out leaves tasks_ null, so running() turns false at once and a second close(), or the
    // destructor, finds nothing left to end. Receivers still held are dropped as well, and a later
    // take() returns nullopt.
    tasks = std::move(tasks_);
    pending_.reset();
  }
  if (tasks) tasks->close();
}

// The ids form a set, so adding the same frame twice leaves one entry.
void OutOfProcessFrames::add(std::string id) {
  std::lock_guard lock(mutex);
  ids.insert(std::move(id));
}

bool OutOfProcessFrames::contains(const std::string& id) {
  std::lock_guard lock(mutex);
  return ids.contains(id);
}

// Hosts are session ids and are kept apart from the frame ids above; both sets share one mutex.
// Removing a session that was never added does nothing.
void OutOfProcessFrames::add_host(std::string session_id) {
  std::lock_guard lock(mutex);
  hosts.insert(std::move(session_id));
}

void OutOfProcessFrames::remove_host(const std::string& session_id) {
  std::lock_guard lock(mutex);
  hosts.erase(session_id);
}

bool OutOfProcessFrames::is_host(const std::string& session_id) {
  std::lock_guard lock(mutex);
  return hosts.contains(session_id);
}

Result<CdpPage> CdpPage::create(Init init) {
  // Settled before anything else, so a failure returns with no session registered and no watcher
  // spawned.
  auto downloads = init.downloads_dir ? Result<AsyncTempDir>(std::move(*init.downloads_dir)) : new_downloads_folder();
  if (!downloads) return std::unexpected(std::move(downloads.error()));
  CdpPage page{
      .transport = init.transport,
      .cells = PageCells::fresh(),
      .target_id = std::make_shared<const std::string>(std::move(init.target_id)),
      .session_id = std::make_shared<const std::optional<std::string>>(std::move(init.session_id)),
      .gone = std::make_shared<PageGone>(),
      .browser_context_id = std::make_shared<const std::optional<std::string>>(std::move(init.browser_context_id)),
      .navigation_state = std::make_shared<LockedNavigationState>(),
      .navigation_notify = std::make_shared<rt::Notify>(),
      .main_frame_id = std::make_shared<SetOnceText>(),
      .navigation_request = std::make_shared<NavigationRequestSlot>(),
      .execution_contexts = std::make_shared<rt::RwLock<std::unordered_map<std::string, std::int64_t>>>(),
      .engine_installed = std::make_shared<std::atomic<bool>>(init.engine_installed),
      .last_device_metrics = std::make_shared<LockedJson>(),
      .event_tasks = std::make_shared<CdpPageEventSlot>(),
      .file_chooser_enabled = std::make_shared<std::atomic<bool>>(false),
      .downloads_enabled = std::make_shared<std::atomic<bool>>(false),
      .downloads_dir = std::move(*downloads),
      .upload_folders = init.upload_folders ? std::move(init.upload_folders) : std::make_shared<UploadFolders>(),
      .out_of_process_frames = init.out_of_process_frames ? std::move(init.out_of_process_frames)
                                                          : std::make_shared<OutOfProcessFrames>(),
      .frame_sessions = std::make_shared<CdpFrameSessions>(),
  };
  page.last_device_metrics->value = std::move(init.device_metrics);
  {
    // A page target's id is its main frame's id.
    std::lock_guard lock(page.navigation_request->mutex);
    page.navigation_request->main_frame_id = *page.target_id;
  }
  // A session that another record of the page already follows keeps its
  // navigation state, so every record of the page sees its navigations.
  auto navigation = page.transport.router()->register_session(page.session_id->value_or(std::string()),
                                                              page.navigation_state, page.navigation_notify);
  // The router may answer with handles other than the ones passed in, so the page has to adopt
  // them before any copy of it is handed out. A copy made earlier would keep waiting on a notifier
  // that the router doesn't use.
  page.navigation_state = std::move(navigation.state);
  page.navigation_notify = std::move(navigation.notify);
  page.event_tasks->hold(CdpPageSubscriptions::subscribe(*page.transport.router()));
  // The watcher gets the handles it needs instead of the page, so it doesn't keep the whole record
  // alive. Its subscription is made while the arguments are evaluated, before the task is spawned.
  rt::spawn(watch_page_end(page.transport.router()->subscribe_method("Target.detachedFromTarget"), *page.session_id,
                           page.gone, page.cells.closed, page.cells.event_context))
      .detach();
  return page;
}

namespace {

// Drops the reply's value so that a command has the same type as succeed() and either can fill a
// place in the set-up group. The parameters are taken by value because the coroutine runs after
// the call that made it and must own what it sends.
rt::Task<Result<void>> send_discarding(CdpTransport transport, std::string method, Json params,
                                       std::optional<std::string> session_id) {
  auto r = co_await transport.send_command(std::move(method), std::move(params), std::move(session_id));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> succeed() { co_return Result<void>{}; }

}  // namespace

rt::Task<Result<void>> CdpPage::init_session(CdpTransport transport, SessionSetup setup) {
  std::optional<Json> metrics;
  if (setup.viewport) metrics = device_metrics_params(*setup.viewport);
  const Json empty = Json::object();
  const Json enabled = {{"enabled", true}};
  // With waitForDebuggerOnStart, child targets attached through this session start paused and stay
  // so until something releases them. With flatten, their messages travel on this same connection,
  // told apart by session id.
  const Json auto_attach = {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
  const auto& sid = setup.session_id;
  auto cmd = [&](const char* method, const Json& params) { return send_discarding(transport, method, params, sid); };

  // The commands start on one strand in table order, so each takes its command
  // id (and its place in the outgoing queue) in that order: the release of a
  // paused target always goes out last. Their replies are awaited together.
  auto strand = rt::make_strand();
  // Deferred, so building an operation sends nothing; all nine start when the group is awaited
  // below.
  auto on = [&](rt::Task<Result<void>> task) { return asio::co_spawn(strand, std::move(task), asio::deferred); };
  const Json script_params =
      setup.init_script ? Json{{"runImmediately", true}, {"source", *setup.init_script}} : Json::object();
  // Every operand is named first: g++ 12 destroys temporaries built inside a
  // co_await expression twice.
  auto op1 = on(cmd("Page.enable", empty));
  auto op2 = on(cmd("Runtime.enable", empty));
  auto op3 = on(cmd("Network.enable", empty));
  auto op4 = on(cmd("DOM.enable", empty));
  auto op5 = on(cmd("Page.setLifecycleEventsEnabled", enabled));
  auto op6 = on(cmd("Target.setAutoAttach", auto_attach));
  // A step that wasn't asked for still takes its place with a task that succeeds at once, because
  // the group has a fixed number of operations and the checks below go by position.
  auto op7 = on(metrics ? cmd("Emulation.setDeviceMetricsOverride", *metrics) : succeed());
  auto op8 = on(setup.init_script ? cmd("Page.addScriptToEvaluateOnNewDocument", script_params) : succeed());
  auto op9 = on(setup.resume ? cmd("Runtime.runIfWaitingForDebugger", empty) : succeed());
  auto group = asio::experimental::make_parallel_group(std::move(op1), std::move(op2), std::move(op3), std::move(op4),
                                                       std::move(op5), std::move(op6), std::move(op7), std::move(op8),
                                                       std::move(op9));
  auto all = asio::experimental::wait_for_all();
  auto [order, e1, r1, e2, r2, e3, r3, e4, r4, e5, r5, e6, r6, e7, r7, e8, r8, e9, r9] =
      co_await std::move(group).async_wait(all, asio::use_awaitable);
  (void)order;
  std::exception_ptr errors[] = {e1, e2, e3, e4, e5, e6, e7, e8, e9};
  Result<void>* results[] = {&r1, &r2, &r3, &r4, &r5, &r6, &r7, &r8, &r9};
  // Walks the operations in table order, not in order of completion: if the third and the sixth
  // both fail, the third's error is returned even when the sixth failed sooner. The exception is
  // checked first because a task that threw leaves a default result, which reads as success.
  for (size_t i = 0; i < 9; ++i) {
    if (errors[i]) co_return std::unexpected(CoreError::backend("page session set-up: command task failed"));
    if (!*results[i]) co_return std::unexpected(std::move(results[i]->error()));
  }
  co_return Result<void>{};
}

// A closed page sends nothing: its commands fail with TargetClosed at once.
rt::Task<Result<Json>> CdpPage::send(std::string method, Json params) const {
  if (cells.closed->load(std::memory_order_acquire)) co_return std::unexpected(cells.closed_error());
  co_return co_await transport.send_command(std::move(method), std::move(params), *session_id);
}

bool CdpPage::try_send_now(std::string_view method, std::string_view params_text,
                           const std::function<CdpTransport::ReplyCallback()>& make_callback) const {
  // False means that nothing was sent and make_callback was not called, so the caller can still go
  // through send().
  if (cells.closed->load(std::memory_order_acquire)) return false;
  std::optional<std::string_view> session;
  // The view points into the string owned by session_id, which the page keeps alive for the length
  // of this call.
  if (session_id && session_id->has_value()) session = **session_id;
  return transport.try_send_now(method, params_text, session, make_callback);
}

rt::Task<Result<void>> CdpPage::intercept_file_chooser() const {
  // The flag is claimed before the first suspension, so two tasks calling together can't both send
  // the command: the one that reads true returns straight away.
  if (file_chooser_enabled->exchange(true)) co_return Result<void>{};
  Json params = {{"enabled", true}};
  auto r = co_await send("Page.setInterceptFileChooserDialog", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> CdpPage::enable_downloads() const {
  if (downloads_enabled->exchange(true)) co_return Result<void>{};
  // Under allowAndName the browser names each saved file by the download's GUID rather than by its
  // suggested name, so files in the folder are found through their download events.
  Json params = {{"behavior", "allowAndName"},
                 {"downloadPath", text::lossy_utf8(downloads_dir.path().native())},
                 {"eventsEnabled", true}};
  // The setting is limited to the page's own browser context when that is known; without the
  // parameter the browser applies it to its default context.
  if (*browser_context_id) params["browserContextId"] = **browser_context_id;
  auto r = co_await send("Browser.setDownloadBehavior", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace kestrune
