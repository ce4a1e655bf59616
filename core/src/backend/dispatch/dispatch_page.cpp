// The page and element operations of the backend-neutral layer. Each public
// member copies the backend record into its task, so the task never depends on
// the caller's AnyPage staying alive.
#include <algorithm>

#include <fmt/format.h>

#include "backend/cdp/engine.hpp"
#include "backend/cdp/evaluation.hpp"
#include "backend/cdp/message.hpp"
#include "backend/cdp/navigation.hpp"
#include "backend/cdp/reply.hpp"
#include "backend/cdp/utility.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "backend/dispatch/dispatch_arms.hpp"
#include "backend/dispatch/dispatch_bidi.hpp"
#include "backend/bidi/evaluation.hpp"
#include "backend/dispatch/dispatch_webkit.hpp"
#include "backend/webkit/page_state.hpp"
#include "events/frame_cache.hpp"
#include "backend/cdp/frame_sessions.hpp"
#include "events/frame_tree.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "runtime/notify.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// ---- Dispatch helpers ------------------------------------------------------------------

AnyElement cdp_element_in(BackendKind kind, CdpElement element) {
  // Both CDP transports use the same CdpElement, so the kind decides which arm wraps it. Every
  // kind other than CdpPipe ends up as CdpRaw, so callers must pass the kind of a CDP page.
  if (kind == BackendKind::CdpPipe) return AnyElement(AnyElement::CdpPipe{std::move(element)});
  return AnyElement(AnyElement::CdpRaw{std::move(element)});
}

// Waits for a navigation that an action may have started. The two counts are taken with
// `navigation_counters` before the action. With 3 and 3 before it, a started count still at 3
// returns at once; a started count of 4 waits until the navigated count leaves 3. A crash or the
// deadline ends the wait too, and since the task returns void the caller can't tell these endings
// apart.
rt::Task<void> cdp_wait_navigation_settled(CdpPage page, uint64_t started_before, uint64_t navigated_before,
                                           uint64_t timeout_ms) {
  auto& locked = *page.navigation_state;
  {
    // The block drops the lock before the loop suspends. Held across an await, it would shut out
    // whoever has to update the counts this function waits for.
    auto lk = locked.lock();
    if (locked.state.started_count == started_before) co_return;
  }
  // Computed once for the whole loop, so wake-ups for unrelated changes don't extend the total
  // wait.
  const auto deadline = navigation_deadline(timeout_ms);
  for (;;) {
    // Armed before the look, so a change between the look and the wait still wakes it.
    auto notified = page.navigation_notify->notified();
    {
      auto lk = locked.lock();
      // Any difference from the earlier count is enough, so several navigations in a row also end
      // the wait. A crashed page is let go because it will not commit the navigation.
      if (locked.state.crashed || locked.state.navigated_count != navigated_before) co_return;
    }
    auto woken = co_await rt::with_deadline(deadline, notified.wait());
    // Running out of time is not an error here; the caller simply carries on.
    if (!woken) co_return;
  }
}

rt::Task<Result<std::optional<std::string>>> cdp_title(CdpPage page) {
  // `returnByValue` makes the browser send the string itself, which is then found under
  // `result.value`, instead of a handle to a remote object.
  nlohmann::json params{{"expression", "document.title"}, {"returnByValue", true}};
  auto reply = co_await page.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // An empty title is still a string and comes back as a present, empty value; a reply without a
  // string gives an empty optional, not an error. The text is copied because the reply ends with
  // this coroutine.
  if (auto title = json::as_str(json::member(*reply, {"result", "value"})))
    co_return std::optional<std::string>(std::string(*title));
  co_return std::optional<std::string>();
}

// Turns a missing value into JSON null, so callers of the evaluate functions can't tell an
// expression without a value from one that gave null.
nlohmann::json value_or_null(std::optional<nlohmann::json> v) { return v ? std::move(*v) : nlohmann::json(nullptr); }

rt::Task<Result<nlohmann::json>> cdp_evaluate(CdpPage page, std::string expression) {
  auto value = co_await evaluate(page, std::move(expression));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return value_or_null(std::move(*value));
}

