// History, reload, document content, close, emulation and the event switches
// of the backend-neutral page. Each public member copies the backend record
// into its task, so the task never depends on the caller's AnyPage staying alive.
#include <utility>

#include <fmt/format.h>

#include "backend/cdp/frame_sessions.hpp"
#include "backend/cdp/emulation.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/router.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_bidi.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"
#include "backend/webkit/connection.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// ---- Navigation -------------------------------------------------------------------------

rt::Task<Result<std::shared_ptr<Response>>> cdp_reload(CdpPage page, WaitUntil wait_until, uint64_t timeout_ms) {
  co_return co_await reload_page(page, wait_until, timeout_ms);
}

// The main frame id: the page's cell, else the frame tree's root (kept in the cell).
rt::Task<Result<std::string>> cdp_main_frame_id(const CdpPage& page) {
  // An empty id in the cell counts as unknown, so both an empty cell and an empty string lead to
  // asking the browser. The page comes in by reference, so the awaiting caller must keep it alive
  // until this task ends.
  if (auto known = page.main_frame_id->get(); known && !known->empty()) co_return std::move(*known);
  auto tree = co_await page.send("Page.getFrameTree", nlohmann::json::object());
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto id = json::as_str(json::member(json::member(json::member(*tree, "frameTree"), "frame"), "id"));
  if (!id) co_return std::unexpected(CoreError::protocol("Page.getFrameTree", "no main frame"));
  page.main_frame_id->set(std::string(*id));
  // The answer is read back from the cell, so the caller gets whatever the cell holds after the
  // write; the tree's own id serves only if the cell reads as empty.
  co_return page.main_frame_id->get().value_or(std::string(*id));
}

// Replaces the markup of one frame. A missing frame and an empty frame id both mean the main
// frame, whose id is then looked up.
rt::Task<Result<void>> cdp_set_content(CdpPage page, std::string html, std::optional<std::string> frame) {
  // The id is held in a Result so that the lookup below can put its error in the same variable. It
  // starts out holding a value, which makes the emptiness test on the next line valid.
  Result<std::string> frame_id = std::move(frame).value_or(std::string());
  if (frame_id->empty()) frame_id = co_await cdp_main_frame_id(page);
  if (!frame_id) co_return std::unexpected(std::move(frame_id.error()));
  // A frame the browser runs in another process takes it through its own session.
  CdpPage target = page_for_frame(page, *frame_id);
  // The id is moved out here, so the session for the frame has to be chosen before this line.
  nlohmann::json params{{"frameId", std::move(*frame_id)}, {"html", std::move(html)}};
  co_return co_await send_discarding(target, "Page.setDocumentContent", std::move(params));
}

// Reads the markup as the page's script sees it now, not as the server sent it. Asking for the
// result by value brings the string itself back instead of a handle to a remote object.
rt::Task<Result<std::string>> cdp_content(CdpPage page) {
  nlohmann::json params{{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}};
  auto reply = co_await page.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply with no string at result.value gives an empty string, not an error.
  auto text = json::as_str(json::member(*reply, {"result", "value"}));
  co_return text ? std::string(*text) : std::string();
}

rt::Task<Result<void>> cdp_close(CdpPage page, bool run_before_unload) {
  // The exchange lets exactly one caller do the closing. A second call, even one made while the
  // first is still waiting for the browser, returns success at once and emits nothing.
  if (page.cells.closed->exchange(true)) co_return Result<void>{};
  // A crashed page runs no handler of its own: only the browser can close it.
  bool crashed = false;
  {
    // The inner block frees the lock before the first co_await below. Held across a suspension, it
    // could block whatever else needs the navigation state until the browser answers.
    auto lock = page.navigation_state->lock();
    crashed = page.navigation_state->state.crashed;
  }
  // Page.close goes through the page's own session and lets its beforeunload handlers run, while
  // Target.closeTarget skips them. Both replies are dropped, so the function reports success on
  // either path.
  if (run_before_unload && !crashed) {
    // The page reads closed from here on, so its own sending is shut.
    (void)co_await page.transport.send_command("Page.close", nlohmann::json::object(), *page.session_id);
  } else {
    // The command names its target by id and is sent without a session id, so it does not depend
    // on the page's own session still answering.
    nlohmann::json params{{"targetId", *page.target_id}};
    (void)co_await page.transport.send_command("Target.closeTarget", std::move(params));
    page.gone->set();
    // Files the page was given go with it.
    co_await page.upload_folders->remove_page(*page.target_id);
  }
  page.cells.event_context.emit(PageEvent{PageEvent::Kind::Close, std::monostate{}});
  co_return Result<void>{};
}

