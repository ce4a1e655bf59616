/*
 * Chooses, for whole browsers and new pages, which backend does the work, and carries out the
 * Chromium side itself with protocol commands. A browser is launched or connected into one variant
 * arm, and its later operations look for the arm that is set and hand over to a helper coroutine
 * or to the backend's own method. A new Chromium page is created and attached first, then given
 * its record and its frame task, and only then set up and navigated, because events start to flow
 * once the session is enabled. Pages, browser contexts and event tasks share state through
 * pointers in the browser and page records, such as the target-to-session map and the folders for
 * downloads and uploads.
 */
#include "backend/dispatch/dispatch.hpp"

#include <fmt/format.h>

#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/page_event_hooks.hpp"
#include "backend/cdp/engine.hpp"
#include "backend/cdp/frame_sessions.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/page_events.hpp"
#include "backend/cdp/pipe.hpp"
#include "backend/cdp/router.hpp"
#include "backend/cdp/ws.hpp"
#include "backend/webkit/connection.hpp"
#include "backend/webkit/page_state.hpp"

namespace kestrune {

namespace {

// Bounds only the wait for the attach notice, not the command that creates the target. The same
// count of milliseconds goes into the time-out error.
constexpr std::chrono::milliseconds kAttachWait{30000};

// Both CDP variants hold the same page record, so the kind alone decides the arm. Every kind other
// than CdpPipe ends up as CdpRaw, so a caller must have made sure that it has a CDP browser.
AnyPage wrap(BackendKind kind, CdpPage page) {
  if (kind == BackendKind::CdpPipe) return AnyPage(AnyPage::CdpPipe{std::move(page)});
  return AnyPage(AnyPage::CdpRaw{std::move(page)});
}

// Waits for the browser's attach notice of `target_id`; its session id.
rt::Task<Result<std::optional<std::string>>> attach_notice(CdpEventReceiver& events, std::string target_id) {
  // There is no bound in here: the loop ends with a matching notice or a closed channel, and the
  // caller puts the time limit around it.
  for (;;) {
    auto event = co_await events.recv();
    // Events lost to a burst are skipped; the notice may still come.
    if (!event && event.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
    // Lagging has been dealt with above, so an error that gets here means no further notice can
    // arrive.
    if (!event)
      co_return std::unexpected(
          CoreError::target_closed("CDP event channel closed while waiting for Target.attachedToTarget"));
    // A reference into the event, which lives until the next turn of the loop; what is returned
    // from it below is copied into a string first.
    const Json& msg = **event;
    if (json::as_str(json::member(msg, "method")) != "Target.attachedToTarget") continue;
    const Json& params = json::member(msg, "params");
    // Pages may be created at the same time, and this receiver then hears their notices too.
    // Without the comparison one creation could take the session of another.
    if (json::as_str(json::member(params, {"targetInfo", "targetId"})) != target_id) continue;
    if (auto s = json::as_str(json::member(params, "sessionId"))) co_return std::optional<std::string>(*s);
    // A notice without a session id still counts as attached: the result is a success that holds
    // an empty optional, not an error.
    co_return std::optional<std::string>();
  }
}

// Counts a page creation for the attached-target resumer while it lasts.
struct CreationMark {
  // Held by shared pointer, so the counter is still there when the mark is destroyed, even if the
  // browser record has gone by then.
  std::shared_ptr<std::atomic<uint64_t>> count;
  explicit CreationMark(std::shared_ptr<std::atomic<uint64_t>> c) : count(std::move(c)) { ++*count; }
  ~CreationMark() { --*count; }
  // A copy would lower the count a second time for a single increase, and the unsigned counter
  // could wrap below zero.
  CreationMark(const CreationMark&) = delete;
  CreationMark& operator=(const CreationMark&) = delete;
};

// Gives the session id as its result and the target id through `target_id`, which is filled as
// soon as the browser names the target, so it may be set even when a later step fails. The
// parameters are references, so the caller has to keep them alive until the task has finished;
// new_page does so by awaiting it directly.
rt::Task<Result<std::optional<std::string>>> create_attached_target(const CdpBrowser& b,
                                                                    const std::optional<std::string>& context_id,
                                                                    std::string& target_id) {
  Json params = {{"url", "about:blank"}};
  // Left out when there is no context id, which puts the target in the browser's default context.
  if (context_id) params["browserContextId"] = *context_id;
  if (!b.auto_attach) {
    // A browser reached by attach attaches nothing by itself: attach the new
    // target explicitly. It does not wait for a debugger.
    auto created = co_await b.transport.send_command("Target.createTarget", std::move(params));
    if (!created) co_return std::unexpected(std::move(created.error()));
    auto id = json::as_str(json::member(*created, "targetId"));
    if (!id) co_return std::unexpected(CoreError::protocol("Target.createTarget", "response missing targetId"));
    target_id = std::string(*id);
    Json attach_params = {{"flatten", true}, {"targetId", target_id}};
    auto attached = co_await b.transport.send_command("Target.attachToTarget", std::move(attach_params));
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    std::optional<std::string> session_id;
    if (auto s = json::as_str(json::member(*attached, "sessionId"))) session_id = std::string(*s);
    // Recorded even when the answer had no session id, so that list_pages finds the target and
    // does not attach to it a second time.
    b.target_sessions->insert(target_id, session_id);
    co_return session_id;
  }
  // Subscribe before the target exists, so its attach notice cannot be missed.
  auto events = b.transport.router()->subscribe_method("Target.attachedToTarget");
  // Lives in the coroutine's frame, so the count goes down on each way out below, failures and the
  // time-out included. It has to be raised before the create command, since the attach notice can
  // arrive before that command's answer.
  CreationMark mark(b.pages_in_creation);
  auto created = co_await b.transport.send_command("Target.createTarget", std::move(params));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto id = json::as_str(json::member(*created, "targetId"));
  if (!id) co_return std::unexpected(CoreError::protocol("Target.createTarget", "response missing targetId"));
  target_id = std::string(*id);
  // The result has three layers: empty when the time ran out, an error when the channel closed,
  // and otherwise the session id, which may itself be absent.
  auto notice = co_await rt::with_timeout(kAttachWait, attach_notice(events, target_id));
  if (!notice)
    co_return std::unexpected(CoreError::timeout(static_cast<uint64_t>(kAttachWait.count()),
                                                 fmt::format("auto-attach of target {}", target_id)));
  auto& session = *notice;
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Recorded before the creation mark goes, so the resumer never releases it.
  b.target_sessions->insert(target_id, *session);
  co_return std::move(*session);
}

}  // namespace

// The switch covers the four enumerators; the return after it only serves a value outside them, so
// that the function has an answer on every path.
std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::CdpPipe: return "CdpPipe";
    case BackendKind::CdpRaw: return "CdpRaw";
    case BackendKind::WebKit: return "WebKit";
    case BackendKind::Bidi: return "Bidi";
  }
  return "CdpPipe";
}