rt::Task<Result<nlohmann::json>> cdp_evaluate_in_frame(CdpPage page, std::string expression, std::string frame_id) {
  // The order flips here: this function takes the expression first, `evaluate_in_frame` the frame
  // id first. Both are strings, so a mix-up would still compile.
  auto value = co_await evaluate_in_frame(page, std::move(frame_id), std::move(expression));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return value_or_null(std::move(*value));
}

rt::Task<Result<AnyElement>> cdp_evaluate_to_element(BackendKind kind, CdpPage page, std::string expression,
                                                     std::optional<std::string> frame_id) {
  auto element = co_await evaluate_to_element(page, std::move(expression), std::move(frame_id));
  if (!element) co_return std::unexpected(std::move(element.error()));
  // The kind travels along because a CdpPage alone does not say which of the two CDP arms the
  // element belongs to.
  co_return cdp_element_in(kind, std::move(*element));
}

// The `window.name` of a frame when it is a non-empty text.
rt::Task<std::optional<std::string>> frame_window_name(CdpPage page, std::string frame_id) {
  auto value = co_await evaluate_in_frame(page, std::move(frame_id), "window.name");
  // Covers a failed evaluation and a missing value alike. The name is an extra for the frame list,
  // so a frame that can't answer just stays unnamed.
  if (!value || !*value) co_return std::nullopt;
  auto name = json::as_str(**value);
  if (!name || name->empty()) co_return std::nullopt;
  co_return std::string(*name);
}

// Builds the list in three steps: the tree of the page's own session, then frames known from other
// sessions, then names for child frames that have none. Just a failed `Page.getFrameTree` makes
// the call fail; problems in the later name lookups are absorbed.
rt::Task<Result<std::vector<FrameInfo>>> cdp_frame_tree(CdpPage page) {
  auto reply = co_await page.send("Page.getFrameTree", nlohmann::json::object());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::vector<FrameInfo> frames;
  // A reply without `frameTree` adds nothing and is not treated as an error.
  if (const nlohmann::json* tree = json::find(*reply, "frameTree")) flatten_cdp_frame_tree(*tree, frames);
  // The page's session lists no frame the browser runs in another process:
  // those come from their own sessions' records.
  if (page.frame_sessions) {
    for (FrameInfo& frame : page.frame_sessions->frames()) {
      // A frame can be known to both sources. The entry from the page's own tree wins, and the
      // other one is skipped by its id.
      const bool listed = std::any_of(frames.begin(), frames.end(),
                                      [&](const FrameInfo& f) { return f.frame_id == frame.frame_id; });
      if (!listed) frames.push_back(std::move(frame));
    }
  }

  // Child frames without a name: their window.name, looked up concurrently.
  std::vector<std::size_t> unnamed;
  // Runs parallel to `unnamed`: lookup k belongs to `frames[unnamed[k]]`. If frames 2 and 3 lack a
  // name, `unnamed` is {2, 3} and the second lookup writes to frame 3. The frames must not be
  // reordered or erased until the joins below are done.
  std::vector<rt::JoinHandle<std::optional<std::string>>> lookups;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A frame without a parent is a main frame and is left out even when its name is empty.
    if (!frames[i].parent_frame_id || !frames[i].name.empty()) continue;
    unnamed.push_back(i);
    // All lookups are started before the first one is joined, so the wait is about as long as the
    // slowest lookup and not the sum of them.
    lookups.push_back(rt::spawn(frame_window_name(page, frames[i].frame_id)));
  }
  for (std::size_t k = 0; k < lookups.size(); ++k) {
    auto name = co_await lookups[k].join();
    // The outer test asks whether the lookup task delivered a result, the inner one whether it
    // found a name. If either fails, the name stays empty.
    if (name && *name) frames[unnamed[k]].name = std::move(**name);
  }
  co_return frames;
}

