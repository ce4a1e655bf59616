#pragma once
// The core page: a cheap shared handle to one page state (its backend page,
// owning context, frame cache, time-outs and the small per-page records the
// page operations keep between calls). A backend page has one page state,
// which every handle of the page shares; the frame cache and the frame tracker
// belong to the backend page and exist once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "values/context_options.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "browser/browser_context.hpp"
#include "values/capture.hpp"
#include "page/disposable.hpp"
#include "error.hpp"
#include "page/event_waits.hpp"
#include "events/frame_cache.hpp"
#include "page/locator_handler.hpp"
#include "network/route.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"
#include "values/script_text.hpp"
#include "values/wait_until.hpp"

namespace kestrune {

class ElementHandle;
class Frame;
class Locator;
struct FilterOptions;
struct RoleOptions;
struct TextMatcher;
class Response;
class Video;           // a page's video recording
struct LocatorHandler;  // a handler run before locator actions

// What the page's text snapshots keep from one snapshot to the next.
// What text snapshots of a page remember: the fingerprints of each track key
// and the references given to nodes. Behind the page's snapshot lock, which
// also makes snapshots of one page run one after another.
struct SnapshotState {
  SnapshotTracks tracks;
  SnapshotRefs refs;
};

// The five media settings of a page; each not set (outer none), reset (inner
// none) or a text.
struct EmulatedMedia {
  MediaFeature media;
  MediaFeature color_scheme;
  MediaFeature reduced_motion;
  MediaFeature forced_colors;
  MediaFeature contrast;
  bool operator==(const EmulatedMedia&) const = default;
};

// Options of goto, reload, go back and go forward.
struct GotoOptions {
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> wait_until;
  std::optional<std::string> referer;
};

struct CloseOptions {
  std::optional<bool> run_before_unload;
  std::optional<std::string> reason;
};

// A navigation URL joined onto a base URL: a URL that starts with a scheme is
// kept; "/x" replaces the base's path; "x" replaces its last path segment.
std::string resolve_url_against_base(std::string_view url, std::string_view base);

// Whole pixels of a viewport dimension: NaN and negatives give 0, fractions
// are cut off, values beyond the range saturate.
std::int64_t viewport_dimension(double value);

// How Page::unroute_all treats running route handlers (from "default",
// "wait", "ignoreErrors"): no backend waits for them and errors are ignored.
enum class UnrouteBehavior : std::uint8_t { Default, Wait, IgnoreErrors };

// Options of a page screenshot; absent fields behave as documented on Page::screenshot.
struct PageScreenshotOptions {
  std::optional<ClipRect> clip;
  std::optional<std::int64_t> quality;
  std::optional<std::uint64_t> timeout;
  // Selector texts of the locators whose elements are covered.
  std::vector<std::string> mask;
  std::optional<std::string> animations;
  std::optional<std::string> caret;
  std::optional<std::string> type;
  std::optional<std::string> mask_color;
  std::optional<std::string> path;
  std::optional<std::string> scale;
  std::optional<std::string> style;
  std::optional<bool> full_page;
  std::optional<bool> omit_background;
};

struct PagePdfOptions {
  std::optional<double> scale;
  std::optional<bool> display_header_footer;
  std::optional<bool> print_background;
  std::optional<bool> landscape;
  std::optional<bool> prefer_css_page_size;
  std::optional<bool> tagged;
  std::optional<bool> outline;
  std::optional<std::string> header_template;
  std::optional<std::string> footer_template;
  std::optional<std::string> page_ranges;
  std::optional<std::string> format;
  std::optional<std::string> width;
  std::optional<std::string> height;
  std::optional<std::string> margin_top;
  std::optional<std::string> margin_right;
  std::optional<std::string> margin_bottom;
  std::optional<std::string> margin_left;
  std::optional<std::string> path;
};

// The screenshot parameters of the options' words (exact words; others count as absent).
ScreenshotParams screenshot_params(const PageScreenshotOptions& options);
// The PDF parameters; a length that does not read fails with InvalidArgument "pdf size".
Result<PdfParams> pdf_params(const PagePdfOptions& options);

inline constexpr std::uint64_t kDefaultTimeoutMs = 30000;
inline constexpr std::uint64_t kUnsetTimeout = std::numeric_limits<std::uint64_t>::max();
// The largest time-out a page keeps as its own: no limit (Infinity from
// JavaScript). Larger values are stored as this one, so that no setting
// reads back as the unset mark.
inline constexpr std::uint64_t kNoTimeLimit = kUnsetTimeout - 1;

class PageState {
 public:
  PageState(AnyPage backend, std::optional<BrowserContext> context);

