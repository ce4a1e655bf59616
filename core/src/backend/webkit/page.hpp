#pragma once
// A WebKit page: a page proxy that lives as long as the page and the page
// target the browser may replace during navigations. Every copy of a
// WebKitPage shares one state; the page's event task keeps it current.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/page_cells.hpp"
#include "backend/page_helpers.hpp"
#include "error.hpp"
#include "events/frame_info.hpp"
#include "runtime/runtime.hpp"
#include "values/context_options.hpp"
#include "values/cookie.hpp"
#include "values/wait_until.hpp"

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

struct WebKitPageState;  // backend/webkit/page_state.hpp
struct WebKitSession;
struct WebKitBrowser;
struct WebKitElement;
struct AxNode;
class UtilityResult;
class UtilityHandle;
class SerializedValue;
struct FrameCache;
struct PageEventHub;
struct EventTaskContext;
struct ContextLogs;
class WeakPageSlot;
class Response;

// The script every bootstrap script of a page starts with: it suppresses the
// browser's context menu.
inline constexpr std::string_view kWebKitBootstrapBase =
    "window.addEventListener('contextmenu', function(e){ e.preventDefault(); }, true)";
// The isolated world of utility evaluation.
inline constexpr std::string_view kWebKitUtilityWorld = "__playwright_utility_world__";

class WebKitPage {
 public:
  explicit WebKitPage(std::shared_ptr<WebKitPageState> state);

  // The cells every page record carries (shared with the page's state).
  PageCells cells;

  // Waits for the page proxy's first target, sets it up (domains, the
  // context's options, the utility world, the bootstrap script), learns the
  // main frame and starts the page's event task. The first target is awaited
  // for at most the connection's command time-out.
  static rt::Task<Result<WebKitPage>> create(const WebKitBrowser& browser, std::string page_proxy_id,
                                             std::optional<std::string> browser_context_id);

  const std::shared_ptr<WebKitPageState>& state() const { return st_; }
  const std::string& page_proxy_id() const;
  // The session of the page's current target, read afresh for every command.
  WebKitSession current_route() const;
  const WebKitSession& page_proxy_session() const;
  std::string target_id() const;

  bool is_closed() const;
  std::optional<std::string> main_frame_id() const;
  const std::shared_ptr<FrameCache>& frame_cache() const;
  const WeakPageSlot& weak_page_slot() const;
  const std::shared_ptr<PageEventHub>& event_hub() const;
  const std::shared_ptr<std::atomic<bool>>& frame_tracking_started() const;

  // Loads `url` and waits for `wait_until` of the new document (a deadline
  // that passes ends the wait without an error); the navigation's response.
  rt::Task<Result<std::shared_ptr<Response>>> goto_url(std::string url, std::optional<std::string> referrer,
                                                       std::uint64_t timeout_ms, WaitUntil wait_until) const;
  // "Page.goBack" or "Page.goForward"; a failed navigation gives its response lookup, not an error.
  rt::Task<Result<std::shared_ptr<Response>>> go_history(std::string method, std::uint64_t timeout_ms,
                                                         WaitUntil wait_until) const;
  // Reloads; a failed navigation is returned as the error.
  rt::Task<Result<std::shared_ptr<Response>>> reload(std::uint64_t timeout_ms, WaitUntil wait_until) const;
  // Empties the navigation-request slot and resets the load state.
  void clear_pending_navigation() const;

  // The viewport's size and scale on the page proxy, the screen size on the target.
  rt::Task<Result<void>> set_viewport(const ViewportSpec& viewport) const;

  // ---- Evaluation and the page-side engine (evaluation.cpp).