// Turns a backend node id into an element by letting the browser create a remote object for the
// node. The label plays no part in the lookup; it only appears in the error text.
rt::Task<Result<AnyElement>> cdp_element_from_backend_node(BackendKind kind, CdpPage page, std::string label,
                                                           int64_t backend_node_id) {
  nlohmann::json params{{"backendNodeId", backend_node_id}};
  auto reply = co_await page.send("DOM.resolveNode", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto object_id = json::as_str(json::member(*reply, {"object", "objectId"}));
  // An error reply was already passed on above. This is the other case, a successful reply that
  // names no object, and it is reported as a ref that no longer holds.
  if (!object_id)
    co_return std::unexpected(CoreError::protocol("DOM.resolveNode", fmt::format("Ref '{}' no longer valid.", label)));
  // A remote object id belongs to the session that resolved it, so the element is tied to this
  // page's session.
  co_return cdp_element_in(kind, CdpElement::from_object_id(page.transport, page.session_id, std::string(*object_id)));
}

rt::Task<Result<std::shared_ptr<Response>>> webkit_goto(WebKitPage page, std::string url,
                                                        std::optional<std::string> referrer, WaitUntil wait_until,
                                                        uint64_t timeout_ms) {
  // The WebKit page takes the timeout before the wait condition, the reverse of this function's
  // own order.
  co_return co_await page.goto_url(std::move(url), std::move(referrer), timeout_ms, wait_until);
}

rt::Task<Result<std::vector<FrameInfo>>> webkit_frame_tree(WebKitPage page) { co_return co_await page.frame_tree(); }

rt::Task<Result<void>> cdp_call_function(CdpElement element, std::string function_declaration) {
  co_return co_await element.call_function(std::move(function_declaration));
}

}  // namespace

// ---- Elements ------------------------------------------------------------------------

BackendKind AnyElement::kind() const { return kind_of(value_); }

// Merges the two CDP arms, as they hold the same element type and most callers don't care about
// the transport. The pointer leads into this AnyElement and is good only while that object lives
// unchanged.
const CdpElement* AnyElement::cdp() const {
  if (auto e = arm_of<CdpPipe>(value_)) return &e->element;
  if (auto e = arm_of<CdpRaw>(value_)) return &e->element;
  return nullptr;
}

const WebKitElement* AnyElement::webkit() const {
  if (auto e = arm_of<WebKit>(value_)) return &e->element;
  return nullptr;
}

const BidiElement* AnyElement::bidi() const {
  if (auto e = arm_of<Bidi>(value_)) return &e->element;
  return nullptr;
}

rt::Task<Result<void>> AnyElement::call_js_fn(std::string function_declaration) const {
  if (const WebKitElement* e = webkit()) return webkit_element_call(*e, std::move(function_declaration));
  if (const CdpElement* e = cdp()) return cdp_call_function(*e, std::move(function_declaration));
  if (const BidiElement* e = bidi()) return bidi_call_js_fn(*e, std::move(function_declaration));
  return refused<void>(unsupported_on("call_js_fn", kind()));
}

// ---- Page accessors ------------------------------------------------------------------

const PageCells& AnyPage::cells() const {
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // handed out would dangle. Each arm of the variant has to offer `page.cells` for this to
  // compile.
  return std::visit([](const auto& arm) -> const PageCells& { return arm.page.cells; }, value_);
}

// The acquire load pairs with the exchange in `end`, so a thread that sees the page closed also
// sees what was written before, such as the close reason.
bool AnyPage::is_closed() const { return cells().closed->load(std::memory_order_acquire); }

bool AnyPage::frame_events_complete() const { return cdp() != nullptr; }

Result<void> AnyPage::websocket_events() const {
  if (bidi())
    return std::unexpected(CoreError::unsupported(
        "WebSocket events are not available on the BiDi backend: Firefox's WebDriver BiDi reports a WebSocket's "
        "handshake request but no WebSocket, frame or close events"));
  return Result<void>{};
}

// Wider than `is_closed`: a CDP or BiDi page also counts as ended once its `gone` signal is set,
// even if the closed flag has not followed yet. For WebKit the closed flag alone decides.
bool AnyPage::has_ended() const {
  if (is_closed()) return true;
  if (const CdpPage* page = cdp()) return page->gone->is_set();
  // Firefox's connection ends without a word about its pages.
  if (const BidiPage* page = bidi()) return page->gone->is_set() || page->session->transport.is_closed();
  return false;
}

