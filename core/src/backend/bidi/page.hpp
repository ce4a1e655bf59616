#pragma once
// The page of the Firefox backend: one top-level browsing context of the
// shared BiDi connection and the state its operations share. Every member is
// shared, so a copy is the same page.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/async_tempdir.hpp"
#include "backend/bidi/element.hpp"
#include "backend/bidi/session.hpp"
#include "backend/cdp/requests_in_flight.hpp"
#include "backend/page_cells.hpp"
#include "backend/page_helpers.hpp"
#include "backend/page_input_state.hpp"
#include "backend/upload_folders.hpp"
#include "error.hpp"
#include "network/network.hpp"
#include "network/page_gone.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "values/capture.hpp"
#include "values/context_options.hpp"
#include "values/wait_until.hpp"
#include "events/events.hpp"

namespace kestrune {

// The browsing contexts the page-side engine was set up in since their last
// new document. The lock is held for one look-up or change at a time.
class InjectedContexts {
 public:
  bool contains(const std::string& context) const;
  void insert(std::string context);
  void erase(const std::string& context);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::string> contexts_;
};

// Which browsing context (a frame's) owns a page object known by its shared id
// or handle. Objects of the page's own context are not recorded.
class HandleContexts {
 public:
  void remember(const std::string& reference, const std::string& context);
  std::optional<std::string> find(const std::string& reference) const;
  void forget(const std::string& reference);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> contexts_;
};

struct LockedText {
  std::mutex mutex;
  std::optional<std::string> text;
};

// The page's own extra request headers (names as given).
struct LockedHeaders {
  std::mutex mutex;
  std::map<std::string, std::string> headers;
};

// The page's init scripts: each identifier handed out ("init-" and a number
// from a counter that only grows) and the preload script behind it. The lock
// is held for one look-up or change at a time.
struct BidiInitScripts {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::string, std::string> scripts;
};

// The page's navigations by their BiDi navigation id: the request each one
// sent and whether it ended, as the page's event task sees them.
//
// A navigating command can ask only for a navigation that began after it was
// sent: while one is under way, every record made since its start is kept
// (up to kKept, the oldest finished ones going first), and once none is, the
// older records go. What is left is bounded by age too: a finished record
// older than kMaxAge goes.
class BidiNavigations {
 public:
  static constexpr std::size_t kKept = 1024;
  static constexpr auto kMaxAge = std::chrono::minutes(2);

  // A navigating command under way, from before it is sent until its
  // navigation's request was looked up; ends with the object.
  class Command {
   public:
    Command(std::shared_ptr<BidiNavigations> owner, std::uint64_t start);
    Command(Command&& other) noexcept;
    Command& operator=(Command&&) = delete;
    ~Command();

   private:
    std::shared_ptr<BidiNavigations> owner_;
    std::uint64_t start_ = 0;
  };
  // Called before the command is sent.
  static Command begin(const std::shared_ptr<BidiNavigations>& navigations);

  void request(const std::string& navigation, std::shared_ptr<Request> request,
               rt::Clock::time_point now = rt::Clock::now());
  void ended(const std::string& navigation, rt::Clock::time_point now = rt::Clock::now());
  // Waits until navigation `navigation` sent its request (given) or ended
  // without one (null), or the deadline passes (null).
  rt::Task<std::shared_ptr<Request>> wait_request(std::string navigation, rt::Clock::time_point deadline);
  // How many navigations are recorded.
  std::size_t size();

 private:
  struct Record {
    std::uint64_t seq = 0;
    rt::Clock::time_point at;
    std::shared_ptr<Request> request;
    bool ended = false;
  };
  Record& record_locked(const std::string& navigation, rt::Clock::time_point now);
  void prune_locked(rt::Clock::time_point now);
  void end_command(std::uint64_t start);

