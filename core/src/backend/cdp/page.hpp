#pragma once
// The CDP page: one page target's flattened session on a CDP connection and the
// per-page state that the page operations and the page's event tasks share.
// Every field is a shared handle, so copies of a CdpPage are views of one page.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

#include "backend/async_tempdir.hpp"
#include "backend/upload_folders.hpp"
#include "backend/page_input_state.hpp"
#include "backend/cdp/requests_in_flight.hpp"
#include "backend/cdp/transport.hpp"
#include "backend/page_cells.hpp"
#include "backend/page_helpers.hpp"
#include "error.hpp"
#include "events/events.hpp"
#include "events/frame_info.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class PageState;  // the core page
class PageGone;
struct LockedNavigationState;
struct FrameCache;
struct NavigationRequestSlot;
struct CdpPageSubscriptions;
class CdpPageEventTasks;
class CdpFrameSessions;
namespace rt {
class Notify;
}

// A text written once; later values are dropped.
class SetOnceText {
 public:
  // Whether this call stored the value.
  bool set(std::string value);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// The frames of a browser that run in a process of their own (cross-site
// frames of a browser that isolates sites): the ids of the frame targets it
// attached, and the sessions whose page sets up the frame targets attached
// through them (the browser's resumer leaves those to the page).
struct OutOfProcessFrames {
  std::mutex mutex;
  std::set<std::string> ids;
  std::set<std::string> hosts;
  void add(std::string id);
  bool contains(const std::string& id);
  void add_host(std::string session_id);
  void remove_host(const std::string& session_id);
  bool is_host(const std::string& session_id);
};

// The page's event receivers, taken before its session set-up so that nothing
// of the first document is missed, and then its running event tasks.
class CdpPageEventSlot {
 public:
  CdpPageEventSlot();
  ~CdpPageEventSlot();
  // Keeps receivers taken on the page's connection until the tasks start.
  void hold(CdpPageSubscriptions subscriptions);
  // The held receivers (none when they were taken already or never held).
  std::optional<CdpPageSubscriptions> take();
  void set_tasks(std::shared_ptr<CdpPageEventTasks> tasks);
  bool running() const;
  // Ends the page's event tasks.
  void close();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<CdpPageSubscriptions> pending_;
  std::shared_ptr<CdpPageEventTasks> tasks_;
};

// The inputs of a page session's set-up.
struct SessionSetup {
  std::optional<std::string> session_id;
  std::optional<std::string> init_script;
  std::optional<ViewportSpec> viewport;
  // The target waits for a debugger and is released at the end.
  bool resume = false;
};

struct CdpPage {
  // Identity and connection.
  CdpTransport transport;
  // Closed flag, event hub, core page slot and frame cache.
  PageCells cells;
  std::shared_ptr<const std::string> target_id;
  // Commands carry it as sessionId when present; without it they go to the
  // browser target.
  std::shared_ptr<const std::optional<std::string>> session_id;
  // Set when the page is closed, its target detaches or its connection ends.
  std::shared_ptr<PageGone> gone;
  std::shared_ptr<const std::optional<std::string>> browser_context_id;

  // Navigation: registered with the connection's router under the session id.
  std::shared_ptr<LockedNavigationState> navigation_state;
  std::shared_ptr<rt::Notify> navigation_notify;
  std::shared_ptr<SetOnceText> main_frame_id;
  // The Request of the page's current main-frame navigation.
  std::shared_ptr<NavigationRequestSlot> navigation_request;

  // Frame id -> the id of that frame's default execution context.
  std::shared_ptr<rt::RwLock<std::unordered_map<std::string, std::int64_t>>> execution_contexts;

  // Set once the page-side engine is registered for the page's documents.
  std::shared_ptr<std::atomic<bool>> engine_installed;
  // The device-metrics parameters last sent for the page.
  struct LockedJson {
    std::mutex mutex;
    std::optional<Json> value;
  };
  std::shared_ptr<LockedJson> last_device_metrics;