// The order counts: the reason is stored first, then `gone` is set, then the closed flag. Whoever
// is woken by `gone` can therefore already read the reason. Without a reason nothing is stored.
void AnyPage::end(std::optional<std::string> reason) const {
  if (reason) cells().close_reason->give(std::move(*reason));
  if (const CdpPage* page = cdp()) page->gone->set();
  if (const BidiPage* page = bidi()) page->gone->set();
  if (const WebKitPage* page = webkit()) {
    // The WebKit page runs its own ending, so the flag and the event below are left to it.
    page->end();
    return;
  }
  // The exchange lets one caller through: the first call reads false and emits Close, a second one
  // reads true and emits nothing. Ending a page twice thus gives no second event from here.
  if (!cells().closed->exchange(true)) cells().event_context.emit(PageEvent{PageEvent::Kind::Close, std::monostate{}});
}

Result<AsyncTempDir> AnyPage::upload_folder() const {
  if (const CdpPage* page = cdp()) return page->upload_folders->folder(*page->browser_context_id, *page->target_id);
  if (const WebKitPage* page = webkit()) {
    const auto& st = page->state();
    // A WebKit page without an upload folder store falls through: the BiDi test fails too, and the
    // call ends in the unsupported error.
    if (st->upload_folders) return st->upload_folders->folder(st->browser_context_id, st->page_proxy_id);
  }
  if (const BidiPage* page = bidi()) return page->upload_folders->folder(*page->user_context, *page->context_id);
  return std::unexpected(unsupported_on("upload_folder", kind()));
}

std::size_t AnyPage::requests_in_flight() const {
  if (const CdpPage* page = cdp()) return page->requests_in_flight->count();
  if (const BidiPage* page = bidi()) return page->requests_in_flight->count();
  // WebKit pages land here, so a zero from them means that nothing is counted and not that the
  // network is idle.
  return 0;
}

std::optional<std::string> AnyPage::main_frame_id() const {
  if (const CdpPage* page = cdp()) return page->main_frame_id->get();
  if (const WebKitPage* page = webkit()) return page->main_frame_id();
  // A top-level browsing context is its own main frame.
  if (const BidiPage* page = bidi()) return *page->context_id;
  return std::nullopt;
}

// Like the accessors after it, this returns a reference into the cells of this AnyPage. A caller
// that needs the object for longer has to copy the shared pointer.
const std::shared_ptr<FrameCache>& AnyPage::frame_cache() const { return cells().frame_cache; }

const WeakPageSlot& AnyPage::weak_page_slot() const { return cells().page_slot; }

const std::shared_ptr<PageEventHub>& AnyPage::event_hub() const { return cells().event_hub; }

const std::shared_ptr<std::atomic<bool>>& AnyPage::frame_tracking_started() const {
  return cells().frame_tracking_started;
}

// ---- Navigation ----------------------------------------------------------------------

rt::Task<Result<std::shared_ptr<Response>>> AnyPage::goto_url(std::string url, std::optional<std::string> referrer,
                                                              WaitUntil wait_until, uint64_t timeout_ms) const {
  if (const CdpPage* p = cdp())
    return kestrune::goto_url(*p, std::move(url), std::move(referrer), wait_until, timeout_ms);
  // BiDi, like WebKit's own `goto_url`, wants the timeout before the wait condition, while the CDP
  // function above takes them the other way round.
  if (const BidiPage* p = bidi()) return p->goto_url(std::move(url), std::move(referrer), timeout_ms, wait_until);
  if (const WebKitPage* p = webkit()) return webkit_goto(*p, std::move(url), std::move(referrer), wait_until, timeout_ms);
  return refused<std::shared_ptr<Response>>(unsupported_on("goto_url", kind()));
}

// Reads both counts under one lock, so they describe the same moment. Take them before the action
// that may navigate and give them to `wait_navigation_settled` afterwards. Other backends return
// zeros, which are harmless because their wait ignores the counts.
std::pair<uint64_t, uint64_t> AnyPage::navigation_counters() const {
  if (const CdpPage* p = cdp()) {
    auto& locked = *p->navigation_state;
    auto lk = locked.lock();
    return {locked.state.started_count, locked.state.navigated_count};
  }
  return {0, 0};
}

