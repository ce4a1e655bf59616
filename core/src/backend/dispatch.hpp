#pragma once
// The backend-neutral browser, page and element: one variant per backend, and
// one arm per variant in each operation. Copies of an AnyPage or AnyElement are
// views of the same page or element: every field of their records is shared.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/cdp/browser.hpp"
#include "backend/cdp/context_options.hpp"
#include "backend/cdp/cookies.hpp"
#include "backend/cdp/element.hpp"
#include "backend/cdp/page.hpp"
#include "backend/page_helpers.hpp"
#include "values/capture.hpp"
#include "events/dialog.hpp"
#include "events/download.hpp"
#include "error.hpp"
#include "events/events.hpp"
#include "events/file_chooser.hpp"
#include "events/frame_info.hpp"
#include "values/keys.hpp"
#include "values/remote_handle.hpp"
#include "network/route.hpp"
#include "runtime/runtime.hpp"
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

class AnyElement {
 public:
  struct CdpPipe {
    CdpElement element;
  };
  struct CdpRaw {
    CdpElement element;
  };
  using Value = std::variant<CdpPipe, CdpRaw>;

  AnyElement(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  // The CDP element of either CDP variant.
  const CdpElement* cdp() const;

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

 private:
  Value value_;
};

class AnyPage {
 public:
  struct CdpPipe {
    CdpPage page;
  };
  struct CdpRaw {
    CdpPage page;
  };
  using Value = std::variant<CdpPipe, CdpRaw>;

  AnyPage(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  // The CDP page of either CDP variant.
  const CdpPage* cdp() const;

  // Shared cells every page record carries.
  bool is_closed() const;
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
  // fails; it never runs in another frame.
  rt::Task<Result<nlohmann::json>> evaluate_in_frame(std::string expression, std::string frame_id) const;
  // An expression that gives a page object, as an element of this page.
  rt::Task<Result<AnyElement>> evaluate_to_element(std::string expression,
                                                   std::optional<std::string> frame_id) const;

  // The page's frames, depth first; child frames without a name take their
  // `window.name`.
  rt::Task<Result<std::vector<FrameInfo>>> frame_tree() const;

  // The element of a node the page reported by its backend node id; `label`
  // names it in the error when the node is gone.
  rt::Task<Result<AnyElement>> element_from_backend_node(std::string label, int64_t backend_node_id) const;

  // -- Capture (dispatch_capture.cpp).
  // The page as an image; what is injected for the capture (style, masks,
  // background) is removed again on every way out.
  rt::Task<Result<Bytes>> screenshot(ScreenshotParams params) const;
  // The page printed to PDF.
  rt::Task<Result<Bytes>> pdf(PdfParams params) const;
  // The accessibility tree as a flat list, parents named by id.
  rt::Task<Result<std::vector<AxNode>>> accessibility_tree(int32_t max_depth) const;

  // ---- Input, cookies, init scripts, exposed functions, routes, context options
  // (dispatch_input.cpp, dispatch_network.cpp).

  // Presses and releases `button` ("left", "middle", "right") `click_count`
  // times at once at a viewport point (CSS pixels); no modifiers are held.
  rt::Task<Result<void>> click_at(double x, double y, std::string button, uint32_t click_count) const;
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

  // A script run at the start of every later document of the page; the
  // identifier removes it again.
  rt::Task<Result<std::string>> add_init_script(std::string source) const;
  rt::Task<Result<void>> remove_init_script(std::string identifier) const;

  // A host function callable from page script under `name` (a promise of its
  // result); exposing a name again replaces its function.
  rt::Task<Result<void>> expose_binding(std::string name, ExposedFunction function) const;
  rt::Task<Result<void>> remove_binding(std::string name) const;

  // Adds a route (used `times` times when given) and makes sure the page's
  // requests are intercepted.
  rt::Task<Result<void>> enable_interception(UrlMatcher matcher, RouteHandler handler,
                                             std::optional<uint32_t> times) const;
  // Removes every route with an equal matcher; interception goes off with the
  // last route unless the page answers logins. Never fails.
  rt::Task<void> disable_interception(UrlMatcher matcher) const;

  // A context's options applied to this page; one Backend error names every
  // option that failed.
  rt::Task<Result<void>> apply_context_options(ContextEmulationOptions options) const;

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

// Puts files into the file input that `selector` (plain CSS, top document)
// finds; Protocol "Element not found" when nothing matches.
rt::Task<Result<void>> set_file_input(const AnyPage& page, std::string selector, std::vector<std::string> paths);

class AnyBrowser {
 public:
  struct CdpPipe {
    CdpBrowser browser;
  };
  struct CdpRaw {
    CdpBrowser browser;
  };
  using Value = std::variant<CdpPipe, CdpRaw>;

  AnyBrowser(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  const CdpBrowser* cdp() const;

  // The browser's existing pages, attaching those without a session.
  rt::Task<Result<std::vector<AnyPage>>> list_pages() const;

  // A new page in the browser context `context_id` (the default context when
  // absent), set up for the core, navigated to `url` unless it is empty or
  // "about:blank".
  rt::Task<Result<AnyPage>> new_page(std::string url, std::optional<std::string> context_id,
                                     std::optional<ViewportSpec> viewport) const;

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
