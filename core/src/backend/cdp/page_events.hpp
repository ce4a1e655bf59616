#pragma once
// The per-page CDP event tasks: frames and execution contexts, network and
// WebSockets, console calls and page errors, dialogs, downloads, file choosers
// and screencast frames. Each task body reads one receiver; the event
// handlers below are plain functions over parsed messages.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/cdp/requests_in_flight.hpp"
#include "backend/cdp/router.hpp"
#include "backend/cdp/transport.hpp"
#include "events/dialog.hpp"
#include "events/download.hpp"
#include "events/events.hpp"
#include "events/file_chooser.hpp"
#include "events/frame_cache.hpp"
#include "network/network.hpp"
#include "runtime/lock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "values/capture.hpp"

namespace kestrune {

// Frame id -> the id of the frame's default execution context.
using ExecutionContextTable = rt::RwLock<std::unordered_map<std::string, std::int64_t>>;

// The strict filter: with a session id the message's "sessionId" must equal it;
// without one any JSON object passes.
bool strict_session_match(const nlohmann::json& message, const std::optional<std::string>& session_id);
// The lenient filter: drops only a message whose string "sessionId" differs.
bool lenient_session_match(const nlohmann::json& message, const std::optional<std::string>& session_id);

// ---- Frames and execution contexts -------------------------------------------------

rt::Task<void> handle_frame_event(const nlohmann::json& message, ExecutionContextTable& contexts,
                                  const EventTaskContext& events);

// ---- Network ------------------------------------------------------------------------

struct CdpNetworkState {
  CdpTransport connection;
  std::shared_ptr<NavigationRequestSlot> navigation_request;
  std::optional<std::string> session_id;
  std::shared_ptr<RequestsInFlight> in_flight;
  rt::Mutex<std::unordered_map<std::string, std::shared_ptr<Request>>> requests;
  rt::Mutex<std::unordered_map<std::string, std::shared_ptr<Response>>> responses;
  rt::Mutex<std::unordered_map<std::string, std::shared_ptr<WebSocket>>> websockets;
  rt::Mutex<std::unordered_map<std::string, HeaderList>> pending_request_headers;
  rt::Mutex<std::unordered_map<std::string, HeaderList>> pending_response_headers;
  // The body bytes each unfinished request has received so far, as decoded
  // (the sum of its Network.dataReceived dataLength).
  rt::Mutex<std::unordered_map<std::string, std::uint64_t>> received_body;
  // Handed to every record, so that waits on them end with the page.
  std::shared_ptr<PageGone> page_gone;