CoreError handle_backend_mismatch(const RemoteHandle& handle, BackendKind kind) {
  return CoreError::backend(
      fmt::format("handle/backend mismatch: {} handle on {} backend", debug_text(handle), backend_kind_name(kind)));
}

CoreError unsupported_on(std::string_view operation, BackendKind kind) {
  return CoreError::unsupported(fmt::format("{} on the {} backend", operation, backend_kind_name(kind)));
}

BackendKind AnyPage::kind() const { return kind_of(value_); }

// The pointer leads into this object's own variant and is valid only while the AnyPage lives and
// is not assigned to. Null means that the page belongs to another backend, which is how the
// operations choose their arm.
const CdpPage* AnyPage::cdp() const {
  if (auto p = arm_of<CdpPipe>(value_)) return &p->page;
  if (auto p = arm_of<CdpRaw>(value_)) return &p->page;
  return nullptr;
}

const WebKitPage* AnyPage::webkit() const {
  if (auto p = arm_of<WebKit>(value_)) return &p->page;
  return nullptr;
}

const BidiPage* AnyPage::bidi() const {
  if (auto p = arm_of<Bidi>(value_)) return &p->page;
  return nullptr;
}

BackendKind AnyBrowser::kind() const { return kind_of(value_); }

// Points into this object's variant. Code that goes on after the caller has returned must copy the
// record, as the helper coroutines below do by taking their browser by value.
const CdpBrowser* AnyBrowser::cdp() const {
  if (auto b = arm_of<CdpPipe>(value_)) return &b->browser;
  if (auto b = arm_of<CdpRaw>(value_)) return &b->browser;
  return nullptr;
}

