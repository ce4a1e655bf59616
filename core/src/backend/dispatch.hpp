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
#include "backend/cdp/element.hpp"
#include "backend/cdp/page.hpp"
#include "backend/page_helpers.hpp"
#include "capture.hpp"
#include "dialog.hpp"
#include "download.hpp"
#include "error.hpp"
#include "events.hpp"
#include "file_chooser.hpp"
#include "frame_info.hpp"
#include "remote_handle.hpp"
#include "runtime/runtime.hpp"
#include "serialized_value.hpp"
#include "wait_until.hpp"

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
  // Set by the first core page that follows this page's frame events.
  const std::shared_ptr<std::atomic<bool>>& frame_tracking_started() const;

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