  const AnyPage backend;
  const std::optional<BrowserContext> context;
  const std::shared_ptr<rt::Mutex<SnapshotState>> snapshot_state = std::make_shared<rt::Mutex<SnapshotState>>();
  const std::shared_ptr<FrameCache> frame_cache;

  // kUnsetTimeout when unset (the context's, else kDefaultTimeoutMs, applies).
  std::atomic<std::uint64_t> default_timeout{kUnsetTimeout};
  // kUnsetTimeout when unset.
  std::atomic<std::uint64_t> default_navigation_timeout{kUnsetTimeout};

  struct Point {
    double x = 0;
    double y = 0;
  };
  std::mutex mouse_mutex;
  Point mouse_position;
  // The page's input order (core/README.md "Threads"): an input call holds
  // the turn from its first command to its end; turns go in the order asked.
  rt::Mutex<std::monostate> input_order;

  std::mutex emulated_media_mutex;
  EmulatedMedia emulated_media;

  // A new handler takes next_locator_handler_id + 1 as its id (the first is 1);
  // both change only under the mutex.
  std::mutex locator_handlers_mutex;
  std::vector<std::shared_ptr<LocatorHandler>> locator_handlers;
  std::uint64_t next_locator_handler_id = 0;
  // Set while the handlers run before an action: the actions of a callback,
  // and actions that start meanwhile, do not run them again.
  bool locator_handlers_running = false;
};

class Page {
 public:
  // The page state of `backend`: the one its slot names while that lives, else
  // a new one (with `context`) that the slot names from then on. The first
  // state made for a backend page starts its frame tracker on the shared
  // runtime (so call this on a runtime thread). Never fails. A context keeps
  // the state of each page it lists alive (BrowserContext::new_page, pages).
  static Page create(AnyPage backend, std::optional<BrowserContext> context);
  // The page of a state an event or a handle still holds.
  static Page of_state(std::shared_ptr<PageState> state) { return Page(std::move(state)); }

  const AnyPage& backend() const { return state_->backend; }
  const std::optional<BrowserContext>& context() const { return state_->context; }
  PageState& state() const { return *state_; }
  const std::shared_ptr<PageState>& shared_state() const { return state_; }
  const std::shared_ptr<FrameCache>& frame_cache() const { return state_->frame_cache; }
  bool is_closed() const { return state_->backend.is_closed(); }

  // The page's own default, else its context's, else kDefaultTimeoutMs.
  std::uint64_t default_timeout() const;
  void set_default_timeout(std::uint64_t ms) const { state_->default_timeout.store(std::min(ms, kNoTimeLimit)); }
  // The page's own navigation time-out, else its context's; none when neither is set.
  std::optional<std::uint64_t> default_navigation_timeout() const;
  void set_default_navigation_timeout(std::uint64_t ms) const {
    state_->default_navigation_timeout.store(std::min(ms, kNoTimeLimit));
  }
  // The call's own time-out, else the page's navigation time-out, else the page's
  // default, else the context's navigation time-out, else the context's default,
  // else kDefaultTimeoutMs.
  std::uint64_t navigation_timeout(std::optional<std::uint64_t> own) const;

  // ---- frames --------------------------------------------------------------------
  // The main frame: the cache's, else the backend's (entered into the cache).
  // Backend error when neither knows one.
  Result<Frame> main_frame() const;
  // The main frame's URL as cached; "" when none is known.
  std::string url() const;
  // The frames that are not detached: the main frame first, then the others in
  // first-seen order.
  std::vector<Frame> frames() const;