  std::mutex mutex_;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::string, Record> records_;
  // The start of each command under way.
  std::multiset<std::uint64_t> commands_;
  rt::Notify changed_;
};

// The page's event task, ended when the last copy of the page goes.
// Whether an element-giving text is a function declaration rather than an
// expression: after leading white space (by the Unicode White_Space
// property), it starts with "function" or "(".
bool is_function_declaration_text(std::string_view text);

class BidiPageTasks {
 public:
  ~BidiPageTasks();
  // Keeps the task's handle; a page's task is started once.
  bool start(rt::JoinHandle<void> task);
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::optional<rt::JoinHandle<void>> task_;
};

// What a page was granted: the pairs sent, to be reset, and the names given
// without an origin.
struct BidiPermissions {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> granted;
  std::vector<std::string> everywhere;
};

struct BidiPage {
  std::shared_ptr<const BidiSession> session;
  std::shared_ptr<const std::string> context_id;
  // The page's user context: "default" or a context made for a browser context.
  std::shared_ptr<const std::string> user_context;
  // Closed flag, event hub, core page slot and frame cache.
  PageCells cells;
  std::shared_ptr<InjectedContexts> injected_contexts;
  // The downloads folder of the page's user context, shared by its pages.
  std::shared_ptr<AsyncTempDir> downloads_dir;
  std::shared_ptr<BidiPageTasks> tasks;
  std::shared_ptr<HandleContexts> handle_contexts = std::make_shared<HandleContexts>();
  // The request of the page's latest navigation, set by its event task.
  std::shared_ptr<NavigationRequestSlot> navigation_request = std::make_shared<NavigationRequestSlot>();
  // Set once the page is closed: waits on the page's requests end with it.
  std::shared_ptr<PageGone> gone = std::make_shared<PageGone>();
  std::shared_ptr<LockedHeaders> extra_headers = std::make_shared<LockedHeaders>();
  std::shared_ptr<BindingTable> bindings = std::make_shared<BindingTable>();
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  std::shared_ptr<rt::RwLock<std::vector<std::string>>> intercepts =
      std::make_shared<rt::RwLock<std::vector<std::string>>>();
  std::shared_ptr<std::atomic<bool>> route_task_started = std::make_shared<std::atomic<bool>>(false);
  // Every intercept the page registered, removed ones included: the requests
  // they blocked are still the page's to answer.
  std::shared_ptr<rt::RwLock<std::set<std::string>>> intercepts_registered =
      std::make_shared<rt::RwLock<std::set<std::string>>>();
  std::shared_ptr<RequestsInFlight> requests_in_flight = std::make_shared<RequestsInFlight>();
  std::shared_ptr<BidiNavigations> navigations = std::make_shared<BidiNavigations>();
  // The network data collector that keeps the page's request and response bodies.
  std::shared_ptr<LockedText> data_collector = std::make_shared<LockedText>();
  std::shared_ptr<BidiInitScripts> init_scripts = std::make_shared<BidiInitScripts>();
  // The page's private folder for the files an action writes for its file inputs.
  std::shared_ptr<UploadFolders> upload_folders = std::make_shared<UploadFolders>();
  // The credentials the page answers authentication challenges with, and the
  // intercept that holds its challenges (set once, with its task).
  std::shared_ptr<CredentialsCell> http_credentials = std::make_shared<CredentialsCell>();
  std::shared_ptr<LockedText> auth_intercept = std::make_shared<LockedText>();
  // The permissions granted to the page: each (name, origin) pair, and those
  // granted for every origin, which each navigation grants for its target.
  std::shared_ptr<BidiPermissions> permissions = std::make_shared<BidiPermissions>();
  // The quality of the page's latest screencast, which the streams that join it take.
  std::shared_ptr<std::atomic<std::uint8_t>> screencast_quality = std::make_shared<std::atomic<std::uint8_t>>(90);

  // A page record for a browsing context; nothing is sent.
  static BidiPage create(std::shared_ptr<const BidiSession> session, std::string context_id, std::string user_context,
                         std::shared_ptr<AsyncTempDir> downloads_dir);

  // One command on the page's connection; its result.
  rt::Task<Result<nlohmann::json>> send_command(std::string method, nlohmann::json params) const;
  // The same for a command in the page's own browsing context, its
  // parameters written as a JSON object's text, sent at once from this thread
  // when the connection can take it (BidiTransport::try_send_now); the
  // callback hears what send_command would answer. A closed page's command
  // is left to send_command, which refuses it.
  bool try_send_now(std::string_view method, std::string_view params_text,
                    const std::function<BidiTransport::ReplyCallback()>& make_callback) const;