  CdpNetworkState(CdpTransport connection, std::shared_ptr<NavigationRequestSlot> slot,
                  std::optional<std::string> session_id,
                  std::shared_ptr<RequestsInFlight> in_flight = std::make_shared<RequestsInFlight>())
      : connection(std::move(connection)),
        navigation_request(std::move(slot)),
        session_id(std::move(session_id)),
        in_flight(std::move(in_flight)) {}
};

using RequestLog = rt::RwLock<std::vector<std::shared_ptr<Request>>>;

HeaderList headers_to_pairs(const nlohmann::json* value);
RequestTiming parse_resource_timing(const nlohmann::json& value);
WebSocketPayload websocket_frame_payload(const nlohmann::json& params);
rt::Task<std::shared_ptr<Response>> response_from_event(std::shared_ptr<CdpNetworkState> state,
                                                       std::shared_ptr<Request> request,
                                                       const nlohmann::json& response, std::string request_id);
// `Network.getResponseBody` for one request.
rt::Task<Result<Bytes>> cdp_response_body(std::string request_id, CdpTransport connection,
                                          std::optional<std::string> session_id);
// The exact bytes of a request body from a CDP Request object: its
// postDataEntries decoded and joined (the postData text alone is lossy for
// bytes that are not UTF-8). None when the request has no body; `missing` is
// set when the browser says there is a body but left its bytes out (then
// `Network.getRequestPostData` has them).
std::optional<Bytes> cdp_post_body(const nlohmann::json& request, bool& missing);
// `Network.getRequestPostData` for one request, decoded when base64.
rt::Task<Result<Bytes>> cdp_request_post_data(std::string request_id, CdpTransport connection,
                                              std::optional<std::string> session_id);
// One message of the "Network" domain that passed the session filter.
rt::Task<void> handle_network_event(const nlohmann::json& message, const std::shared_ptr<CdpNetworkState>& state,
                                    RequestLog& request_log, const EventTaskContext& events);

// ---- Console and page errors -------------------------------------------------------

using PageGetter = std::function<std::weak_ptr<PageState>()>;
using ConsoleLog = rt::RwLock<std::vector<std::shared_ptr<ConsoleMessage>>>;

ConsoleLocation console_location(const nlohmann::json* stack_trace);
struct ExceptionText {
  std::string name;
  std::string message;
  std::string stack;
  bool operator==(const ExceptionText&) const = default;
};
ExceptionText format_exception_details(const nlohmann::json& details);
// Builds the console record of one `Runtime.consoleAPICalled`; none without params.
std::shared_ptr<ConsoleMessage> console_message_from_event(const nlohmann::json& message,
                                                           std::weak_ptr<PageState> page);
// The page error of one `Runtime.exceptionThrown`; none without exceptionDetails.
std::shared_ptr<WebError> web_error_from_event(const nlohmann::json& message, std::weak_ptr<PageState> page);

// ---- Dialogs, downloads, file choosers -----------------------------------------------

DialogResponder cdp_dialog_responder(CdpTransport connection, std::optional<std::string> session_id);
DownloadCancel cdp_cancel_download(std::string guid, CdpTransport connection, std::optional<std::string> session_id,
                                   std::optional<std::string> browser_context_id);

struct CdpDialogSources {
  CdpTransport connection;
  std::optional<std::string> session_id;
  PageGetter page;
  std::shared_ptr<DialogList> dialogs;
  std::shared_ptr<rt::RwLock<std::vector<DialogLogEntry>>> dialog_log;
};
rt::Task<void> handle_dialog_event(const nlohmann::json& message, const CdpDialogSources& sources);

// The frames of one page (the main frame's id is the page's target id), kept from
// its frame events; downloads are attributed to the page that owns their frame.
class FrameIdSet {
 public:
  void add(std::string id);
  bool contains(std::string_view id) const;
  void observe(const nlohmann::json& message);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

struct CdpDownloadSources {
  CdpTransport connection;
  std::optional<std::string> session_id;
  PageGetter page;
  std::string downloads_folder;
  std::shared_ptr<DownloadList> downloads;
  std::optional<std::string> browser_context_id;
  std::shared_ptr<FrameIdSet> frames;
  // Set when the page goes: its downloads under way end then.
  std::shared_ptr<PageGone> page_gone;
};
void handle_download_event(const nlohmann::json& message, const CdpDownloadSources& sources);

// Resolves a file input by backend node id: (page object id) or an error.
rt::Task<Result<std::string>> resolve_backend_node(CdpTransport connection, std::optional<std::string> session_id,
                                                   std::int64_t backend_node_id, std::string label);

// ---- Screencast --------------------------------------------------------------------

// Delivers one `Page.screencastFrame` and starts its acknowledgement.
void parse_screencast_frame(const nlohmann::json& message, const std::optional<std::string>& session_id,
                            const CdpTransport& connection, const rt::mpsc::UnboundedSender<ScreencastFrame>& frames);

// Sent (or dropped) by the screencast's starter to end its frame task.
using ScreencastStop = rt::oneshot::Receiver<std::monostate>;
// Subscribes to the page's frames at once (call it before `Page.startScreencast`),
// then delivers and acknowledges every frame until `stop`; after the stop the
// frames that already arrived are still delivered. The frame channel closes
// when the task ends.
rt::JoinHandle<void> spawn_cdp_screencast_task(CdpTransport connection, std::optional<std::string> session_id,
                                               ScreencastStop stop,
                                               rt::mpsc::UnboundedSender<ScreencastFrame> frames);

// ---- The page's tasks -----------------------------------------------------------------

struct CdpPageEventSources {
  CdpTransport connection;
  std::optional<std::string> session_id;
  PageGetter page;
  EventTaskContext events;
  ContextLogs logs;
  std::shared_ptr<DialogList> dialogs;
  std::shared_ptr<FileChooserList> file_choosers;
  std::shared_ptr<DownloadList> downloads;
  std::string downloads_folder;
  std::optional<std::string> browser_context_id;
  std::shared_ptr<ExecutionContextTable> execution_contexts;
  std::shared_ptr<NavigationRequestSlot> navigation_request;
  std::shared_ptr<FrameIdSet> frames;
  // Subresource requests under way; a fresh set when the caller keeps none.
  std::shared_ptr<RequestsInFlight> requests_in_flight;
  // Builds the element record of a file chooser from its page object id.
  std::function<std::shared_ptr<ElementHandle>(const std::string& object_id)> make_element;
  // The page's end, for the waits on its network records; none: they wait on.
  std::shared_ptr<PageGone> page_gone;
  // The page's frame cache: a removed frame is marked detached there as soon
  // as its event is read, so that no call in it is sent after the browser
  // reported it gone; none: the core page's frame tracking alone marks it.
  std::shared_ptr<FrameCache> frame_cache;
};

// The receivers of a page's tasks. Made before the page's session set-up so that
// the first navigation's requests and the main frame's context are seen.
struct CdpPageSubscriptions {
  CdpEventReceiver console;
  CdpEventReceiver exceptions;
  CdpEventReceiver network;
  CdpEventReceiver dialogs;
  CdpEventReceiver file_choosers;
  CdpEventReceiver downloads;
  CdpEventReceiver runtime;
  CdpEventReceiver page;
  static CdpPageSubscriptions subscribe(CdpRouter& router);
};

// The running tasks of one page and its hooks in the context's handler lists;
// the tasks are aborted (their state released) and the hooks removed on close
// or drop, so that nothing keeps the page's event channel open.
class CdpPageEventTasks {
 public:
  ~CdpPageEventTasks();
  void close();

 private:
  friend std::shared_ptr<CdpPageEventTasks> spawn_cdp_page_event_tasks(CdpPageEventSources, CdpPageSubscriptions);
  std::mutex mutex_;
  std::vector<std::function<void()>> aborts_;
};

// Registers the dialog, file-chooser and download hooks, then starts the seven tasks.
std::shared_ptr<CdpPageEventTasks> spawn_cdp_page_event_tasks(CdpPageEventSources sources,
                                                             CdpPageSubscriptions subscriptions);

}  // namespace kestrune