  // ---- navigation ----------------------------------------------------------------
  // Loads `url` (joined onto the context's base URL unless it starts with a
  // scheme) in the main frame and waits for the options' load state. The
  // time-out is the call's own, else the navigation time-out, else the default.
  // The navigation's response, null when there is none.
  rt::Task<Result<std::shared_ptr<Response>>> goto_url(std::string url, GotoOptions options = {}) const;
  // Polls the main frame until the document reached "load" (any word but the
  // two below), "domcontentloaded" or "networkidle", within the default time-out.
  rt::Task<Result<void>> wait_for_load_state(std::optional<std::string> state = std::nullopt) const;
  // The same wait ended at `deadline` (what is left of a caller's time-out); its
  // Timeout error carries `timeout_ms`.
  rt::Task<Result<void>> wait_for_load_state_until(std::optional<std::string> state, rt::Clock::time_point deadline,
                                                   std::uint64_t timeout_ms) const;
  rt::Task<Result<std::shared_ptr<Response>>> reload(GotoOptions options = {}) const;
  rt::Task<Result<std::shared_ptr<Response>>> go_back(GotoOptions options = {}) const;
  rt::Task<Result<std::shared_ptr<Response>>> go_forward(GotoOptions options = {}) const;
  // Replaces the main frame's document, waits for "load" and refreshes the frame
  // cache, all within the default time-out: fails when the document is not
  // written or does not load by then (Timeout "waiting for load state").
  rt::Task<Result<void>> set_content(std::string html) const;
  // Polls the cached main-frame URL every 100 ms until it matches, within the
  // navigation time-out (else the default).
  rt::Task<Result<void>> wait_for_url(UrlMatcher matcher) const;

  // ---- close, options, content, emulation -------------------------------------------
  // Closes the page (once; a second close sends nothing) and drops closed pages
  // from the context's list.
  rt::Task<Result<void>> close(CloseOptions options = {}) const;
  // Applies the options to the page and keeps base URL, user agent, locale,
  // time zone and geolocation in the context's stored options.
  rt::Task<Result<void>> apply_context_options(BrowserContextOptions options) const;
  // The live document's outerHTML; "" when it gives no text.
  rt::Task<Result<std::string>> content() const;
  // {"cookies": [...], "origins": [...]} of the page's context and origin.
  rt::Task<Result<nlohmann::json>> storage_state() const;
  // Merges the request into the page's media settings and sends them all.
  rt::Task<Result<void>> emulate_media(EmulatedMedia request) const;
  // Negative and NaN sizes count as 0; fractions are cut off.
  rt::Task<Result<void>> set_viewport_size(double width, double height) const;
  rt::Task<Result<void>> set_extra_http_headers(std::map<std::string, std::string> headers) const;

  // ---- capture ---------------------------------------------------------------------
  // The page as an image. A positive `timeout` bounds the capture (Timeout
  // "screenshot"); the bytes are written to `path` when given (missing folders
  // made; Backend "screenshot write <path>: <system text>" when the write fails).
  rt::Task<Result<Bytes>> screenshot(PageScreenshotOptions options) const;
  // The page printed as a PDF; written to `path` when given (Io errors).
  rt::Task<Result<Bytes>> pdf(PagePdfOptions options) const;
  // The browser's performance counters for the page (page_tools.cpp).
  rt::Task<Result<std::vector<PerformanceMetric>>> metrics() const;
  // Lets a person pick an element with the mouse; the answer is a locator of
  // the element clicked. Polls as long as the picker runs; ends with
  // Interrupted when it ends without a pick.
  rt::Task<Result<Locator>> pick_locator() const;
  // Removes every route of the page (not its context's); never fails. The
  // behaviour is accepted and changes nothing.
  rt::Task<void> unroute_all(UnrouteBehavior behavior = UnrouteBehavior::Default) const;