rt::Task<void> AnyPage::wait_navigation_settled(uint64_t started_before, uint64_t navigated_before,
                                                uint64_t timeout_ms) const {
  if (const CdpPage* p = cdp()) return cdp_wait_navigation_settled(*p, started_before, navigated_before, timeout_ms);
  return nothing_to_do();
}

rt::Task<Result<std::optional<std::string>>> AnyPage::title() const {
  if (const CdpPage* p = cdp()) return cdp_title(*p);
  if (const BidiPage* p = bidi()) return bidi_title(*p);
  if (const WebKitPage* p = webkit()) return webkit_title(*p);
  return refused<std::optional<std::string>>(unsupported_on("title", kind()));
}

// ---- Engine and evaluation -----------------------------------------------------------

rt::Task<Result<void>> AnyPage::ensure_engine() const {
  if (const CdpPage* p = cdp()) return install_engine(*p);
  if (const WebKitPage* p = webkit()) return webkit_ensure_engine(*p);
  if (const BidiPage* p = bidi()) return p->ensure_engine();
  return refused<void>(unsupported_on("ensure_engine", kind()));
}

rt::Task<Result<std::string>> AnyPage::engine_handle() const {
  // The qualified name is needed: inside this member a bare `engine_handle` would find the member
  // itself.
  if (const CdpPage* p = cdp()) return kestrune::engine_handle(*p);
  if (const WebKitPage* p = webkit()) return webkit_engine_handle(*p);
  if (const BidiPage* p = bidi()) return p->engine_global();
  return refused<std::string>(unsupported_on("engine_handle", kind()));
}

rt::Task<Result<nlohmann::json>> AnyPage::evaluate(std::string expression) const {
  if (const CdpPage* p = cdp()) return cdp_evaluate(*p, std::move(expression));
  if (const BidiPage* p = bidi()) return bidi_evaluate(*p, std::move(expression));
  if (const WebKitPage* p = webkit()) return webkit_evaluate(*p, std::move(expression));
  return refused<nlohmann::json>(unsupported_on("evaluate", kind()));
}

namespace {

// Takes the page by reference but is no coroutine: the record is copied into the arm's task before
// this returns. Turned into a coroutine, it would need the caller's AnyPage to outlive the task.
// The two arm functions below rely on the same thing.
rt::Task<Result<nlohmann::json>> evaluate_in_frame_arm(const AnyPage& page, std::string expression,
                                                       std::string frame_id) {
  if (const CdpPage* p = page.cdp()) return cdp_evaluate_in_frame(*p, std::move(expression), std::move(frame_id));
  if (const BidiPage* p = page.bidi()) return bidi_evaluate_in_frame(*p, std::move(expression), std::move(frame_id));
  if (const WebKitPage* p = page.webkit())
    return webkit_evaluate_in_frame(*p, std::move(expression), std::move(frame_id));
  return refused<nlohmann::json>(unsupported_on("evaluate_in_frame", page.kind()));
}

rt::Task<Result<AnyElement>> evaluate_to_element_arm(const AnyPage& page, std::string expression,
                                                     std::optional<std::string> frame_id) {
  if (const CdpPage* p = page.cdp())
    return cdp_evaluate_to_element(page.kind(), *p, std::move(expression), std::move(frame_id));
  if (const BidiPage* p = page.bidi()) return bidi_evaluate_to_element(*p, std::move(expression), std::move(frame_id));
  if (const WebKitPage* p = page.webkit())
    return webkit_evaluate_to_element(*p, std::move(expression), std::move(frame_id));
  return refused<AnyElement>(unsupported_on("evaluate_to_element", page.kind()));
}

rt::Task<Result<UtilityResult>> call_utility_arm(const AnyPage& page, std::optional<std::string> frame_id,
                                                 UtilityCall call) {
  if (const CdpPage* p = page.cdp()) return call_utility_evaluate(*p, std::move(frame_id), std::move(call));
  if (const BidiPage* p = page.bidi()) return bidi_call_utility(*p, std::move(frame_id), std::move(call));
  // The WebKit function takes the parts of the call one by one, so each field is moved out
  // separately and `call` is spent afterwards.
  if (const WebKitPage* p = page.webkit())
    return webkit_call_utility(*p, std::move(frame_id), std::move(call.expression), std::move(call.args),
                               std::move(call.handles), call.is_fn, call.ret_val);
  return refused<UtilityResult>(unsupported_on("call_utility_evaluate", page.kind()));
}

}  // namespace