  // "Runtime.evaluate" in the main world of the current target; the reply's
  // result as sent. A thrown evaluation is an Evaluation error.
  rt::Task<Result<nlohmann::json>> evaluate(std::string expression, bool return_by_value) const;
  // The value of a by-value evaluation; null when the reply has none.
  rt::Task<Result<nlohmann::json>> evaluate_value(std::string expression) const;
  // The same in a frame's main-world context (the engine made present there
  // first when the expression uses it); a frame without a known context fails
  // and nothing is sent.
  rt::Task<Result<nlohmann::json>> evaluate_value_in_frame(std::string expression, std::string frame_id) const;
  // An expression giving a page object, as an element; in the frame's
  // context when a frame is named.
  rt::Task<Result<WebKitElement>> evaluate_to_element(std::string expression,
                                                      std::optional<std::string> frame_id) const;
  // The first element `selector` matches in the main frame; InvalidSelector
  // "no element found" only when nothing matches.
  rt::Task<Result<WebKitElement>> query_selector(std::string selector) const;
  // The main world's global object, cached for the document.
  rt::Task<Result<std::string>> global_anchor() const;
  // Makes the engine present in the main world of the current document.
  rt::Task<Result<void>> ensure_engine() const;
  // Makes the engine present in an execution context; the context's global object.
  rt::Task<Result<std::string>> frame_anchor(std::int64_t context_id) const;
  // The main-world execution context of a frame; the error names the frame.
  rt::Task<Result<std::int64_t>> frame_context(std::string frame_id) const;
  // A utility call: in the frame's context when a frame is named (its global
  // object as receiver unless handles are given), else in the main world.
  rt::Task<Result<UtilityResult>> call_utility(std::optional<std::string> frame_id, std::string expression,
                                               std::optional<bool> is_function, bool return_by_value,
                                               std::vector<SerializedValue> args,
                                               std::vector<UtilityHandle> handles) const;
  // The page-side engine's accessibility tree.
  rt::Task<Result<std::vector<AxNode>>> accessibility_tree(std::int32_t max_depth) const;

  // ---- Settings (emulation.cpp).

  // The media type and features given (a feature given as none resets it).
  rt::Task<Result<void>> emulate_media(MediaRecord media) const;
  // Headers of every later request of the page, sent in name order.
  rt::Task<Result<void>> set_extra_http_headers(std::map<std::string, std::string> headers) const;
  // A script run before every later document; its id ("0", "1", ... per page).
  rt::Task<Result<std::string>> add_init_script(std::string source) const;
  // Removes the script with the id (an unknown id is no error).
  rt::Task<Result<void>> remove_init_script(std::string id) const;
  // Sends the bootstrap script of the current init scripts.
  rt::Task<Result<void>> update_bootstrap_script() const;
  // The cookies of the page's browser context, in the browser's order.
  rt::Task<Result<std::vector<CookieData>>> get_cookies() const;
  // Sets one cookie in the page's browser context.
  rt::Task<Result<void>> set_cookie(CookieData cookie) const;
  // Deletes one cookie, addressed by its scheme, domain and path.
  rt::Task<Result<void>> delete_cookie(CookieData cookie) const;
  // Deletes every cookie one by one; stops at the first failure.
  rt::Task<Result<void>> delete_cookies() const;
  // Makes the page follow its context's options, one command at a time: a
  // failing viewport, media or headers step ends the call with its error;
  // the replies of the other commands are not read.
  rt::Task<Result<void>> apply_context_options(ContextEmulationOptions options) const;

  // The page's frames from the browser's resource tree, depth first; names
  // are the tree's.
  rt::Task<Result<std::vector<FrameInfo>>> frame_tree() const;
  // Hands the context's console, request and dialog logs to the page's event task.
  void adopt_logs(const ContextLogs& logs) const;

  // Closes the target once (a second close sends nothing), waits at most 2 s
  // for the browser, removes the page's event-bus keys, which ends its tasks,
  // and publishes the close event once.
  rt::Task<void> close(bool run_before_unload) const;
  // Reads closed and publishes the close event (once), without a word to the
  // browser: for a page whose browser is going.
  void end() const;

 private:
  std::shared_ptr<WebKitPageState> st_;
};

}  // namespace kestrune