  // ---- pointer, keys, queries and scripts -----------------------------------------
  // (page_actions.cpp; `Mouse` and `Keyboard` build on these.) Every pointer
  // operation stores its end point as the page's mouse position once it
  // succeeded; a failed one leaves the position as it was.
  PageState::Point mouse_position() const;
  // A turn in the page's input order, and one taken now only when no input
  // call holds or waits for it (start_mouse_button).
  rt::Task<rt::LockGuard<std::monostate>> input_turn() const { return state_->input_order.lock(); }
  std::optional<rt::LockGuard<std::monostate>> try_input_turn() const { return state_->input_order.try_lock(); }
  rt::Task<Result<void>> move_mouse(double x, double y) const;
  // Eased steps from the start point to the target (0 and 1 steps: both ends).
  rt::Task<Result<void>> move_mouse_smooth(double from_x, double from_y, double to_x, double to_y,
                                           std::uint32_t steps) const;
  // `click_count` is the press's place in a multiple click (2 for the second
  // press of a double click), so the page sees double and triple clicks.
  rt::Task<Result<void>> mouse_down(std::string button, double x, double y, std::uint32_t click_count = 1) const;
  rt::Task<Result<void>> mouse_up(std::string button, double x, double y, std::uint32_t click_count = 1) const;
  // mouse_down or mouse_up at the mouse position, started at once from the
  // calling thread when the backend can send it now: the callback `make_done`
  // makes hears the outcome exactly once, on whichever thread has it. False,
  // with nothing started and `make_done` not called, otherwise.
  bool start_mouse_button(PointerButtonEvent event, const std::string& button,
                          const std::function<CallDone()>& make_done) const;
  // One left click at (x, y).
  rt::Task<Result<void>> click_at(double x, double y) const;
  rt::Task<Result<void>> click_at_opts(double x, double y, std::string button, std::uint32_t click_count) const;
  // One wheel event at the mouse position, which is left alone.
  rt::Task<Result<void>> mouse_wheel(double delta_x, double delta_y) const;
  rt::Task<Result<void>> key_down(std::string key) const;
  rt::Task<Result<void>> key_up(std::string key) const;
  // One key, or a combination joined by "+" ("Control+A"); "+" alone is the plus key.
  rt::Task<Result<void>> press_key(std::string key_text) const;
  // Text into the focused element without key events.
  rt::Task<Result<void>> insert_text(std::string text) const;
  // The first match in the main document, none when nothing matches.
  rt::Task<Result<std::optional<ElementHandle>>> query_selector(std::string selector) const;
  // Every match in document order; no `data-zq-sel` mark stays behind.
  rt::Task<Result<std::vector<ElementHandle>>> query_selector_all(std::string selector) const;
  // Registers a script for every later document of the page; disposing of the
  // answer removes it again.
  rt::Task<Result<Disposable>> add_init_script(InitScriptSource source, std::optional<nlohmann::json> arg) const;
  // Makes `function` callable from page script as `name`.
  rt::Task<Result<void>> expose_function(std::string name, ExposedFunction function) const;
  // Registers a handler for `locator`, which must belong to this page's main
  // frame; the handler is called with the locator. Times 0 registers nothing.
  Result<void> add_locator_handler(const Locator& locator, LocatorHandlerFn handler,
                                   std::optional<std::uint32_t> times, bool no_wait_after) const;
  // Removes every handler registered for this selector text.
  void remove_locator_handler(std::string_view selector) const;

  // ---- listeners (page_listeners.cpp) ----------------------------------------------
  // Calls `listener` with every later event named `name` (exactly, as
  // event_name_matches reads it) on this page, in the order the page publishes
  // them; returns the listener's id (1, 2, 3, ... per backend page). "download"
  // and "filechooser" first start switching on what their events need; a
  // "dialog" listener makes dialogs reach it instead of being answered by
  // default. The listener runs as a task of its own: on the calling thread's
  // runtime, else on the one the page was made on, else on a thread of its own.
  // It must return promptly: one that falls 512 events behind stops for good.
  std::uint64_t on(std::string name, PageListener listener) const;
  // The same for the next matching event only.
  std::uint64_t once(std::string name, PageListener listener) const;
  // Removes the listener with `id`: it is not called again once this returned.
  // False when no listener of this page has the id (removed, or a once
  // listener that has fired).
  bool off(std::uint64_t id) const;
  // Removes every listener of the page, whatever its name.
  void remove_all_listeners() const;

