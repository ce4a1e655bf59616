#pragma once
// The backend-neutral browser, page and element: one variant per backend, and
// one arm per variant in each operation. Copies of an AnyPage or AnyElement are
// views of the same page or element: every field of their records is shared.
//
// Adding a backend: give each of the three classes a variant struct holding
// the backend's record (`page`, `element`, `browser`) and its `kind`, and an
// accessor like `bidi()`. Every operation is written as one line per backend
//   if (const BidiPage* p = bidi()) return bidi_title(*p);
// ending with the answer of a backend that lacks it:
//   return refused<T>(unsupported_on("title", kind()));
// A backend's page record carries the shared `PageCells` as its `cells`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/async_tempdir.hpp"
#include "backend/bidi/browser.hpp"
#include "backend/bidi/element.hpp"
#include "backend/bidi/page.hpp"
#include "backend/cdp/browser.hpp"
#include "backend/cdp/context_options.hpp"
#include "backend/cdp/cookies.hpp"
#include "backend/cdp/element.hpp"
#include "backend/cdp/page.hpp"
#include "backend/page_cells.hpp"
#include "backend/webkit/browser.hpp"
#include "backend/webkit/element.hpp"
#include "backend/webkit/page.hpp"
#include "backend/page_helpers.hpp"
#include "backend/page_input_state.hpp"
#include "error.hpp"
#include "events/dialog.hpp"
#include "events/download.hpp"
#include "events/events.hpp"
#include "events/file_chooser.hpp"
#include "events/frame_info.hpp"
#include "network/route.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "values/action_options.hpp"
#include "values/capture.hpp"
#include "values/context_options.hpp"
#include "values/input_plan.hpp"
#include "values/keys.hpp"
#include "values/remote_handle.hpp"
#include "values/serialized_value.hpp"
#include "values/wait_until.hpp"

namespace kestrune {

struct FrameCache;
class Response;

enum class BackendKind : uint8_t { CdpPipe = 0, CdpRaw = 1, WebKit = 2, Bidi = 3 };

// "CdpPipe", "CdpRaw", "WebKit", "Bidi".
std::string_view backend_kind_name(BackendKind kind);

// Backend "handle/backend mismatch: <handle> handle on <kind> backend": a page
// object of one backend given to a page of another.
CoreError handle_backend_mismatch(const RemoteHandle& handle, BackendKind kind);

// Unsupported "<operation> on the <kind> backend": the answer of an operation
// that the page's, element's or browser's backend does not have.
CoreError unsupported_on(std::string_view operation, BackendKind kind);

enum class PointerButtonEvent : std::uint8_t { Press, Release };

// The click of an element action (see AnyPage::action_click).
struct ActionClick {
  MouseButton button = MouseButton::Left;
  uint32_t click_count = 1;
  uint64_t delay_ms = 0;
  uint32_t steps = 1;  // below 1 counts as 1
  std::vector<Modifier> modifiers;
};

// One of the browser's performance counters for a page.
struct PerformanceMetric {
  std::string name;
  double value = 0;
  bool operator==(const PerformanceMetric&) const = default;
};

// A running screencast: its frames, and the signal that ends the frame task
// (firing it or dropping it; the frames already received are still delivered).
struct ScreencastStream {
  rt::mpsc::Receiver<ScreencastFrame> frames;
  rt::oneshot::Sender<std::monostate> stop;
};

class AnyElement {
 public:
  struct CdpPipe {
    static constexpr BackendKind kind = BackendKind::CdpPipe;
    CdpElement element;
  };
  struct CdpRaw {
    static constexpr BackendKind kind = BackendKind::CdpRaw;
    CdpElement element;
  };
  struct WebKit {
    static constexpr BackendKind kind = BackendKind::WebKit;
    WebKitElement element;
  };
  struct Bidi {
    static constexpr BackendKind kind = BackendKind::Bidi;
    BidiElement element;
  };
  using Value = std::variant<CdpPipe, CdpRaw, WebKit, Bidi>;