// Tells whether the browser still knows the context. Depth 0 asks for the root alone, without its
// children, and any error in reply reads as "does not exist".
rt::Task<bool> bidi_context_exists(BidiPage page) {
  nlohmann::json params{{"root", *page.context_id}, {"maxDepth", 0}};
  auto tree = co_await page.send_command("browsingContext.getTree", std::move(params));
  co_return tree.has_value();
}

// The closed flag is only read on entry and is set near the end, unlike in cdp_close. A close that
// fails or is turned down by a prompt therefore leaves the page marked open, and a later call asks
// the browser again.
rt::Task<Result<void>> bidi_close(BidiPage page, bool run_before_unload) {
  // A closed page's context is gone: a second close would fail "no such frame".
  if (page.cells.closed->load()) co_return Result<void>{};
  nlohmann::json params{{"context", *page.context_id}, {"promptUnload", run_before_unload}};
  auto closed = co_await page.send_command("browsingContext.close", std::move(params));
  // A page whose browsing context went meanwhile (with its user context or
  // its browser) is closed already: that is no failure of this close.
  if (!closed && !closed.error().is_target_closed()) co_return std::unexpected(std::move(closed.error()));
  // The check is made only after a successful reply. If the close failed because the target was
  // already closed, there is nothing left to ask about.
  if (run_before_unload && closed) {
    // A dismissed beforeunload prompt keeps the page open, though Firefox
    // answers the close all the same.
    auto exists = bidi_context_exists(page);
    // The page stayed open, so this returns success without setting gone or closed, without a
    // Close event and without any clean-up.
    if (co_await std::move(exists)) co_return Result<void>{};
  }
  page.gone->set();
  // Two closes can both pass the test at the top while waiting for the browser. The exchange lets
  // only one of them emit the Close event.
  if (!page.cells.closed->exchange(true)) page.cells.event_context.emit(PageEvent{PageEvent::Kind::Close, std::monostate{}});
  co_await bidi_remove_data_collector(page);
  // Files the page was given go with it.
  co_await page.upload_folders->remove_all();
  co_return Result<void>{};
}

rt::Task<Result<std::shared_ptr<Response>>> webkit_reload(WebKitPage page, WaitUntil wait_until, uint64_t timeout_ms) {
  // The page's method takes the timeout before the wait condition, the reverse of this function's
  // parameters.
  co_return co_await page.reload(timeout_ms, wait_until);
}

// The method is a protocol command name, "Page.goBack" or "Page.goForward", where the other
// backends take a signed step through the history.
rt::Task<Result<std::shared_ptr<Response>>> webkit_history(WebKitPage page, std::string method, WaitUntil wait_until,
                                                           uint64_t timeout_ms) {
  co_return co_await page.go_history(std::move(method), timeout_ms, wait_until);
}

rt::Task<Result<void>> webkit_set_viewport(WebKitPage page, ViewportSpec viewport) {
  co_return co_await page.set_viewport(viewport);
}

rt::Task<Result<void>> webkit_close(WebKitPage page, bool run_before_unload) {
  // The page's close hands back no result to pass on, so this arm reports success once it has
  // finished.
  co_await page.close(run_before_unload);
  co_return Result<void>{};
}

// ---- Emulation --------------------------------------------------------------------------