  // ---- locators on the main frame (locator.cpp); they fail only without a main frame
  Result<Locator> locator(std::string_view selector) const;
  Result<Locator> locator(std::string_view selector, const FilterOptions& options) const;
  Result<Locator> get_by_role(std::string_view role, const RoleOptions& options) const;
  Result<Locator> get_by_text(const TextMatcher& text, bool exact) const;
  Result<Locator> get_by_label(const TextMatcher& text, bool exact) const;
  Result<Locator> get_by_title(const TextMatcher& text, bool exact) const;
  Result<Locator> get_by_alt_text(const TextMatcher& text, bool exact) const;
  Result<Locator> get_by_placeholder(const TextMatcher& text, bool exact) const;

  // ---- event waits, screencast and tracing (page_events_ops.cpp) --------------------
  // The next dialog ("dialog"), file chooser ("filechooser") or download (any
  // other name) of this page, within `timeout_ms` (0: one look). File-chooser
  // interception or download reporting is switched on first (its failure does
  // not end the wait). Timeout "waiting for <kind>"; TargetClosed "page closed
  // while waiting for <kind>" when the page has no context to deliver it.
  rt::Task<Result<HandlerEvent>> wait_for_event(std::string name, std::uint64_t timeout_ms) const;
  // For "filechooser" and "download" (exact), starts switching on what their
  // listeners need in the background; any other name does nothing. Never fails.
  void ensure_event_enabled(std::string_view name) const;
  // A JPEG stream of the page: its frames and the signal that ends it (fired or
  // dropped; frames already received are still delivered). The page has one
  // screencast, which a caller and the page's video recording share: each
  // stream gets every frame until its own stop.
  enum class ScreencastUser { Caller, Recording };
  rt::Task<Result<ScreencastStream>> start_screencast(std::uint8_t quality, std::uint32_t max_width,
                                                      std::uint32_t max_height,
                                                      ScreencastUser user = ScreencastUser::Caller) const;
  // Ends this user's share of the screencast; the browser is asked to stop
  // sending frames only when nobody else still uses it. The stream's channel
  // stays open.
  rt::Task<Result<void>> stop_screencast(ScreencastUser user = ScreencastUser::Caller) const;
  // The page's video when its context records one.
  std::shared_ptr<const Video> video() const;
  void set_video(std::shared_ptr<const Video> video) const;
  // The browser's performance tracing with its default categories; the trace
  // data is not collected.
  rt::Task<Result<void>> start_tracing() const;
  rt::Task<Result<void>> stop_tracing() const;

  // The frame tracker's body: keeps `cache` current from the page's frame
  // events until the channel closes. A tracker that fell behind re-reads the
  // frame tree of the page in `slot` (when one is still alive) and goes on.
  static rt::Task<void> track_frames(PageEventReceiver events, std::shared_ptr<FrameCache> cache, WeakPageSlot slot);

  bool operator==(const Page& o) const { return state_ == o.state_; }

 private:
  explicit Page(std::shared_ptr<PageState> state) : state_(std::move(state)) {}
  std::shared_ptr<PageState> state_;
};


// Runs `work` in the page's input order: it starts once every input call of
// the page asked for its turn before this one has ended, and holds the turn
// until it ends. The turn is asked for in this coroutine's first step, so a
// call started at once asks in the order the calls were made.
template <class R>
rt::Task<R> in_input_order(Page page, std::function<rt::Task<R>()> work) {
  auto asked = page.input_turn();
  auto turn = co_await std::move(asked);
  auto run = work();
  co_return co_await std::move(run);
}

}  // namespace kestrune