const WebKitBrowser* AnyBrowser::webkit() const {
  if (auto b = arm_of<WebKit>(value_)) return &b->browser;
  return nullptr;
}

const BidiBrowser* AnyBrowser::bidi() const {
  if (auto b = arm_of<Bidi>(value_)) return &b->browser;
  return nullptr;
}

rt::Task<Result<AnyBrowser>> AnyBrowser::launch_chromium(BackendKind kind, std::string executable,
                                                         std::string profile, std::optional<AsyncTempDir> temp_dir,
                                                         std::vector<std::string> args) {
  // A profile of our own also holds the browser's temporary files, so they go
  // with it, even when the process ends without closing the browser. Chromium
  // keeps a socket in its temporary folder ("<tmp>/org.chromium.Chromium.XXXXXX/
  // SingletonSocket"), whose path must fit a socket address (107 bytes): a
  // profile too deep for that keeps the usual temporary folder.
  std::optional<std::string> scratch;
  // The tail is 45 bytes long, so the folder may take up to 62: 62 + 45 = 107 still fits, 63 + 45
  // = 108 does not. With "/tmp" added, that leaves 58 bytes for the profile path.
  constexpr std::size_t kSocketPathMax = 107;
  constexpr std::string_view kSocketTail = "/org.chromium.Chromium.XXXXXX/SingletonSocket";
  if (temp_dir) {
    const auto folder = std::filesystem::path(profile) / "tmp";
    std::error_code ec;
    // The length is checked first, so a path that is too long leaves no folder behind.
    // create_directory also answers false when the folder exists already, and then `scratch` stays
    // empty, as it does on an error.
    if (folder.native().size() + kSocketTail.size() <= kSocketPathMax && std::filesystem::create_directory(folder, ec) &&
        !ec)
      scratch = folder.native();
  }
  if (kind == BackendKind::CdpPipe) {
    auto launched = co_await CdpPipeTransport::launch(executable, profile, args, scratch);
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    // The temporary folder is handed over only once the launch has succeeded; until then this
    // coroutine owns it, also on the failing return above.
    auto browser = co_await CdpBrowser::enable_auto_attach(CdpTransport(std::move(launched->first)),
                                                           std::move(launched->second), std::move(temp_dir));
    if (!browser) co_return std::unexpected(std::move(browser.error()));
    co_return AnyBrowser(AnyBrowser::CdpPipe{std::move(*browser)});
  }
  // The pipe kind has returned by now, so this turns away WebKit and Bidi before a process is
  // started.
  if (kind != BackendKind::CdpRaw) co_return std::unexpected(unsupported_on("launching Chromium", kind));
  // A port file left behind by an earlier run in the caller's profile would
  // name a port nobody listens on any more.
  if (!temp_dir) {
    // Has to happen before the launch, or the new browser's own file could be the one removed.
    // With the error code given, neither a missing file nor a failed removal throws, and the
    // outcome is ignored.
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(profile) / "DevToolsActivePort", ec);
  }
  auto launched = co_await CdpWsTransport::launch(executable, profile, args, scratch);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  auto browser = co_await CdpBrowser::enable_auto_attach(CdpTransport(std::move(launched->first)),
                                                         std::move(launched->second), std::move(temp_dir));
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  co_return AnyBrowser(AnyBrowser::CdpRaw{std::move(*browser)});
}

rt::Task<Result<AnyBrowser>> AnyBrowser::launch_webkit(WebKitLaunchOptions options) {
  auto browser = co_await WebKitBrowser::launch(std::move(options));
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  co_return AnyBrowser(AnyBrowser::WebKit{std::move(*browser)});
}

rt::Task<Result<AnyBrowser>> AnyBrowser::connect_chromium(std::string ws_url, WsHeaders headers) {
  auto browser = co_await CdpBrowser::attach(std::move(ws_url), std::move(headers));
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  // The connection is a WebSocket, so the kind is CdpRaw whatever way the running browser was
  // started.
  co_return AnyBrowser(AnyBrowser::CdpRaw{std::move(*browser)});
}