  // The tasks that feed the page's event hub.
  std::shared_ptr<CdpPageEventSlot> event_tasks;
  std::shared_ptr<std::atomic<bool>> file_chooser_enabled;
  std::shared_ptr<std::atomic<bool>> downloads_enabled;
  // The downloads folder of the page's browser context, where the browser
  // saves the page's downloads.
  AsyncTempDir downloads_dir;
  // The upload folders of the page's browser (the page's own is made on first use).
  std::shared_ptr<UploadFolders> upload_folders;
  // The browser's frames that run in another process.
  std::shared_ptr<OutOfProcessFrames> out_of_process_frames;
  // This page's frames that run in another process, each with its own session
  // (frame_sessions.hpp).
  std::shared_ptr<CdpFrameSessions> frame_sessions;

  // Input, exposed functions, interception and emulation (input.hpp,
  // bindings.hpp, interception.hpp, emulation.hpp).
  std::shared_ptr<LockedMousePosition> mouse_position = std::make_shared<LockedMousePosition>();
  // The CDP bits of the modifier keys the keyboard holds down (key_down of
  // "Shift" until its key_up, and so on): every mouse, wheel and touch event
  // carries them, as a real keyboard's held keys reach the pointer's events.
  std::shared_ptr<std::atomic<std::uint32_t>> held_modifiers = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<BindingTable> bindings = std::make_shared<BindingTable>();
  std::shared_ptr<std::atomic<bool>> binding_installed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> interception_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> interception_task_started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  // Set once Performance.enable was sent (the metrics read empty without it).
  std::shared_ptr<std::atomic<bool>> performance_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CredentialsCell> http_credentials = std::make_shared<CredentialsCell>();
  // Set once the page itself chose a viewport; context options then keep it.
  std::shared_ptr<std::atomic<bool>> page_viewport_set = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LockedScreenSize> context_screen = std::make_shared<LockedScreenSize>();
  // Fed by the network event task once the page's event tasks run.
  std::shared_ptr<RequestsInFlight> requests_in_flight = std::make_shared<RequestsInFlight>();

  struct Init {
    CdpTransport transport;
    std::string target_id;
    std::optional<std::string> session_id;
    std::optional<std::string> browser_context_id;
    bool engine_installed = false;
    std::optional<Json> device_metrics;
    // The downloads folder of the page's browser context; none: a new folder
    // of the page's own.
    std::optional<AsyncTempDir> downloads_dir;
    // The browser's upload folders; none: a registry of the page's own.
    std::shared_ptr<UploadFolders> upload_folders;
    // The browser's frames in other processes; none: a set of the page's own.
    std::shared_ptr<OutOfProcessFrames> out_of_process_frames;
  };
  // Builds the record: a new navigation state registered with the router under
  // the session id (the empty text without one), the receivers of the page's
  // event tasks and its downloads folder (a new "kestrune-downloads-…" when
  // none is given; Backend "downloads tempdir: …" when it cannot be made).
  // Build it before the session's set-up.
  static Result<CdpPage> create(Init init);

  // The set-up of a page session: the page's domains, lifecycle events,
  // auto-attach of its own child targets and, as asked, device metrics, an
  // init script and the release of a target waiting for a debugger. All
  // commands are written at once, in that order; the first failure in that
  // order is returned after every command has finished.
  static rt::Task<Result<void>> init_session(CdpTransport transport, SessionSetup setup);

  // One command in the page's session; the reply's result.
  rt::Task<Result<Json>> send(std::string method, Json params) const;
  // The same, its parameters written as a JSON object's text, sent at once
  // from this thread when the connection's writer is free
  // (CdpTransport::try_send_now); a closed page's command is left to send(),
  // which refuses it.
  bool try_send_now(std::string_view method, std::string_view params_text,
                    const std::function<CdpTransport::ReplyCallback()>& make_callback) const;

  // Page.setInterceptFileChooserDialog, once per page.
  rt::Task<Result<void>> intercept_file_chooser() const;
  // Browser.setDownloadBehavior into the page's downloads folder, once per page.
  rt::Task<Result<void>> enable_downloads() const;
};

}  // namespace kestrune