  AnyElement(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  // The CDP element of either CDP variant.
  const CdpElement* cdp() const;
  const WebKitElement* webkit() const;
  const BidiElement* bidi() const;

  // Calls a function declaration with the element as `this`; the value is
  // dropped. An exception thrown by the function fails the call.
  rt::Task<Result<void>> call_js_fn(std::string function_declaration) const;

  // -- Element operations and capture (dispatch_element.cpp, dispatch_capture.cpp).
  // The function's value by JSON, a promise awaited; nothing for undefined.
  rt::Task<Result<std::optional<nlohmann::json>>> call_js_fn_value(std::string function_declaration) const;
  // Scrolls the element into view when it is not.
  rt::Task<Result<void>> scroll_into_view() const;
  // Focuses the element by a click at its centre (its own click() when it has
  // no box) and inserts the text as typed, in one piece.
  rt::Task<Result<void>> type_text(std::string text) const;
  // The element's box as an image, where it lies (not scrolled first).
  rt::Task<Result<Bytes>> screenshot(ImageFormat format) const;
  // The element's page object as a handle (a CDP element known only by its
  // node is resolved first).
  rt::Task<Result<RemoteHandle>> remote_handle() const;
  // Gives a file input these files (absolute paths of existing files); the
  // page reads them when it uses them.
  rt::Task<Result<void>> set_input_files(std::vector<std::string> paths) const;

 private:
  Value value_;
};

class AnyPage {
 public:
  struct CdpPipe {
    static constexpr BackendKind kind = BackendKind::CdpPipe;
    CdpPage page;
  };
  struct CdpRaw {
    static constexpr BackendKind kind = BackendKind::CdpRaw;
    CdpPage page;
  };
  struct WebKit {
    static constexpr BackendKind kind = BackendKind::WebKit;
    WebKitPage page;
  };
  struct Bidi {
    static constexpr BackendKind kind = BackendKind::Bidi;
    BidiPage page;
  };
  using Value = std::variant<CdpPipe, CdpRaw, WebKit, Bidi>;