rt::Task<Result<nlohmann::json>> AnyPage::evaluate_in_frame(std::string expression, std::string frame_id) const {
  // Copied before the next line moves `frame_id` away. The order in which function arguments are
  // evaluated is not fixed, so using `frame_id` for both would risk reading an emptied string.
  std::optional<std::string> frame(frame_id);
  return in_attached_frame(*this, frame, evaluate_in_frame_arm(*this, std::move(expression), std::move(frame_id)));
}

rt::Task<Result<AnyElement>> AnyPage::evaluate_to_element(std::string expression,
                                                          std::optional<std::string> frame_id) const {
  // An absent frame id stays absent in the copy, so `in_attached_frame` can tell a call for a
  // given frame from one without.
  std::optional<std::string> frame(frame_id);
  return in_attached_frame(*this, frame, evaluate_to_element_arm(*this, std::move(expression), std::move(frame_id)));
}

rt::Task<Result<UtilityResult>> call_utility_evaluate(const AnyPage& page, std::optional<std::string> frame_id,
                                                      std::string expression, std::vector<SerializedValue> args,
                                                      std::vector<UtilityHandle> handles,
                                                      std::optional<bool> is_function, bool return_by_value) {
  // Designated initializers must follow the order in which the fields are declared, so a field
  // moved in UtilityCall has to move here and in `start_utility_evaluate` as well.
  UtilityCall call{.expression = std::move(expression),
                   .is_fn = is_function,
                   .ret_val = return_by_value,
                   .args = std::move(args),
                   .handles = std::move(handles)};
  std::optional<std::string> frame(frame_id);
  return in_attached_frame(page, frame, call_utility_arm(page, std::move(frame_id), std::move(call)));
}

// The non-coroutine way to start a utility call, available for CDP and BiDi. It takes no frame id
// and no handles. False for any other backend comes back before `make_done` is used, so the caller
// is free to take another path.
bool start_utility_evaluate(const AnyPage& page, const std::string& expression, const std::vector<SerializedValue>& args,
                            std::optional<bool> is_function, bool return_by_value,
                            const std::function<UtilityDone()>& make_done) {
  const CdpPage* cdp = page.cdp();
  const BidiPage* bidi = page.bidi();
  if (!cdp && !bidi) return false;
  UtilityCall call{.expression = expression, .is_fn = is_function, .ret_val = return_by_value, .args = args, .handles = {}};
  if (cdp) return start_utility_evaluate(*cdp, call, make_done);
  return bidi_start_utility_evaluate(*bidi, call, make_done);
}

// ---- Frames and elements -------------------------------------------------------------

rt::Task<Result<std::vector<FrameInfo>>> AnyPage::frame_tree() const {
  if (const CdpPage* p = cdp()) return cdp_frame_tree(*p);
  if (const BidiPage* p = bidi()) return bidi_frame_tree(*p);
  if (const WebKitPage* p = webkit()) return webkit_frame_tree(*p);
  return refused<std::vector<FrameInfo>>(unsupported_on("frame_tree", kind()));
}

// Each backend reads a different part of the reference: CDP resolves the number and keeps the
// label for its error text, BiDi uses just the number, and WebKit just the label. Callers should
// therefore fill in both.
rt::Task<Result<AnyElement>> AnyPage::element_from_backend_node(std::string label, int64_t backend_node_id) const {
  if (const CdpPage* p = cdp()) return cdp_element_from_backend_node(kind(), *p, std::move(label), backend_node_id);
  if (const BidiPage* p = bidi()) return bidi_element_from_marker(*p, backend_node_id);
  // A WebKit page reports its elements by remote object id: the label is that id.
  if (const WebKitPage* p = webkit()) return webkit_element_from_reference(*p, std::move(label));
  return refused<AnyElement>(unsupported_on("element_from_backend_node", kind()));
}

}  // namespace kestrune