std::optional<std::string> AnyBrowser::version() const {
  // A CDP browser without a product text falls through to the end, because the other two accessors
  // are null for it.
  if (const CdpBrowser* b = cdp(); b && b->product) return *b->product;
  if (const WebKitBrowser* b = webkit()) return b->version;
  if (const BidiBrowser* b = bidi()) return b->version();
  return std::nullopt;
}

namespace {

// Takes the browser by value, so the record stays alive while the task runs even if the AnyBrowser
// that started it goes. The order matters: the process ends first, then the downloads folders are
// removed, then what the browser left for its profile, and the temporary profile itself last.
rt::Task<void> stop_cdp_browser(CdpBrowser b, std::optional<std::filesystem::path> user_data_dir) {
  co_await b.upload_folders->remove_all();
  bool stopped = false;
  // Asking politely is only worth the wait for a profile that outlives the browser. A temporary
  // profile is about to be deleted, and a browser without a process here was not launched by this
  // program.
  if (b.process && user_data_dir && !b.temp_dir) {
    // A profile the caller keeps: the browser shuts down by itself first, so that it
    // writes out what it holds (its cookies among it), within a bound.
    auto asked = co_await rt::with_timeout(std::chrono::seconds(2),
                                           b.transport.send_command("Browser.close", Json::object()));
    (void)asked;
    // The lock is held while polling and let go at the end of this block, before stop_child_in is
    // given the same process slot.
    auto slot = co_await b.process->lock();
    // Up to 100 checks with 50 ms between them, about 5 seconds on top of the 2 seconds for the
    // command. It ends early when the slot is empty, the process has exited or its state cannot be
    // read.
    for (int i = 0; i < 100 && *slot; ++i) {
      auto exited = (*slot)->child.has_exited();
      if (!exited || *exited) break;
      co_await rt::sleep(std::chrono::milliseconds(50));
    }
  }
  // `stopped` stays false when there is no process or nothing was stopped, and the singleton
  // folder is then left alone, since a browser may still be using it.
  if (b.process && co_await stop_child_in(*b.process)) stopped = true;
  // The contexts end with the browser: so do their downloads folders, once
  // no download of the browser can make one again.
  co_await b.download_folders->remove_all();
  std::optional<std::filesystem::path> profile;
  // The browser's own temporary folder goes before the caller's path, because it is the profile
  // the browser was launched with.
  if (b.temp_dir) profile = b.temp_dir->path();
  else profile = std::move(user_data_dir);
  if (stopped && profile) {
    // File removal can block, so it runs away from the runtime's workers. The path is copied into
    // the closure, and awaiting it here keeps the clean-up ahead of the removal of the profile.
    auto cleanup = [folder = *profile] { remove_chromium_singleton_folder(folder); };
    co_await rt::spawn_blocking(std::move(cleanup));
  }
  // The profile goes now, not when the last holder of a page lets go of the browser.
  if (b.temp_dir) co_await b.temp_dir->remove();
}

}  // namespace

namespace {

// Events are read only to be dropped; the first error ends the loop, and `ended` is called once
// after it. The task owns its receiver and callback, so it needs nothing from whoever started it.
rt::Task<void> wait_cdp_end(CdpEventReceiver events, std::function<void()> ended) {
  const std::optional<std::string> any_session;
  for (;;) {
    auto event = co_await next_session_event(events, any_session);
    if (!event) break;
  }
  ended();
}

rt::Task<void> wait_bidi_end(BidiEventReceiver events, std::function<void()> ended) {
  for (;;) {
    auto event = co_await next_bidi_event(events);
    if (!event) break;
  }
  ended();
}

// The parameter is a copy kept in the coroutine's frame, so the record outlives the call to
// close() even when the AnyBrowser does not.
rt::Task<void> stop_webkit_browser(WebKitBrowser b) { co_await b.close(); }

}  // namespace