  AnyPage(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  // The CDP page of either CDP variant.
  const CdpPage* cdp() const;
  const WebKitPage* webkit() const;
  const BidiPage* bidi() const;

  // Shared cells every page record carries.
  const PageCells& cells() const;
  bool is_closed() const;
  // Closed, or gone without a close: its target detached or its browser's
  // connection ended.
  bool has_ended() const;
  // Ends the page here, without a word to the browser, whose end takes the page
  // with it: keeps `reason` as why (unless one was given before), ends what
  // waits on the page's own traffic, and publishes the close event (once),
  // which ends the page's listeners and event waits.
  void end(std::optional<std::string> reason) const;
  // Whether the page's frame events carry all the frame cache keeps (CDP);
  // elsewhere the tree is read again after a navigation.
  bool frame_events_complete() const;
  // Nothing when the page's browser reports its WebSockets; Unsupported,
  // naming what it lacks, when it does not (Firefox).
  Result<void> websocket_events() const;
  // The screencast users and video of the page (shared by every copy).
  const std::shared_ptr<PageMedia>& media() const { return cells().media; }
  // The main frame id the backend knows; none before it is known.
  std::optional<std::string> main_frame_id() const;
  const std::shared_ptr<FrameCache>& frame_cache() const;
  const WeakPageSlot& weak_page_slot() const;
  // The page's event channel, listeners and listener ids.
  const std::shared_ptr<PageEventHub>& event_hub() const;
  // Set by the first core page that follows this page's frame events.
  const std::shared_ptr<std::atomic<bool>>& frame_tracking_started() const;
  // Subresource requests the page's network events show started and not yet
  // ended; 0 while the page's event tasks are not running.
  std::size_t requests_in_flight() const;

  // Loads `url` and waits for `wait_until`; a time-out ends the wait without
  // an error. The navigation's response when one was recorded.
  rt::Task<Result<std::shared_ptr<Response>>> goto_url(std::string url, std::optional<std::string> referrer,
                                                       WaitUntil wait_until, uint64_t timeout_ms) const;
  // The navigation-started and main-frame-navigated counters.
  std::pair<uint64_t, uint64_t> navigation_counters() const;
  // After an action: when a navigation started since the counters were read,
  // waits until the main frame navigated, the target crashed or the time-out
  // passed. Never fails.
  rt::Task<void> wait_navigation_settled(uint64_t started_before, uint64_t navigated_before,
                                         uint64_t timeout_ms) const;
  // `document.title`; none when it is not a text.
  rt::Task<Result<std::optional<std::string>>> title() const;

  // Makes sure the page-side engine runs in the page's documents.
  rt::Task<Result<void>> ensure_engine() const;
  // The same, then the engine's page-side name, "window.__zq".
  rt::Task<Result<std::string>> engine_handle() const;
  // An expression's value in the main frame (a promise awaited); null for undefined.
  rt::Task<Result<nlohmann::json>> evaluate(std::string expression) const;
  // The same in a frame's default context. A frame whose context is not known
  // fails; it never runs in another frame. This and every other operation that
  // names a child frame fail with the detached-frame error (events/frame_cache.hpp)
  // once the page's frame cache has that frame detached, nothing sent.
  rt::Task<Result<nlohmann::json>> evaluate_in_frame(std::string expression, std::string frame_id) const;
  // An expression that gives a page object, as an element of this page.
  rt::Task<Result<AnyElement>> evaluate_to_element(std::string expression,
                                                   std::optional<std::string> frame_id) const;

  // Lets the browser free a page object a handle held (dispatch_handles.cpp).
  // A handle of another backend fails with "handle/backend mismatch".
  rt::Task<Result<void>> release_handle(RemoteHandle handle) const;
  // The frame id of the frame an iframe or frame element (held by `handle`)
  // shows; none for any other element.
  rt::Task<Result<std::optional<std::string>>> element_content_frame(RemoteHandle handle) const;
  // The element a held page object is; none for a handle of another backend.
  std::optional<AnyElement> element_of_handle(const RemoteHandle& handle) const;
  // The frame whose document holds the element; none when no frame of the
  // page is known to show it. WebKit refuses, naming what its protocol lacks.
  rt::Task<Result<std::optional<std::string>>> element_frame(AnyElement element) const;
  // The iframe or frame element that shows a child frame, as an element of
  // its parent's document, found from the parent's side (so also for a frame
  // of another site, whose own document cannot read its host). WebKit refuses.
  rt::Task<Result<AnyElement>> frame_owner(std::string frame_id) const;

  // The page's frames, depth first; child frames without a name take their
  // `window.name`.
  rt::Task<Result<std::vector<FrameInfo>>> frame_tree() const;

  // The element of a node the page reported by its backend node id; `label`
  // names it in the error when the node is gone.
  rt::Task<Result<AnyElement>> element_from_backend_node(std::string label, int64_t backend_node_id) const;

  // ---- History, content, close, emulation and event switches (dispatch_page_ops.cpp).

  // The page's event channel and listener registry.
  const EventTaskContext& event_context() const;
  // Reloads the document and waits for the new one as goto_url does; the
  // navigation's response when one was recorded.
  rt::Task<Result<std::shared_ptr<Response>>> reload(WaitUntil wait_until, uint64_t timeout_ms) const;
  // Moves one entry back (forward) in the session history and waits for the
  // new document as goto_url does. At that end of the history nothing
  // happens and the result is null.
  rt::Task<Result<std::shared_ptr<Response>>> go_back(WaitUntil wait_until, uint64_t timeout_ms) const;
  rt::Task<Result<std::shared_ptr<Response>>> go_forward(WaitUntil wait_until, uint64_t timeout_ms) const;
  // Replaces the document of a frame, the main frame's without an id (nothing is
  // waited for).
  rt::Task<Result<void>> set_content(std::string html, std::optional<std::string> frame_id = std::nullopt) const;
  // The live document's outerHTML; "" when it gives no text.
  rt::Task<Result<std::string>> content() const;
  // Closes the page once (a second close sends nothing and succeeds): through
  // its unload handlers when `run_before_unload`, else at once. The browser's
  // answer is not waited on for errors; the page's "close" event is emitted.
  rt::Task<Result<void>> close(bool run_before_unload) const;
  // The page's media type and features, all sent together.
  rt::Task<Result<void>> emulate_media(MediaRecord media) const;
  // The page's own viewport; context options applied later keep it.
  rt::Task<Result<void>> set_viewport(ViewportSpec viewport) const;
  // Headers sent with every later request of the page (replacing earlier ones).
  rt::Task<Result<void>> set_extra_http_headers(std::map<std::string, std::string> headers) const;
  // The page's private folder for files written for its file inputs, made
  // on first use; it goes when the page, its context or the browser closes.
  Result<AsyncTempDir> upload_folder() const;
  // Switches on the reports that file-chooser and download events need, once
  // per page; a failed switch is not retried.
  rt::Task<Result<void>> enable_file_chooser_interception() const;
  rt::Task<Result<void>> enable_download_events() const;

  // ---- Pointer, wheel and text (dispatch_input.cpp). Replies are not used;
  // the first failing command ends an operation and what was sent stays sent.

  // One pointer move to (x, y); the point becomes the page's last pointer position.
  rt::Task<Result<void>> pointer_move(double x, double y) const;
  // A smooth move: one move per eased point (`smooth_move_points`), each
  // awaited before the next. The last pointer position is not touched.
  rt::Task<Result<void>> pointer_move_smooth(MovePoint from, MovePoint to, uint32_t steps) const;
  // A press or release of `button` (passed on unchanged) at (x, y) with the
  // click count (1 for a single press; 2 for the second press of a double
  // click); the point becomes the last pointer position.
  rt::Task<Result<void>> pointer_button(PointerButtonEvent event, std::string button, double x, double y,
                                        uint32_t click_count = 1) const;
  // With the pointer at (x, y): `count` presses and releases of `button`, the n-th
  // press counted as the n-th click: `pause_in_click` ms between each press
  // and its release, `pause_between` ms between a release and the next press.
  // Firefox gets the whole sequence as one action list (it counts clicks only
  // within one); the other backends send each event in turn.
  rt::Task<Result<void>> click_sequence(double x, double y, std::string button, uint32_t count,
                                        std::uint64_t pause_in_click, std::uint64_t pause_between) const;
  // One wheel event at (x, y), the page's pointer position; the position stays.
  rt::Task<Result<void>> mouse_wheel(double x, double y, double delta_x, double delta_y) const;
  // Inserts text into the focused element without key events.
  rt::Task<Result<void>> insert_text(std::string text) const;

  // ---- Screencast and tracing (dispatch_capture.cpp).

  // JPEG frames of the page as the browser renders them.
  rt::Task<Result<ScreencastStream>> start_screencast(uint8_t quality, uint32_t max_width, uint32_t max_height) const;
  // A stream of the frames of a screencast that is already running (started
  // by another user of the page's screencast); sends nothing to the browser.
  rt::Task<Result<ScreencastStream>> join_screencast() const;
  // Asks the browser to stop sending frames; the stream's channel stays open.
  rt::Task<Result<void>> stop_screencast() const;
  // The browser's performance tracing with its default categories; the trace
  // data is not collected.
  rt::Task<Result<void>> start_tracing() const;
  rt::Task<Result<void>> stop_tracing() const;

  // -- Capture (dispatch_capture.cpp).
  // The page as an image; what is injected for the capture (style, masks,
  // background) is removed again on every way out.
  rt::Task<Result<Bytes>> screenshot(ScreenshotParams params) const;
  // The page printed to PDF.
  rt::Task<Result<Bytes>> pdf(PdfParams params) const;
  // The browser's performance counters for the page, in its order.
  rt::Task<Result<std::vector<PerformanceMetric>>> metrics() const;
  // The accessibility tree as a flat list, parents named by id.
  rt::Task<Result<std::vector<AxNode>>> accessibility_tree(int32_t max_depth) const;

  // ---- Input, cookies, init scripts, exposed functions, routes, context options
  // (dispatch_input.cpp, dispatch_network.cpp).

  // Presses and releases `button` ("left", "middle", "right") `click_count`
  // times at once at a viewport point (CSS pixels); no modifiers are held.
  rt::Task<Result<void>> click_at(double x, double y, std::string button, uint32_t click_count) const;
  // The click of an element action at a top-level viewport point: the moves
  // of `steps` (none when the pointer stands there already), then
  // `click_count` presses and releases, each press carrying its ordinal and a
  // pause of `delay_ms` before its release; the modifiers' bits go with every
  // event (the keys themselves are pressed by the caller).
  rt::Task<Result<void>> action_click(double x, double y, ActionClick click) const;
  // The pointer moved to a top-level viewport point with the modifiers' bits;
  // nothing is sent when it stands within 0.5 px of it already.
  rt::Task<Result<void>> hover_move(double x, double y, std::vector<Modifier> modifiers) const;
  // One touch at a top-level viewport point, with the modifiers' bits.
  rt::Task<Result<void>> tap(double x, double y, std::vector<Modifier> modifiers) const;
  // Left button down at the source, moves through `steps` points (at least
  // one, the last the target), up at the target.
  rt::Task<Result<void>> drag_and_drop(double source_x, double source_y, double target_x, double target_y,
                                       uint32_t steps) const;
  // Modifier keys held around pointer actions: pressed in order, released in
  // reverse order.
  rt::Task<Result<void>> press_modifiers(std::vector<Modifier> modifiers) const;
  rt::Task<Result<void>> release_modifiers(std::vector<Modifier> modifiers) const;
  rt::Task<Result<void>> key_down(std::string key) const;
  rt::Task<Result<void>> key_up(std::string key) const;
  // One key, or held keys and a main key joined by "+" ("Control+Shift+A").
  rt::Task<Result<void>> press_key(std::string key_text) const;

  // The cookies of the page's browser context; set one; delete all.
  rt::Task<Result<std::vector<CookieData>>> cookies() const;
  rt::Task<Result<void>> set_cookies(CookieData cookie) const;
  rt::Task<Result<void>> delete_cookies() const;
  // Deletes exactly the cookie with this name, domain and path; other cookies
  // are not touched.
  rt::Task<Result<void>> delete_cookie(CookieData cookie) const;

  // A script run at the start of every later document of the page; the
  // identifier removes it again.
  rt::Task<Result<std::string>> add_init_script(std::string source) const;
  rt::Task<Result<void>> remove_init_script(std::string identifier) const;

  // A host function callable from page script under `name` (a promise of its
  // result); exposing a name again replaces its function.
  rt::Task<Result<void>> expose_binding(std::string name, ExposedFunction function) const;
  rt::Task<Result<void>> remove_binding(std::string name) const;

  // Adds a route (used `times` times when given) and makes sure the page's
  // requests are intercepted. `context_route` is the id of the context
  // registration the route comes from, 0 for the page's own.
  rt::Task<Result<void>> enable_interception(UrlMatcher matcher, RouteHandler handler,
                                             std::optional<uint32_t> times, std::uint64_t context_route = 0) const;
  // Removes every route of the page's own with an equal matcher; interception
  // goes off with the last route unless the page answers logins. Never fails.
  rt::Task<void> disable_interception(UrlMatcher matcher) const;
  // Removes every route of the page's own; its context's routes stay.
  rt::Task<void> remove_all_routes() const;
  // Removes the routes `removal` takes, as above.
  rt::Task<void> remove_routes(RouteRemoval removal) const;

  // A context's options applied to this page; one Backend error names every
  // option that failed.
  rt::Task<Result<void>> apply_context_options(ContextEmulationOptions options) const;
  // Makes the browser forget the permissions granted to the page's browser
  // context (the default context when the page has none).
  rt::Task<Result<void>> reset_permissions() const;
  // The credentials the page answers logins with (none: no longer answered);
  // interception is switched on or renewed so challenges reach the page.
  rt::Task<Result<void>> set_http_credentials(std::optional<HttpCredentials> credentials) const;

 private:
  Value value_;
};

// Runs a caller's expression or function through the engine's utility script:
// in `frame_id`'s default context when it is known, with serialized `args` and
// page objects `handles`; a value when `return_by_value`, else a page object.
rt::Task<Result<UtilityResult>> call_utility_evaluate(const AnyPage& page, std::optional<std::string> frame_id,
                                                      std::string expression, std::vector<SerializedValue> args,
                                                      std::vector<UtilityHandle> handles,
                                                      std::optional<bool> is_function, bool return_by_value);

// What hears a command started without a task that answers nothing.
using CallDone = std::move_only_function<void(Result<void>)>;
// Starts AnyPage::pointer_button without a task, when the backend can send it
// at once from this thread: the callback `make_done` makes hears, exactly once
// and on whichever thread has it, what pointer_button would answer. False,
// with nothing started and `make_done` not called, otherwise.
bool start_pointer_button(const AnyPage& page, PointerButtonEvent event, const std::string& button, double x, double y,
                          std::uint32_t click_count, const std::function<CallDone()>& make_done);

// What hears a utility call started without a task.
using UtilityDone = std::move_only_function<void(Result<UtilityResult>)>;
// Starts the same call in the main frame without a task, when the backend can
// send it at once from this thread: the callback `make_done` makes hears,
// exactly once and on whichever thread has it, what call_utility_evaluate
// would answer. False, with nothing started and `make_done` not called,
// otherwise (the caller then runs call_utility_evaluate).
bool start_utility_evaluate(const AnyPage& page, const std::string& expression, const std::vector<SerializedValue>& args,
                            std::optional<bool> is_function, bool return_by_value,
                            const std::function<UtilityDone()>& make_done);

class AnyBrowser {
 public:
  struct CdpPipe {
    static constexpr BackendKind kind = BackendKind::CdpPipe;
    CdpBrowser browser;
  };
  struct CdpRaw {
    static constexpr BackendKind kind = BackendKind::CdpRaw;
    CdpBrowser browser;
  };
  struct WebKit {
    static constexpr BackendKind kind = BackendKind::WebKit;
    WebKitBrowser browser;
  };
  struct Bidi {
    static constexpr BackendKind kind = BackendKind::Bidi;
    BidiBrowser browser;
  };
  using Value = std::variant<CdpPipe, CdpRaw, WebKit, Bidi>;

