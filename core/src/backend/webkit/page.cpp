/*
 * Drives one WebKit page: finds and sets up its first target, navigates it, and closes it.
 * Creation builds a shared page state and starts a detached event loop on it, while the page
 * object is a light handle to that state. A navigation first clears what the last one left, then
 * sends its command, and then waits on the load state until the awaited document has reached the
 * wanted stage. The load state guards its flags with a mutex and wakes waiters after each change,
 * and a waiter takes a fresh snapshot each time. Command, wait and response share one deadline.
 */
#include "backend/webkit/page.hpp"

#include <fmt/format.h>

#include <cmath>

#include "backend/webkit/browser.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/replies.hpp"
#include "events/frame_tree.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {


// The later stages also require a commit, so their flags count just for a committed document. Load
// does not ask for the DOM stage as well.
bool stage_reached(const WebKitLoadState::Snapshot& s, WaitUntil stage) {
  switch (stage) {
    case WaitUntil::Commit:
      return s.committed;
    case WaitUntil::DomContentLoaded:
      return s.committed && s.dom_content_loaded;
    case WaitUntil::Load:
      return s.committed && s.loaded;
  }
  return false;
}

// Which document a navigation waits for: the one committed with its loader
// id, or (history and reload, whose command names none) the first commit
// after the command.
struct Awaited {
  // When set, this alone decides the match and the commit count below is not looked at.
  std::optional<std::string> loader_id;
  // The number of commits before the command was sent. With 3 here, the document that raises the
  // count to 4 is the first to match.
  std::uint64_t commits_before = 0;
  bool matches(const WebKitLoadState::Snapshot& s) const {
    // A commit that reported no loader id is accepted, since there is nothing to compare; a
    // different id means another document, and the wait goes on.
    if (loader_id) return s.committed && (!s.loader_id || *s.loader_id == *loader_id);
    return s.commits > commits_before;
  }
};

// Waits for the stage of the awaited document; a failure of the page's
// navigation request is an error when `report_failure`; the deadline ends the
// wait without one.
rt::Task<Result<void>> wait_for_document(std::shared_ptr<WebKitPageState> st, Awaited awaited, WaitUntil stage,
                                         rt::Clock::time_point deadline, bool report_failure, CoreError late) {
  auto& ls = st->load_state;
  for (;;) {
    // Taken before the snapshot on purpose. If it were taken after the check, a change between the
    // two could go unnoticed and the wait could last until the deadline.
    auto notified = ls.changed.notified();
    const auto s = ls.snapshot();
    // Success is tested before failure, so a document that has already reached its stage wins over
    // a recorded failure.
    if (awaited.matches(s) && stage_reached(s, stage)) co_return Result<void>{};
    // The failure counts just when its request id is that of the current navigation request, so
    // the failure of some other request does not end this wait.
    if (s.failed && report_failure) {
      auto nav = current_navigation_request(*st->navigation_request);
      if (nav && s.failed_request_id && nav->request_id() == *s.failed_request_id)
        co_return std::unexpected(CoreError::backend("webkit navigate: " + s.failure_text.value_or("")));
    }
    auto woke = co_await rt::with_deadline(deadline, notified.wait());
    // The caller supplies the time-out error, so its message names the operation that was under
    // way.
    if (!woke) co_return std::unexpected(std::move(late));
  }
}

// The response of the navigation request, waited for until the deadline.
rt::Task<std::shared_ptr<Response>> recorded_response(std::shared_ptr<WebKitPageState> st,
                                                        rt::Clock::time_point deadline) {
  // Gives null when no navigation request was recorded or its response did not arrive in time.
  // Neither is an error, because the document itself has already been waited for.
  auto request = current_navigation_request(*st->navigation_request);
  if (!request) co_return nullptr;
  auto got = co_await rt::with_deadline(deadline, request->response());
  if (!got) co_return nullptr;
  co_return *got;
}

// Waits for the command to finish but drops its result. The wait keeps a series of commands in
// order, each one sent after the one before was answered or failed.
rt::Task<void> ignore(rt::Task<WebKitResult<Json>> command) { (void)co_await std::move(command); }

}  // namespace

// ---- Load state.

