#pragma once
// The shared state of a WebKit page, what its event task and its operations
// work on. Included by the WebKit backend's own files only.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/page_cells.hpp"
#include "backend/page_input_state.hpp"
#include "backend/upload_folders.hpp"
#include "backend/webkit/connection.hpp"
#include "backend/webkit/page.hpp"
#include "events/dialog.hpp"
#include "events/download.hpp"
#include "events/events.hpp"
#include "events/file_chooser.hpp"
#include "events/frame_cache.hpp"
#include "network/network.hpp"
#include "runtime/lock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "values/capture.hpp"
#include "values/context_options.hpp"

namespace kestrune {

// The options of the browser's contexts by browser context id, read when a
// page (or a target it moves to) is set up.
struct WebKitContextOptionStore {
  std::mutex mutex;
  std::map<std::string, ContextEmulationOptions> options;
  std::optional<ContextEmulationOptions> load(const std::optional<std::string>& context_id) {
    if (!context_id) return std::nullopt;
    std::lock_guard lk(mutex);
    auto it = options.find(*context_id);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// Where the page's current document has got to. A main-frame commit starts a
// new document (its loader id and a commit count); DOMContentLoaded and load
// apply to the document committed last, so events of an older document that
// arrive before the commit settle nothing. Only the failure of the main
// frame's document request is recorded.
struct WebKitLoadState {
  struct Snapshot {
    std::uint64_t commits = 0;
    std::optional<std::string> loader_id;
    bool committed = false;
    bool dom_content_loaded = false;
    bool loaded = false;
    bool failed = false;
    std::optional<std::string> failure_text;
    std::optional<std::string> failed_request_id;
  };
  std::mutex mutex;
  Snapshot s;
  rt::Notify changed;

  Snapshot snapshot() {
    std::lock_guard lk(mutex);
    return s;
  }
  // Before a navigation: the stages and the failure are forgotten (the count
  // and loader of the last commit stay).
  void reset();
  void commit(std::optional<std::string> loader_id);
  void dom_content_loaded();
  void loaded();
  void fail(std::string request_id, std::string text);
};

using ConsoleLogList = rt::RwLock<std::vector<std::shared_ptr<ConsoleMessage>>>;
using RequestLogList = rt::RwLock<std::vector<std::shared_ptr<Request>>>;
using DialogLogList = rt::RwLock<std::vector<DialogLogEntry>>;
using WebKitContextTable = rt::RwLock<std::unordered_map<std::string, std::int64_t>>;

struct WebKitPageState {
  WebKitSession page_proxy_session;
  WebKitSession browser_session;
  std::string page_proxy_id;
  std::optional<std::string> browser_context_id;
  std::shared_ptr<WebKitContextOptionStore> option_store;
  // The browser's folders of files written for file inputs.
  std::shared_ptr<UploadFolders> upload_folders;

  std::atomic<std::shared_ptr<const WebKitSession>> target_session;
  std::atomic<std::shared_ptr<const std::string>> target_id;
  // The closed flag, event hub, core-page slot and frame cache every page record carries.
  PageCells cells = PageCells::fresh();
  std::atomic<bool> close_published{false};

  // The page-side engine of the current document; the generation grows with
  // every main-frame commit, so an injection begun before one marks nothing.
  std::atomic<bool> engine_injected{false};
  std::atomic<std::uint64_t> engine_generation{0};
  std::mutex anchor_mutex;
  std::optional<std::string> global_anchor;
  // Whether the page's targets hold requests back for its routes.
  std::atomic<bool> interception_enabled{false};
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  // Per execution context: its global object and whether the engine runs there.
  struct FrameAnchor {
    std::optional<std::string> anchor;
    bool engine_injected = false;
  };
  rt::RwLock<std::unordered_map<std::int64_t, FrameAnchor>> frame_anchors;

  // Scripts run before every document, in the order added, with their ids.
  struct InitScript {
    std::string id;
    std::string source;
  };
  rt::Mutex<std::vector<InitScript>> init_scripts;
  std::atomic<std::uint64_t> init_script_counter{0};
  // The last settings sent to the target, sent again to a target the page
  // moves to: the target commands and their parameters, by method (and
  // preference name).
  std::mutex settings_mutex;
  std::map<std::string, std::pair<std::string, nlohmann::json>> target_settings;
  void keep_setting(std::string key, std::string method, nlohmann::json params) {
    std::lock_guard lk(settings_mutex);
    target_settings.insert_or_assign(std::move(key), std::pair{std::move(method), std::move(params)});
  }

  // The page's exposed functions, and whether the page's binding is set up.
  std::shared_ptr<BindingTable> bindings = std::make_shared<BindingTable>();
  std::atomic<bool> bindings_installed{false};

  std::mutex requests_mutex;
  std::unordered_map<std::string, std::shared_ptr<Request>> requests;
  std::shared_ptr<NavigationRequestSlot> navigation_request = std::make_shared<NavigationRequestSlot>();
  rt::Mutex<std::unordered_map<std::string, std::shared_ptr<WebSocket>>> websockets;

  // Frame id -> its main-world context; the utility world's contexts apart.
  WebKitContextTable execution_contexts;
  WebKitContextTable utility_contexts;
  std::mutex main_frame_mutex;
  std::optional<std::string> main_frame_id;
  WebKitLoadState load_state;

  std::shared_ptr<DialogList> dialogs = std::make_shared<DialogList>();
  std::shared_ptr<FileChooserList> file_choosers = std::make_shared<FileChooserList>();
  std::shared_ptr<DownloadList> downloads = std::make_shared<DownloadList>();
  // The logs; the page's context hands over its own.
  std::atomic<std::shared_ptr<ConsoleLogList>> console_log{std::make_shared<ConsoleLogList>()};
  std::atomic<std::shared_ptr<RequestLogList>> request_log{std::make_shared<RequestLogList>()};
  std::atomic<std::shared_ptr<DialogLogList>> dialog_log{std::make_shared<DialogLogList>()};

  WebKitPageState(WebKitSession proxy, WebKitSession browser, std::string proxy_id)
      : page_proxy_session(std::move(proxy)), browser_session(std::move(browser)), page_proxy_id(std::move(proxy_id)) {}

  EventTaskContext events() const { return cells.event_context; }
  bool is_closed() const { return cells.closed->load(); }
  // Forgets the page-side engine of the current document.
  void reset_engine_cache();
};

// The set-up a page target gets before it is used: its domains, the
// context's options, the utility world and the bootstrap script. With
// `strict`, a failing domain enable fails the set-up; otherwise every
// failure is ignored.
rt::Task<WebKitResult<void>> setup_webkit_target(WebKitSession target, WebKitSession proxy,
                                                 std::optional<ContextEmulationOptions> options, bool strict);

// The bootstrap script of the page's init scripts: the base script, then each
// script in its own `try` so that one that throws or does not parse skips
// only itself.
std::string webkit_bootstrap_source(const std::vector<WebKitPageState::InitScript>& scripts);

// A cookie object of "Page.getCookies"; missing or mistyped members take their defaults.
CookieData cookie_from_webkit(const nlohmann::json& cookie);
// The "Page.setCookie" cookie object, and the URL "Page.deleteCookie" finds a cookie by.
nlohmann::json webkit_set_cookie_object(const CookieData& cookie);
std::string webkit_cookie_delete_url(const CookieData& cookie);

// The media features of a context's options (the media type is never given).

// Sends the page's init scripts and kept settings to a target it moves to.
rt::Task<void> replay_webkit_page_settings(std::shared_ptr<WebKitPageState> page, WebKitSession target);

// One event of the page's current target, applied to the page's state.
rt::Task<void> handle_webkit_event(std::shared_ptr<WebKitPageState> page, EventEnvelope event);

// The page's event task: the target's events and the page proxy's
// (provisional targets, their commit, dialogs), until either key is removed.
// `early` are page-proxy events taken while the first target was awaited.
rt::Task<void> webkit_page_event_loop(std::shared_ptr<WebKitPageState> page, EventReceiver target_rx,
                                      EventReceiver proxy_rx, std::vector<EventEnvelope> early);

// Forwards the "Screencast.screencastFrame" events of `rx` as decoded frames
// (a frame that is not base64 is skipped) until the events end, nobody reads
// the frames or `stop` fires (or is dropped); what had already arrived then
// still goes out. Sends nothing to the browser.
rt::Task<void> webkit_screencast_task(EventReceiver rx, rt::mpsc::UnboundedSender<ScreencastFrame> frames,
                                      rt::oneshot::Receiver<std::monostate> stop);

// Turns request interception on for a target: every request is held back
// and reported for the page's routes.
rt::Task<WebKitResult<void>> enable_webkit_interception(WebKitSession target);

// The command that answers an intercepted request with a route's decision.
struct WebKitRouteAnswer {
  std::string method;
  nlohmann::json params;
};
WebKitRouteAnswer webkit_route_answer(const std::string& request_id, const RouteAction& action);

// Answers a dialog through the page proxy.
rt::Task<Result<void>> webkit_dialog_respond(WebKitSession proxy, DialogAction action);

}  // namespace kestrune