// The subscription is made here, before the task is spawned, so there is no gap between this call
// and the start of the watch.
void AnyBrowser::when_disconnected(std::function<void()> ended) const {
  // A method no browser sends: the subscription only ends, with the connection.
  if (const CdpBrowser* b = cdp())
    rt::spawn(wait_cdp_end(b->transport.router()->subscribe_method("Kestrune.connectionEnd"), std::move(ended))).detach();
  else if (const BidiBrowser* b = bidi())
    rt::spawn(wait_bidi_end(b->session->transport.subscribe(), std::move(ended))).detach();
}

// Not a coroutine itself: it picks the arm and returns that arm's task. The CDP and WebKit helpers
// receive copies of the record, so their tasks do not depend on this object.
rt::Task<void> AnyBrowser::stop(std::optional<std::filesystem::path> user_data_dir) const {
  if (const CdpBrowser* b = cdp()) return stop_cdp_browser(*b, std::move(user_data_dir));
  if (const WebKitBrowser* b = webkit()) return stop_webkit_browser(*b);
  if (const BidiBrowser* b = bidi()) return b->stop();
  return nothing_to_do();
}

namespace {

// The command's failure is kept until both folders have been dealt with and is only then returned,
// so a refusal by the browser does not stop the clean-up.
rt::Task<Result<void>> close_cdp_context(CdpBrowser b, std::string context_id) {
  Json params = {{"browserContextId", context_id}};
  auto disposed = co_await b.transport.send_command("Target.disposeBrowserContext", std::move(params));
  // The context's pages are gone with it (or the browser refused): either way
  // nothing of the context downloads any more.
  co_await b.upload_folders->remove_context(context_id);
  // The last use of the id, so it may be moved here; the upload folders above still needed it.
  co_await b.download_folders->remove(std::move(context_id));
  if (!disposed) co_return std::unexpected(std::move(disposed.error()));
  co_return Result<void>{};
}

rt::Task<Result<std::string>> create_cdp_context(CdpBrowser b, std::optional<std::string> proxy_server,
                                                std::optional<std::string> proxy_bypass) {
  // Ties the context to this connection: when the connection ends, the browser disposes of the
  // context.
  Json params = {{"disposeOnDetach", true}};
  if (proxy_server) {
    params["proxyServer"] = *proxy_server;
    // A bypass list means nothing without a proxy, so it is dropped when no server is given.
    if (proxy_bypass) params["proxyBypassList"] = *proxy_bypass;
  }
  auto created = co_await b.transport.send_command("Target.createBrowserContext", std::move(params));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto id = json::as_str(json::member(*created, "browserContextId"));
  if (!id) co_return std::unexpected(CoreError::backend("No browserContextId"));
  co_return std::string(*id);
}

rt::Task<Result<std::string>> create_webkit_context(WebKitBrowser b, std::optional<std::string> proxy_server,
                                                   std::optional<std::string> proxy_bypass,
                                                   std::optional<ContextEmulationOptions> options) {
  Json params = Json::object();
  if (proxy_server) params["proxyServer"] = *proxy_server;
  if (proxy_bypass) params["proxyBypassList"] = *proxy_bypass;
  auto created = co_await b.session().send("Playwright.createContext", std::move(params));
  // WebKit's session has an error type of its own, which is converted before it leaves this layer.
  if (!created) co_return std::unexpected(created.error().into_core_error());
  auto id = json::as_str(json::member(*created, "browserContextId"));
  if (!id) co_return std::unexpected(CoreError::protocol("Playwright.createContext", "missing field `browserContextId`"));
  std::string context_id(*id);
  if (options) {
    if (options->locale) {
      // The protocol takes a list of languages; the single locale becomes a list of one, so
      // "de-DE" is sent as ["de-DE"].
      Json languages = Json::array({*options->locale});
      Json language_params = {{"browserContextId", context_id}, {"languages", std::move(languages)}};
      auto set = co_await b.session().send("Playwright.setLanguages", std::move(language_params));
      (void)set;  // the pages still get their other options
    }
    // Taken after the last co_await: a std::mutex has to be unlocked by the thread that locked it,
    // and a coroutine may resume on another one. The options are moved out here, so the locale has
    // to be read before this.
    std::lock_guard lk(b.context_options->mutex);
    b.context_options->options.insert_or_assign(context_id, std::move(*options));
  }
  co_return context_id;
}

// Forgets the stored options first, then deletes the context in the browser. The inner block
// releases the mutex before the first suspension.
rt::Task<Result<void>> close_webkit_context(WebKitBrowser b, std::string context_id) {
  {
    std::lock_guard lk(b.context_options->mutex);
    b.context_options->options.erase(context_id);
  }
  Json params = {{"browserContextId", context_id}};
  auto deleted = co_await b.session().send("Playwright.deleteContext", std::move(params));
  // The folder registry may be null for this backend. The files go whether or not the browser
  // agreed to delete the context, and its error is returned afterwards.
  if (b.upload_folders) co_await b.upload_folders->remove_context(context_id);
  if (!deleted) co_return std::unexpected(deleted.error().into_core_error());
  co_return Result<void>{};
}

}  // namespace