void WebKitLoadState::reset() {
  {
    // The lock covers just the change and is released before the waiters are woken, so a woken
    // waiter does not run into a mutex still held here. The other setters follow the same pattern.
    std::lock_guard lk(mutex);
    // The commit count and the loader id are left alone. The count must not go back, because
    // history and reload compare it with the value read before their command; the old loader id
    // does no harm while nothing is committed.
    s.committed = s.dom_content_loaded = s.loaded = s.failed = false;
    s.failure_text.reset();
    s.failed_request_id.reset();
  }
  changed.notify_waiters();
}

void WebKitLoadState::commit(std::optional<std::string> loader_id) {
  {
    std::lock_guard lk(mutex);
    // Counts each committed document and is what an Awaited without a loader id watches.
    ++s.commits;
    s.loader_id = std::move(loader_id);
    s.committed = true;
    // The stages belong to the document just committed, so those of the one before must not
    // satisfy a wait for the new one.
    s.dom_content_loaded = s.loaded = false;
  }
  changed.notify_waiters();
}

void WebKitLoadState::dom_content_loaded() {
  {
    std::lock_guard lk(mutex);
    // Applies to the document committed last. It does not set the commit flag, so without a commit
    // a waiter still sees the stage as not reached.
    s.dom_content_loaded = true;
  }
  changed.notify_waiters();
}

void WebKitLoadState::loaded() {
  {
    std::lock_guard lk(mutex);
    // The DOM stage is not implied here; a waiter for that stage depends on its own event.
    s.loaded = true;
  }
  changed.notify_waiters();
}

void WebKitLoadState::fail(std::string request_id, std::string text) {
  {
    std::lock_guard lk(mutex);
    // The commit flags stay as they are. The request id is stored with the text so that a waiter
    // can tell whether the failure is that of its own navigation.
    s.failed = true;
    s.failure_text = std::move(text);
    s.failed_request_id = std::move(request_id);
  }
  changed.notify_waiters();
}

void WebKitPageState::reset_engine_cache() {
  // Called before a navigation command, because the engine and its global anchor belong to the
  // document being left. The counter and the flag are atomic; the anchor needs its mutex.
  engine_generation.fetch_add(1);
  engine_injected.store(false);
  std::lock_guard lk(anchor_mutex);
  global_anchor.reset();
}

// ---- Target set-up.