  // Sets up the page-side engine in the browsing context (the page's own or
  // one of its frames) unless it was already set up there since its last new
  // document. An exception thrown while it is set up fails with Evaluation.
  rt::Task<Result<void>> inject_engine(std::string context) const;
  rt::Task<Result<void>> ensure_engine() const { return inject_engine(*context_id); }
  rt::Task<Result<void>> ensure_engine_in(std::string context) const { return inject_engine(std::move(context)); }
  // After ensure_engine: the engine's page-side name, "window.__zq".
  rt::Task<Result<std::string>> engine_global() const;

  // ---- Script (evaluation.cpp).
  // An expression's value in browsing context `context`, a promise awaited;
  // none for undefined, null and values known only by a handle. Evaluation
  // "JS error: <text>" when it throws.
  rt::Task<Result<std::optional<nlohmann::json>>> evaluate(std::string expression, std::string context) const;
  // Returns once the context's document is interactive or complete, or after
  // 30 s; never fails.
  rt::Task<void> wait_for_interactive(std::string context) const;
  // An expression (or a function declaration, when it starts with "function"
  // or "(") that gives a DOM node, as an element of `context` (the page's own
  // when none).
  rt::Task<Result<BidiElement>> evaluate_to_element(std::optional<std::string> context, std::string text) const;
  // The first element the engine finds for `selector`; InvalidSelector
  // "no element found" when the engine finds no node.
  rt::Task<Result<BidiElement>> query_selector(std::string selector) const;
  void remember_handle_context(const std::string& reference, const std::string& context) const;
  std::optional<std::string> handle_context(const std::string& reference) const;
  // The element of a page object, in the context recorded for it.
  BidiElement element(std::string shared_id) const;
  // Forgets the page's per-document state: engine marks and object contexts.
  void reset_document_state() const;

  // ---- Settings (settings.cpp).
  // A browser context's options: every setting given is tried; the failures,
  // labelled, and the options Firefox cannot take come back as one Backend
  // error, joined by "; ".
  rt::Task<Result<void>> apply_context_options(ContextEmulationOptions options) const;
  // The viewport; the device pixel ratio only when above 0.
  rt::Task<Result<void>> set_viewport(ViewportSpec viewport) const;
  // Firefox has no command for any media feature: each one given is Unsupported.
  rt::Task<Result<void>> emulate_media(MediaRecord media) const;
  // Sent with every request of the page, and kept for navigations with a referrer.
  rt::Task<Result<void>> set_extra_headers(std::map<std::string, std::string> headers) const;
  // A script run in every new document of the page before its own; its identifier.
  rt::Task<Result<std::string>> add_init_script(std::string source) const;
  // InvalidArgument "init script '<id>' not found" for an identifier not held.
  rt::Task<Result<void>> remove_init_script(std::string identifier) const;
  // The screen size scripts of the page read.
  rt::Task<Result<void>> set_screen(std::int64_t width, std::int64_t height) const;
  // Grants the permissions for `origin`, or, with none, for the origin the
  // page shows and for each origin it navigates to later.
  rt::Task<Result<void>> grant_permissions(std::vector<std::string> names, std::optional<std::string> origin) const;
  // Puts every permission granted back to "prompt" and forgets them.
  rt::Task<Result<void>> reset_permissions() const;
  // Grants the permissions given for every origin for the origin of `url`.
  rt::Task<void> grant_for_navigation(std::string url) const;
  // Answers the page's authentication challenges from now on: with its
  // credentials, else cancelled so the page gets the server's 401 response
  // (Firefox would hold the navigation at a prompt). Registered once.
  rt::Task<Result<void>> watch_auth_challenges() const;
  // The credentials of authentication challenges (none: challenges are
  // cancelled); the page's challenges are watched from then on.
  rt::Task<Result<void>> set_http_credentials(std::optional<HttpCredentials> credentials) const;
  // Downloads of the page's user context: allowed into its downloads folder, or denied.
  rt::Task<Result<void>> set_download_behavior(bool allowed) const;