// The arms take different parts of the arguments: the certificate switch goes to Bidi alone and
// `options` to WebKit alone, while the proxy settings go to all three.
rt::Task<Result<std::string>> AnyBrowser::create_context(std::optional<std::string> proxy_server,
                                                         std::optional<std::string> proxy_bypass,
                                                         bool accept_insecure_certs,
                                                         std::optional<ContextEmulationOptions> options) const {
  if (const CdpBrowser* b = cdp()) return create_cdp_context(*b, std::move(proxy_server), std::move(proxy_bypass));
  if (const BidiBrowser* b = bidi())
    return b->create_user_context(std::move(proxy_server), std::move(proxy_bypass), accept_insecure_certs);
  if (const WebKitBrowser* b = webkit())
    return create_webkit_context(*b, std::move(proxy_server), std::move(proxy_bypass), std::move(options));
  return refused<std::string>(unsupported_on("create_context", kind()));
}

rt::Task<Result<void>> AnyBrowser::close_context(std::string context_id) const {
  if (const CdpBrowser* b = cdp()) return close_cdp_context(*b, std::move(context_id));
  if (const BidiBrowser* b = bidi()) return b->close_user_context(std::move(context_id));
  if (const WebKitBrowser* b = webkit()) return close_webkit_context(*b, std::move(context_id));
  return refused<void>(unsupported_on("close_context", kind()));
}

namespace {

rt::Task<Result<std::vector<AnyPage>>> list_bidi_pages(BidiBrowser b) {
  auto pages = co_await b.list_pages();
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  std::vector<AnyPage> out;
  for (auto& page : *pages) out.push_back(AnyPage(AnyPage::Bidi{std::move(page)}));
  co_return out;
}

rt::Task<Result<AnyPage>> new_bidi_page(BidiBrowser b, std::string url, std::optional<std::string> context_id,
                                        std::optional<ViewportSpec> viewport) {
  auto page = co_await b.new_page(std::move(url), std::move(context_id), viewport);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return AnyPage(AnyPage::Bidi{std::move(*page)});
}

rt::Task<Result<AnyPage>> new_webkit_page(WebKitBrowser b, std::string url, std::optional<std::string> context_id,
                                          std::optional<ViewportSpec> viewport) {
  auto page = co_await b.new_page(std::move(url), std::move(context_id), viewport);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return AnyPage(AnyPage::WebKit{std::move(*page)});
}

}  // namespace