rt::Task<Result<void>> cdp_emulate_media(CdpPage page, MediaRecord media) {
  co_return co_await emulate_media(page, std::move(media));
}

rt::Task<Result<void>> cdp_set_viewport(CdpPage page, ViewportSpec viewport) {
  co_return co_await set_page_viewport(page, viewport);
}

rt::Task<Result<void>> cdp_set_extra_http_headers(CdpPage page, std::map<std::string, std::string> headers) {
  // Starting from an explicit object makes an empty header map travel as {} and not as null. The
  // command replaces the extra headers set before, so an empty map clears them.
  nlohmann::json map = nlohmann::json::object();
  for (auto& [name, value] : headers) map[name] = std::move(value);
  nlohmann::json params{{"headers", std::move(map)}};
  co_return co_await send_discarding(page, "Network.setExtraHTTPHeaders", std::move(params));
}

// ---- Event switches ---------------------------------------------------------------------

rt::Task<Result<void>> cdp_enable_file_chooser_interception(CdpPage page) {
  co_return co_await page.intercept_file_chooser();
}

rt::Task<Result<void>> cdp_enable_download_events(CdpPage page) { co_return co_await page.enable_downloads(); }

// Asked again every time: a target the page moved to has not been told yet.
rt::Task<Result<void>> webkit_enable_file_chooser_interception(WebKitPage page) {
  nlohmann::json params{{"enabled", true}};
  auto sent = co_await page.current_route().send("Page.setInterceptFileChooserDialog", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

}  // namespace

const EventTaskContext& AnyPage::event_context() const {
  return cells().event_context;
}

// Like the members below, this is no coroutine: the arm is chosen during the call and the caller
// receives that arm's task. When no backend record matches, the task carries an error naming the
// operation and the backend kind.
rt::Task<Result<std::shared_ptr<Response>>> AnyPage::reload(WaitUntil wait_until, uint64_t timeout_ms) const {
  if (const CdpPage* p = cdp()) return cdp_reload(*p, wait_until, timeout_ms);
  if (const BidiPage* p = bidi()) return p->reload(wait_until, timeout_ms);
  if (const WebKitPage* p = webkit()) return webkit_reload(*p, wait_until, timeout_ms);
  return refused<std::shared_ptr<Response>>(unsupported_on("reload", kind()));
}

// One step back is -1 for CDP and BiDi, which share an offset-based call for both directions.
rt::Task<Result<std::shared_ptr<Response>>> AnyPage::go_back(WaitUntil wait_until, uint64_t timeout_ms) const {
  if (const CdpPage* p = cdp()) return go_history(*p, -1, wait_until, timeout_ms);
  if (const BidiPage* p = bidi()) return p->traverse_history(-1, timeout_ms, wait_until);
  if (const WebKitPage* p = webkit()) return webkit_history(*p, "Page.goBack", wait_until, timeout_ms);
  return refused<std::shared_ptr<Response>>(unsupported_on("go_back", kind()));
}

rt::Task<Result<std::shared_ptr<Response>>> AnyPage::go_forward(WaitUntil wait_until, uint64_t timeout_ms) const {
  if (const CdpPage* p = cdp()) return go_history(*p, +1, wait_until, timeout_ms);
  if (const BidiPage* p = bidi()) return p->traverse_history(1, timeout_ms, wait_until);
  if (const WebKitPage* p = webkit()) return webkit_history(*p, "Page.goForward", wait_until, timeout_ms);
  return refused<std::shared_ptr<Response>>(unsupported_on("go_forward", kind()));
}

namespace {

// The page reference is used only while the arm is being picked, so it need not outlive this call.
// The html and frame id are moved into one arm at most.
rt::Task<Result<void>> set_content_arm(const AnyPage& page, std::string html, std::optional<std::string> frame_id) {
  if (const CdpPage* p = page.cdp()) return cdp_set_content(*p, std::move(html), std::move(frame_id));
  if (const WebKitPage* p = page.webkit()) return webkit_set_content(*p, std::move(html), std::move(frame_id));
  if (const BidiPage* p = page.bidi()) return bidi_set_content(*p, std::move(html), std::move(frame_id));
  return refused<void>(unsupported_on("set_content", page.kind()));
}

}  // namespace

rt::Task<Result<void>> AnyPage::set_content(std::string html, std::optional<std::string> frame_id) const {
  // The id is needed twice, by the frame wrapper and by the arm. It is copied first because
  // function arguments are evaluated in no fixed order, and the move on the next line could
  // otherwise empty it before it is read.
  std::optional<std::string> frame(frame_id);
  return in_attached_frame(*this, frame, set_content_arm(*this, std::move(html), std::move(frame_id)));
}

rt::Task<Result<std::string>> AnyPage::content() const {
  if (const CdpPage* p = cdp()) return cdp_content(*p);
  if (const WebKitPage* p = webkit()) return webkit_content(*p);
  if (const BidiPage* p = bidi()) return bidi_content(*p);
  return refused<std::string>(unsupported_on("content", kind()));
}

// The flag travels differently by backend: CDP uses it to choose between two commands, BiDi sends
// it as promptUnload, and WebKit hands it to the page's own close.
rt::Task<Result<void>> AnyPage::close(bool run_before_unload) const {
  if (const CdpPage* p = cdp()) return cdp_close(*p, run_before_unload);
  if (const WebKitPage* p = webkit()) return webkit_close(*p, run_before_unload);
  if (const BidiPage* p = bidi()) return bidi_close(*p, run_before_unload);
  return refused<void>(unsupported_on("close", kind()));
}

rt::Task<Result<void>> AnyPage::emulate_media(MediaRecord media) const {
  if (const CdpPage* p = cdp()) return cdp_emulate_media(*p, std::move(media));
  if (const WebKitPage* p = webkit()) return webkit_emulate_media(*p, std::move(media));
  if (const BidiPage* p = bidi()) return p->emulate_media(std::move(media));
  return refused<void>(unsupported_on("emulate_media", kind()));
}

rt::Task<Result<void>> AnyPage::set_viewport(ViewportSpec viewport) const {
  if (const CdpPage* p = cdp()) return cdp_set_viewport(*p, viewport);
  if (const WebKitPage* p = webkit()) return webkit_set_viewport(*p, viewport);
  if (const BidiPage* p = bidi()) return p->set_viewport(viewport);
  return refused<void>(unsupported_on("set_viewport", kind()));
}

rt::Task<Result<void>> AnyPage::set_extra_http_headers(std::map<std::string, std::string> headers) const {
  if (const CdpPage* p = cdp()) return cdp_set_extra_http_headers(*p, std::move(headers));
  if (const WebKitPage* p = webkit()) return webkit_set_extra_http_headers(*p, std::move(headers));
  if (const BidiPage* p = bidi()) return p->set_extra_headers(std::move(headers));
  return refused<void>(unsupported_on("set_extra_http_headers", kind()));
}

rt::Task<Result<void>> AnyPage::enable_file_chooser_interception() const {
  if (const CdpPage* p = cdp()) return cdp_enable_file_chooser_interception(*p);
  if (const WebKitPage* p = webkit()) return webkit_enable_file_chooser_interception(*p);
  // Firefox reports every file dialog of a page: its connection listens to them all.
  if (bidi()) return succeeded();
  return refused<void>(unsupported_on("enable_file_chooser_interception", kind()));
}

// Only the CDP arm has anything to do here; the WebKit and BiDi arms succeed at once without
// contacting the browser.
rt::Task<Result<void>> AnyPage::enable_download_events() const {
  if (const CdpPage* p = cdp()) return cdp_enable_download_events(*p);
  if (webkit()) return succeeded();
  // A Firefox page's downloads are allowed into its folder when the page is set up.
  if (bidi()) return succeeded();
  return refused<void>(unsupported_on("enable_download_events", kind()));
}

}  // namespace kestrune