rt::Task<WebKitResult<void>> setup_webkit_target(WebKitSession target, WebKitSession proxy,
                                                 std::optional<ContextEmulationOptions> options, bool strict) {
  // With `strict`, a failure to enable a domain or to prepare the page proxy ends the set-up with
  // that error. Without it, such failures are passed over, the remaining domains are still tried,
  // and the commands for the page proxy are skipped.
  static constexpr const char* kDomains[] = {"Page.enable", "Runtime.enable", "Network.enable", "Console.enable"};
  for (const char* domain : kDomains) {
    auto r = co_await target.send(domain, Json::object());
    if (!r && strict) co_return std::unexpected(std::move(r.error()));
  }
  if (strict) {
    // The page proxy's part is done once per page, not per target.
    if (auto r = co_await proxy.send("Dialog.enable", Json::object()); !r) co_return std::unexpected(std::move(r.error()));
    Json focus = {{"active", true}};
    if (auto r = co_await proxy.send("Emulation.setActiveAndFocused", std::move(focus)); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  // Without options no emulation command is sent and the page keeps its defaults.
  if (options) {
    const auto& o = *options;
    // Each command's parameters are built in a statement of their own: g++ 12
    // cannot keep a braced list's array alive across a suspension.
    std::vector<std::pair<std::string, Json>> on_target;
    // The commands are collected first and then sent one after another in this order. An option
    // that is not set adds none.
    if (o.user_agent) on_target.emplace_back("Page.overrideUserAgent", Json{{"value", *o.user_agent}});
    if (o.timezone_id) on_target.emplace_back("Page.setTimeZone", Json{{"timeZone", *o.timezone_id}});
    // Sent just for an explicit true; unset and false both leave the policy in force. The offline
    // option below differs: a set false is sent too.
    if (o.bypass_csp == true) on_target.emplace_back("Page.setBypassCSP", Json{{"enabled", true}});
    if (o.offline) on_target.emplace_back("Network.setEmulateOfflineState", Json{{"offline", *o.offline}});
    if (o.screen)
      on_target.emplace_back("Page.setScreenSizeOverride", Json{{"width", o.screen->width}, {"height", o.screen->height}});
    if (o.extra_http_headers) {
      // All headers go into one object, so a name that occurs twice keeps its last value.
      Json headers = Json::object();
      for (const auto& [k, v] : *o.extra_http_headers) headers[k] = v;
      on_target.emplace_back("Network.setExtraHTTPHeaders", Json{{"headers", std::move(headers)}});
    }
    // An override that fails is passed over even with `strict`, so one refused setting does not
    // stop the page from being created.
    for (auto& [method, params] : on_target) co_await ignore(target.send(method, std::move(params)));
    if (strict) {
      std::vector<std::pair<std::string, Json>> on_proxy;
      // Scripts are enabled by default, so a command is needed just for an explicit false.
      if (o.java_script_enabled == false) on_proxy.emplace_back("Emulation.setJavaScriptEnabled", Json{{"enabled", false}});
      if (o.permissions)
        on_proxy.emplace_back("Emulation.grantPermissions", Json{{"origin", "*"}, {"permissions", *o.permissions}});
      for (auto& [method, params] : on_proxy) co_await ignore(proxy.send(method, std::move(params)));
    }
  }
  // The utility world and the bootstrap script are set with or without options, and a failure of
  // either does not fail the set-up.
  Json world = {{"name", std::string(kWebKitUtilityWorld)}};
  co_await ignore(target.send("Page.createUserWorld", std::move(world)));
  Json bootstrap = {{"source", std::string(kWebKitBootstrapBase)}};
  co_await ignore(target.send("Page.setBootstrapScript", std::move(bootstrap)));
  co_return WebKitResult<void>{};
}

// ---- Creation.

rt::Task<Result<WebKitPage>> WebKitPage::create(const WebKitBrowser& browser, std::string page_proxy_id,
                                                std::optional<std::string> browser_context_id) {
  // Creation runs in a fixed order: subscribe to the page proxy, wait for the first target, set it
  // up, fill the page state, and only then start the event loop on it.
  const WebKitSession proxy{WebKitRoute{WebKitRoute::PageProxy{page_proxy_id}}, browser.connection};
  // Subscribed before the wait begins; the same receiver is later handed to the event loop, so no
  // proxy event is lost between the two.
  auto proxy_rx = proxy.subscribe();
  // The first (committed) page target; other events wait for the event task.
  std::vector<EventEnvelope> early;
  std::optional<std::string> target_id;
  // One deadline for the whole search. A steady stream of other events cannot extend it, as it
  // would with a time-out per receive.
  const auto deadline = rt::Clock::now() + browser.connection->command_timeout();
  while (!target_id) {
    auto got = co_await rt::with_deadline(deadline, proxy_rx.recv());
    if (!got)
      co_return std::unexpected(CoreError::timeout(static_cast<std::uint64_t>(browser.connection->command_timeout().count()),
                                                   "waiting for the page's first target"));
    if (!*got) {
      // A closed channel can bring no target any more. Other receive errors are passed over and
      // the loop reads on.
      if (got->error().kind == rt::broadcast::RecvError::Kind::Closed)
        co_return std::unexpected(CoreError::from_backend(BackendError::protocol("page proxy closed before target")));
      continue;
    }
    // The three dereferences unwrap the result of the deadline, the result of the receive and the
    // envelope.
    const auto& e = ***got;
    if (e.method && *e.method == "Target.targetCreated") {
      const Json& info = json::member(e.params_or_empty(), "targetInfo");
      auto id = json::as_str(json::member(info, "targetId"));
      // A provisional target belongs to a navigation that has not been committed, so it is not
      // chosen. A missing "isProvisional" counts as not provisional.
      if (info.is_object() && json::as_str(json::member(info, "type")) == "page" &&
          json::as_bool(json::member(info, "isProvisional")) != true && id) {
        // The id is copied because the event it was read from does not outlive this round. The
        // `continue` keeps the chosen event out of `early` and ends the loop through its
        // condition.
        target_id = std::string(*id);
        continue;
      }
    }
    // Kept in order of arrival, including the creation of targets that were not chosen.
    early.push_back(*got.value());
  }
  const WebKitSession target{WebKitRoute{WebKitRoute::Target{page_proxy_id, *target_id}}, browser.connection};
  auto options = browser.context_options->load(browser_context_id);
  // This is the page's first target, so the set-up is strict and also prepares the page proxy.
  if (auto r = co_await setup_webkit_target(target, proxy, options, true); !r) {
    // A command that was not answered in time stays a time-out.
    if (std::holds_alternative<WebKitError::TimedOut>(r.error().value))
      co_return std::unexpected(r.error().into_core_error());
    co_return std::unexpected(CoreError::from_backend(r.error().into_backend_error()));
  }

  // Stays empty when the command fails or the reply has no such member; creation goes on without
  // it.
  std::optional<std::string> main_frame;
  if (auto tree = co_await target.send("Page.getResourceTree", Json::object())) {
    if (auto id = json::as_str(json::member(*tree, {"frameTree", "frame", "id"}))) main_frame = std::string(*id);
  }

  auto st = std::make_shared<WebKitPageState>(proxy, browser.session(), page_proxy_id);
  st->browser_context_id = std::move(browser_context_id);
  st->option_store = browser.context_options;
  st->upload_folders = browser.upload_folders;
  // Session and id are stored as pointers to constant values, so a reader gets a whole value even
  // while another one is being stored.
  st->target_session.store(std::make_shared<const WebKitSession>(target));
  st->target_id.store(std::make_shared<const std::string>(*target_id));
  // Set without the mutex, as nothing else can reach the state before the event loop starts.
  st->main_frame_id = main_frame;

  // Dialogs reach the page's "dialog" listeners.
  st->dialogs->add_handler(event_hook<Dialog>(st->events(), "dialog", PageEvent::Kind::Dialog));
  st->downloads->handlers.push(event_hook<Download>(st->events(), "download", PageEvent::Kind::Download));
  st->file_choosers->push(event_hook<FileChooser>(st->events(), "filechooser", PageEvent::Kind::FileChooser));

  auto target_rx = target.subscribe();
  // The loop shares ownership of the state, which therefore lives on when the page handle is gone.
  // It also takes over both receivers and the events put aside above.
  rt::spawn(webkit_page_event_loop(st, std::move(target_rx), std::move(proxy_rx), std::move(early))).detach();
  co_return WebKitPage(std::move(st));
}

// ---- Accessors.

WebKitPage::WebKitPage(std::shared_ptr<WebKitPageState> state) : cells(state->cells), st_(std::move(state)) {}

const std::string& WebKitPage::page_proxy_id() const { return st_->page_proxy_id; }
// Returns a copy, because the stored session can be replaced while the caller still uses the old
// one.
WebKitSession WebKitPage::current_route() const { return *st_->target_session.load(); }
const WebKitSession& WebKitPage::page_proxy_session() const { return st_->page_proxy_session; }
std::string WebKitPage::target_id() const { return *st_->target_id.load(); }
bool WebKitPage::is_closed() const { return st_->is_closed(); }
std::optional<std::string> WebKitPage::main_frame_id() const {
  // The value is copied while the lock is held, so the caller needs no lock of its own.
  std::lock_guard lk(st_->main_frame_mutex);
  return st_->main_frame_id;
}
const std::shared_ptr<FrameCache>& WebKitPage::frame_cache() const { return st_->cells.frame_cache; }
const WeakPageSlot& WebKitPage::weak_page_slot() const { return st_->cells.page_slot; }
const std::shared_ptr<PageEventHub>& WebKitPage::event_hub() const { return st_->cells.event_hub; }
const std::shared_ptr<std::atomic<bool>>& WebKitPage::frame_tracking_started() const {
  return st_->cells.frame_tracking_started;
}

// ---- Navigation.

void WebKitPage::clear_pending_navigation() const {
  // Must run before the navigation command is sent. Otherwise the old request could supply the
  // response or the failure of the new navigation, and the old flags could end its wait at once.
  clear_navigation_request(*st_->navigation_request);
  st_->load_state.reset();
}

rt::Task<Result<std::shared_ptr<Response>>> WebKitPage::goto_url(std::string url, std::optional<std::string> referrer,
                                                                 std::uint64_t timeout_ms, WaitUntil wait_until) const {
  // The coroutine holds its own share of the state, which stays alive if the page object goes away
  // during a suspension.
  auto st = st_;
  if (st->is_closed()) co_return std::unexpected(CoreError::backend("webkit: page is closed"));
  // Cleared before the command, since events of the new document can arrive before the reply does.
  st->reset_engine_cache();
  clear_pending_navigation();
  Json params = {{"url", url}, {"pageProxyId", st->page_proxy_id}};
  if (referrer) params["referrer"] = *referrer;
  // Fixed once and used for the command, the document and the response. If the command takes 10 of
  // 30 seconds, 20 are left for the rest.
  const auto command_deadline = navigation_deadline(timeout_ms);
  auto reply = co_await st->browser_session.send_until("Playwright.navigate", std::move(params), command_deadline);
  if (!reply) {
    if (std::holds_alternative<WebKitError::TimedOut>(reply.error().value))
      co_return std::unexpected(CoreError::timeout(timeout_ms, fmt::format("navigating to {}", url)));
    co_return std::unexpected(reply.error().into_core_error());
  }
  // A reply of another shape counts as one without either member.
  const NavigateResult navigated = NavigateResult::from_json(*reply).value_or(NavigateResult{});
  // An empty error text counts as success.
  if (navigated.errorText && !navigated.errorText->empty())
    co_return std::unexpected(CoreError::backend(fmt::format("webkit navigate: {}", *navigated.errorText)));
  const auto deadline = command_deadline;
  const auto& loader = navigated.loaderId;
  // Without a loader id there is no document to wait for, and the call goes straight to the
  // response.
  if (loader) {
    // Built in a statement of its own: g++ 12 destroys a temporary of a co_await expression twice.
    const Awaited awaited{std::string(*loader), 0};
    auto late = CoreError::timeout(timeout_ms, fmt::format("navigating to {}", url));
    auto waited = co_await wait_for_document(st, awaited, wait_until, deadline, true, std::move(late));
    if (!waited) co_return std::unexpected(std::move(waited.error()));
  }
  co_return co_await recorded_response(st, deadline);
}

namespace {

// The common part of history moves and reload. Their command names no loader, so the document is
// recognised by the commit count. The page is taken by value so that it lives as long as the
// coroutine.
rt::Task<Result<std::shared_ptr<Response>>> history_step(WebKitPage page, std::string method, std::uint64_t timeout_ms,
                                                         WaitUntil wait_until, bool report_failure) {
  auto st = page.state();
  if (st->is_closed()) co_return std::unexpected(CoreError::backend("webkit: page is closed"));
  st->reset_engine_cache();
  page.clear_pending_navigation();
  // Read before the command is sent. Read afterwards, it could already include the awaited commit,
  // and the wait would then look for one more.
  const Awaited awaited{std::nullopt, st->load_state.snapshot().commits};
  // One deadline for the command and the wait.
  const auto deadline = navigation_deadline(timeout_ms);
  // Prepared once for both the command and the wait. Each use ends the call or hands the error
  // over for good, so it is moved at most once.
  auto late = CoreError::timeout(timeout_ms, method == "Page.reload" ? "reloading" : "navigating history");
  auto reply = co_await page.current_route().send_until(method, Json::object(), deadline);
  if (!reply) {
    if (std::holds_alternative<WebKitError::TimedOut>(reply.error().value)) co_return std::unexpected(std::move(late));
    co_return std::unexpected(reply.error().into_core_error());
  }
  auto waited = co_await wait_for_document(st, awaited, wait_until, deadline, report_failure, std::move(late));
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return co_await recorded_response(st, deadline);
}

}  // namespace

rt::Task<Result<std::shared_ptr<Response>>> WebKitPage::go_history(std::string method, std::uint64_t timeout_ms,
                                                                   WaitUntil wait_until) const {
  // Failures of the request are not reported here; without a matching document the wait ends at
  // the deadline with the time-out error.
  return history_step(*this, std::move(method), timeout_ms, wait_until, false);
}

rt::Task<Result<std::shared_ptr<Response>>> WebKitPage::reload(std::uint64_t timeout_ms, WaitUntil wait_until) const {
  // Unlike a history move, a failed navigation request ends the wait at once with its error text.
  return history_step(*this, "Page.reload", timeout_ms, wait_until, true);
}

// ---- Viewport.

rt::Task<Result<void>> WebKitPage::set_viewport(const ViewportSpec& viewport) const {
  auto st = st_;
  const double f = viewport.device_scale_factor;
  // Zero, a negative factor and NaN all fail the comparison and become 1.0; 2.0 is passed on as it
  // is.
  Json factor = f > 0 ? Json(f) : Json(1.0);
  // JSON has no infinity, so an infinite factor of either sign is sent as null.
  if (std::isinf(f)) factor = nullptr;
  Json metrics_params = {
      {"width", viewport.width}, {"height", viewport.height}, {"fixedLayout", false}, {"deviceScaleFactor", factor}};
  auto metrics = co_await st->page_proxy_session.send("Emulation.setDeviceMetricsOverride", std::move(metrics_params));
  if (!metrics) co_return std::unexpected(metrics.error().into_core_error());
  const WebKitSession target = *st->target_session.load();
  Json screen_params = {{"width", viewport.width}, {"height", viewport.height}};
  // Recorded before the command is sent, so the setting is kept even when the send fails. It must
  // also come before the next statement, which moves the parameters away.
  st->keep_setting("Page.setScreenSizeOverride", "Page.setScreenSizeOverride", screen_params);
  auto screen = co_await target.send("Page.setScreenSizeOverride", std::move(screen_params));
  if (!screen) co_return std::unexpected(screen.error().into_core_error());
  co_return Result<void>{};
}

// ---- Frames and logs.

rt::Task<Result<std::vector<FrameInfo>>> WebKitPage::frame_tree() const {
  auto reply = co_await current_route().send("Page.getResourceTree", Json::object());
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  std::vector<FrameInfo> frames;
  // A reply without "frameTree" gives an empty list, not an error. The root is passed with no
  // parent.
  if (const Json* tree = json::find(*reply, "frameTree")) flatten_webkit_frame_tree(*tree, std::nullopt, frames);
  co_return frames;
}

void WebKitPage::adopt_logs(const ContextLogs& logs) const {
  // The three logs are replaced one by one, so an event handled in between may see a mix of old
  // and new ones.
  st_->console_log.store(logs.console);
  st_->request_log.store(logs.requests);
  st_->dialog_log.store(logs.dialogs);
}

// ---- Close.

void WebKitPage::end() const {
  // Marks the page closed without sending a command. A later close() then finds the flag set and
  // skips its own command and clean-up.
  st_->cells.closed->store(true);
  // The exchange returns the former value, so the close event is emitted once, whichever of end()
  // and close() comes first.
  if (!st_->close_published.exchange(true)) st_->events().emit(PageEvent{PageEvent::Kind::Close, {}});
}

rt::Task<void> WebKitPage::close(bool run_before_unload) const {
  auto st = st_;
  // Just the first caller that finds the page open sends the command and cleans up; a repeated
  // call goes on to the event check below.
  if (!st->cells.closed->exchange(true)) {
    const std::string target = *st->target_id.load();
    Json params = {{"targetId", target}, {"runBeforeUnload", run_before_unload}};
    // The wait is limited to two seconds and its outcome is dropped, so a browser that does not
    // answer cannot hold up the clean-up.
    auto closing = co_await rt::with_timeout(std::chrono::seconds(2),
                                             st->page_proxy_session.send("Target.close", std::move(params)));
    (void)closing;
    auto conn = st->page_proxy_session.connection;
    // Both routes are removed, that of the target and that of the page proxy itself, which has no
    // target id.
    conn->unregister(st->page_proxy_id, target);
    conn->unregister(st->page_proxy_id, std::nullopt);
    // Files the page was given go with it.
    if (st->upload_folders) co_await st->upload_folders->remove_page(st->page_proxy_id);
  }
  // Emitted last in this call, when the routes are unregistered and the uploaded files removed,
  // unless end() has already emitted it.
  if (!st->close_published.exchange(true)) st->events().emit(PageEvent{PageEvent::Kind::Close, {}});
}

}  // namespace kestrune