// Unlike stop and close_context this is a coroutine, and its CDP part keeps a reference into the
// object over its suspensions, so the AnyBrowser has to outlive the task. An error for one CDP
// target fails the whole listing.
rt::Task<Result<std::vector<AnyPage>>> AnyBrowser::list_pages() const {
  if (const BidiBrowser* b = bidi()) co_return co_await list_bidi_pages(*b);
  if (const WebKitBrowser* b = webkit()) {
    std::vector<AnyPage> pages;
    for (auto& page : b->open_pages()) pages.push_back(AnyPage(AnyPage::WebKit{std::move(page)}));
    co_return pages;
  }
  if (!cdp()) co_return std::unexpected(unsupported_on("list_pages", kind()));
  const CdpBrowser& b = *cdp();
  std::vector<AnyPage> pages;
  auto targets = co_await b.transport.send_command("Target.getTargets", Json::object());
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  const Json& infos = json::member(*targets, "targetInfos");
  // An answer without a target list counts as a browser without pages, not as an error.
  if (!infos.is_array()) co_return pages;
  for (const auto& info : infos) {
    // The browser also reports targets such as workers and frames; only those of type "page"
    // become an AnyPage.
    if (!info.is_object() || json::as_str(json::member(info, "type")) != "page") continue;
    std::string target_id(json::as_str(json::member(info, "targetId")).value_or(""));
    std::optional<std::string> session_id;
    bool set_up = false;
    // Found when the target was created through new_page or seen by an earlier listing. Its
    // session is used again, and the set-up below is skipped.
    if (auto recorded = b.target_sessions->find(target_id)) {
      session_id = std::move(*recorded);
    } else {
      Json attach_params = {{"flatten", true}, {"targetId", target_id}};
      auto attached = co_await b.transport.send_command("Target.attachToTarget", std::move(attach_params));
      if (!attached) co_return std::unexpected(std::move(attached.error()));
      if (auto s = json::as_str(json::member(*attached, "sessionId"))) session_id = std::string(*s);
      b.target_sessions->insert(target_id, session_id);
      // Marks a session that was opened just now, whose domains still have to be enabled.
      set_up = true;
    }
    // The record (its navigation state and event receivers) exists before the
    // session's set-up enables the page's domains.
    auto folder = b.download_folders->folder(std::nullopt);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto page = CdpPage::create({.transport = b.transport,
                                 .target_id = target_id,
                                 .session_id = session_id,
                                 .downloads_dir = std::move(*folder),
                                 .upload_folders = b.upload_folders,
                                 .out_of_process_frames = b.out_of_process_frames});
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (set_up) {
      // The frame targets its session attaches are the page's to set up.
      spawn_frame_session_task(*page);
      // Only the session is given: unlike in new_page there is no engine script, no viewport and
      // no resume, as the page is already running.
      SessionSetup setup{.session_id = session_id};
      if (auto r = co_await CdpPage::init_session(b.transport, std::move(setup)); !r)
        co_return std::unexpected(std::move(r.error()));
      // Frames the browser runs in processes of their own were attached by
      // that set-up: their sessions answer before the page is handed out.
      co_await await_frame_sessions(*page, target_id);
    }
    // The page has its document already: its frame tree gives the main frame
    // and the frames, so that URL and evaluation answer before any navigation.
    // A tree that cannot be read leaves them to the frame events.
    AnyPage adopted = wrap(kind(), *page);
    // `adopted` is a view of the same record as `page`, so what is set through one is seen through
    // the other. A failed or empty tree is passed over without an error.
    if (auto frames = co_await adopted.frame_tree(); frames && !frames->empty()) {
      for (const FrameInfo& frame : *frames)
        if (!frame.parent_frame_id) page->main_frame_id->set(frame.frame_id);
      adopted.frame_cache()->attach_all(*frames);
    }
    pages.push_back(std::move(adopted));
  }
  co_return pages;
}