  AnyBrowser(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  const CdpBrowser* cdp() const;
  const WebKitBrowser* webkit() const;
  const BidiBrowser* bidi() const;

  // Starts Chromium with `args` (the full command line after the executable)
  // and the profile folder `profile`, over its debugging pipe (CdpPipe) or a
  // WebSocket (CdpRaw). `temp_dir`, when given, is the profile's own
  // temporary folder, which the browser then owns.
  static rt::Task<Result<AnyBrowser>> launch_chromium(BackendKind kind, std::string executable, std::string profile,
                                                      std::optional<AsyncTempDir> temp_dir,
                                                      std::vector<std::string> args);
  // Starts the WebKit build through its launcher (see WebKitBrowser::launch).
  static rt::Task<Result<AnyBrowser>> launch_webkit(WebKitLaunchOptions options);
  // Reaches a running Chromium through its WebSocket debugger URL, `headers` in the
  // opening handshake.
  static rt::Task<Result<AnyBrowser>> connect_chromium(std::string ws_url, WsHeaders headers = {});

  // The browser's product text ("Chrome/…"); none when it is not known.
  std::optional<std::string> version() const;

  // Stops a browser process launched here (it and its process group killed,
  // no protocol command) and clears what a killed browser leaves in the
  // system's temporary folder for its profile: the profile's own temporary
  // folder, else `user_data_dir`. A browser reached by connecting keeps running.
  rt::Task<void> stop(std::optional<std::filesystem::path> user_data_dir) const;

  // Ends browser context `context_id` in the browser (its pages close with it;
  // the browser's answer is not read beyond its failure) and removes the
  // context's downloads folder with the files in it, whatever the answer.
  rt::Task<Result<void>> close_context(std::string context_id) const;
  // A new browser context that goes when the connection ends, reaching the
  // network through `proxy_server` (with its bypass list) when given; its id.
  // `accept_insecure_certs` is honoured where the browser takes it per context
  // (Firefox); elsewhere the context options carry it to the pages.
  // On WebKit, `options` (when given) are kept for the context's pages and
  // their locale becomes the context's language.
  rt::Task<Result<std::string>> create_context(std::optional<std::string> proxy_server,
                                               std::optional<std::string> proxy_bypass,
                                               bool accept_insecure_certs = false,
                                               std::optional<ContextEmulationOptions> options = {}) const;

  // The browser's existing pages, attaching those without a session.
  rt::Task<Result<std::vector<AnyPage>>> list_pages() const;

  // A new page in the browser context `context_id` (the default context when
  // absent), set up for the core, navigated to `url` unless it is empty or
  // "about:blank".
  rt::Task<Result<AnyPage>> new_page(std::string url, std::optional<std::string> context_id,
                                     std::optional<ViewportSpec> viewport) const;

  // Calls `ended` (on a worker thread) once the connection to the browser has
  // ended: closed here, or the browser gone by itself. The watch holds nothing
  // that keeps the connection open.
  void when_disconnected(std::function<void()> ended) const;

 private:
  Value value_;
};

// What a browser context shares with the event tasks of its pages: its dialog,
// file-chooser and download handlers and its logs.
struct ContextHandlers {
  std::shared_ptr<DialogList> dialogs = std::make_shared<DialogList>();
  std::shared_ptr<FileChooserList> file_choosers = std::make_shared<FileChooserList>();
  std::shared_ptr<DownloadList> downloads = std::make_shared<DownloadList>();
  ContextLogs logs;
};

// Starts the event tasks of a new page (seven for a CDP page), which keep its
// state current, publish its events and consult the context's handlers. They
// end when the page's event slot is closed or its connection ends. A page whose
// tasks already run is left alone.
void spawn_page_event_tasks(const AnyPage& page, const ContextHandlers& handlers);

}  // namespace kestrune