  // ---- Screencast (screencast.cpp).
  // JPEG captures of the viewport at `quality` (above 100 counts as 100), one
  // at most every 66 ms and the next at once after a navigation, until the
  // page closes, the connection ends, the receiver goes, or `stop` fires or
  // its sender goes.
  rt::mpsc::Receiver<ScreencastFrame> start_screencast(std::uint8_t quality,
                                                       rt::oneshot::Receiver<std::monostate> stop) const;

  // ---- Navigation (navigation.cpp). Each fails with Timeout "… while
  // navigating to <url>" ("reloading", "navigating history") when the page
  // has not reached the wanted load state within `timeout_ms` (0: no limit);
  // the response is that of the navigation's own request, waited for within
  // the same time.
  rt::Task<Result<std::shared_ptr<Response>>> goto_url(std::string url, std::optional<std::string> referrer,
                                                       std::uint64_t timeout_ms, WaitUntil wait) const;
  rt::Task<Result<std::shared_ptr<Response>>> reload(WaitUntil wait, std::uint64_t timeout_ms) const;
  // One step back (-1) or forward (1) in the session history.
  rt::Task<Result<std::shared_ptr<Response>>> traverse_history(int delta, std::uint64_t timeout_ms,
                                                               WaitUntil wait) const;

  // ---- Routes (routes.cpp).
  // Adds a route; the first one while the page has no intercept registers one
  // for the page's context, and the page's route task is started once. A
  // failed registration leaves the route out.
  rt::Task<Result<void>> add_route(RouteEntry entry) const;
  // Removes the routes the removal takes; once none is left the page's
  // intercepts are removed. Never fails.
  rt::Task<void> remove_routes(RouteRemoval removal) const;
  // Answers the page's blocked requests, each decision in a task of its own,
  // until the page is gone or the connection ends.
  rt::Task<void> route_task(BidiEventReceiver events) const;
  // Sends the request itself with the HTTP client and answers the blocked
  // request with the response; when that fails the request is continued as it
  // was blocked and the failure (Protocol "route url override") returned.
  rt::Task<Result<void>> fulfil_route_via_fetch(std::string request_id, std::string url, std::string method,
                                                HeaderList headers, std::optional<Bytes> post_data) const;
};

// A BiDi header list as a map; a later entry of a name replaces an earlier one.
HeaderMap bidi_header_map(const nlohmann::json& headers);
// A BiDi header list in its order, one pair per value: a Set-Cookie entry
// holding several values (line feeds between them) gives one pair each.
HeaderList bidi_header_pairs(const nlohmann::json& headers);
// The resource type of a BiDi request object, by its destination and initiator.
std::string bidi_resource_type(const nlohmann::json& request);
// The bytes the page's data collector kept of a request ("request": its body,
// "response": the response body); the command's error when it has none.
rt::Task<Result<Bytes>> bidi_network_data(BidiPage page, std::string request_id, std::string data_type);

// Calls a function declaration with the element as `this` and first argument,
// a promise awaited; the raw reply.
rt::Task<Result<nlohmann::json>> bidi_element_send_call(const BidiElement& element, std::string declaration);
// The same, read: the value by JSON (none for undefined and null); Evaluation
// "JS error on element: <text>" when it throws.
rt::Task<Result<std::optional<nlohmann::json>>> bidi_element_call(const BidiElement& element,
                                                                  std::string declaration);

// The next top-level browsing context of user context `user_context` in a
// browsingContext.getTree "contexts" list, from `pos` on; `pos` moves past it.
std::optional<std::string> find_context_for_user_context(const nlohmann::json& contexts, std::size_t& pos,
                                                         const std::string& user_context);

struct PageEventLists;

// Starts the page's event task, once per page: it follows the page's frames,
// keeps the engine marks current, records the page's network traffic, console
// messages and page errors, answers calls of exposed functions, hands its
// dialogs, file choosers and downloads to the context's `lists`, and closes the
// page when its browsing context is destroyed. The core page's logs take the
// console messages, requests and dialogs.
void spawn_bidi_page_events(const BidiPage& page, const ContextLogs& logs, const PageEventLists& lists);

}  // namespace kestrune