// Like list_pages, this keeps a reference into the object while suspended, so the AnyBrowser has
// to live until the task is done.
rt::Task<Result<AnyPage>> AnyBrowser::new_page(std::string url, std::optional<std::string> context_id,
                                               std::optional<ViewportSpec> viewport) const {
  if (const BidiBrowser* b = bidi()) co_return co_await new_bidi_page(*b, std::move(url), std::move(context_id), viewport);
  if (const WebKitBrowser* b = webkit())
    co_return co_await new_webkit_page(*b, std::move(url), std::move(context_id), viewport);
  if (!cdp()) co_return std::unexpected(unsupported_on("new_page", kind()));
  const CdpBrowser& b = *cdp();
  std::string target_id;
  auto session_id = co_await create_attached_target(b, context_id, target_id);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  std::optional<Json> metrics;
  // The viewport is used twice: turned into device metrics for the page's record, and passed as it
  // is to the session's set-up.
  if (viewport) metrics = device_metrics_params(*viewport);
  auto folder = b.download_folders->folder(context_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The record, with its navigation state registered, exists before the
  // target is released, so the first navigation's events are not missed.
  auto page = CdpPage::create({.transport = b.transport,
                               .target_id = target_id,
                               .session_id = *session_id,
                               .browser_context_id = context_id,
                               .engine_installed = true,
                               .device_metrics = metrics,
                               .downloads_dir = std::move(*folder),
                               .upload_folders = b.upload_folders,
                               .out_of_process_frames = b.out_of_process_frames});
  if (!page) co_return std::unexpected(std::move(page.error()));
  // A page's main frame has its target's id.
  page->main_frame_id->set(target_id);
  // The frame targets its session attaches are the page's to set up.
  spawn_frame_session_task(*page);
  // The record above already says that the engine is installed; the script given here makes that
  // true. It travels in the same set-up as `resume`, which lets the waiting target go on.
  SessionSetup session_setup{.session_id = *session_id,
                             .init_script = cdp_engine_source(),
                             .viewport = viewport,
                             .resume = true};
  auto setup = co_await CdpPage::init_session(b.transport, std::move(session_setup));
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  // The target was created on "about:blank", so for that address or an empty one the page is
  // already where it should be.
  if (!url.empty() && url != "about:blank") {
    // Waits for the load event for at most 30 seconds and sends no referrer. An error makes the
    // whole call fail, and the caller gets no page.
    auto nav = co_await goto_url(*page, url, std::nullopt, WaitUntil::Load, 30000);
    if (!nav) co_return std::unexpected(std::move(nav.error()));
  }
  co_return wrap(kind(), std::move(*page));
}

// Bidi and WebKit pages are handed to their own machinery and return early; the rest of the
// function builds the CDP tasks from the page's shared state.
void spawn_page_event_tasks(const AnyPage& page, const ContextHandlers& handlers) {
  if (const BidiPage* p = page.bidi()) {
    spawn_bidi_page_events(*p, handlers.logs, PageEventLists{handlers.dialogs, handlers.file_choosers, handlers.downloads});
    return;
  }
  if (const WebKitPage* p = page.webkit()) {
    // The page's own event task runs from its creation; it takes the context's
    // logs, and its file choosers reach the context's waits.
    p->adopt_logs(handlers.logs);
    // The closure holds the context's list by shared pointer, so the list lives as long as the
    // handler does, and it passes back the answer of notify.
    p->state()->file_choosers->push(
        [context = handlers.file_choosers](const std::shared_ptr<FileChooser>& chooser) { return context->notify(chooser); });
    return;
  }
  const CdpPage* p = page.cdp();
  // The check makes a second call for the same page do nothing; without it, events would be
  // handled and published twice.
  if (!p || p->event_tasks->running()) return;
  // Subscriptions made earlier for this page are used when there are some, so that events since
  // then are not lost. A fresh subscription only hears what comes from now on.
  auto subscriptions = p->event_tasks->take();
  if (!subscriptions) subscriptions = CdpPageSubscriptions::subscribe(*p->transport.router());
  // Starts with the target's id, which is also the id of the main frame. The set is shared with
  // the tasks.
  auto frames = std::make_shared<FrameIdSet>();
  frames->add(*p->target_id);
  // Gathers pointers to the page's own cells and counters, so what the tasks change is seen by
  // each copy of the page. The page itself is looked up through its slot on each call instead of
  // being held.
  CdpPageEventSources sources{
      .connection = p->transport,
      .session_id = *p->session_id,
      .page = [slot = p->cells.page_slot] { return slot.get(); },
      .events = p->cells.event_context,
      .logs = handlers.logs,
      .dialogs = handlers.dialogs,
      .file_choosers = handlers.file_choosers,
      .downloads = handlers.downloads,
      .downloads_folder = p->downloads_dir.path().native(),
      .browser_context_id = *p->browser_context_id,
      .execution_contexts = p->execution_contexts,
      .navigation_request = p->navigation_request,
      .frames = std::move(frames),
      .requests_in_flight = p->requests_in_flight,
      .make_element = nullptr,
      .page_gone = p->gone,
      .frame_cache = p->cells.frame_cache,
  };
  // Kept in the record that the page's copies share, which is where the running() check above
  // looks on a later call.
  p->event_tasks->set_tasks(spawn_cdp_page_event_tasks(std::move(sources), std::move(*subscriptions)));
}

}  // namespace kestrune
