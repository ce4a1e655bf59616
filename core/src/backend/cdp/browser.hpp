#pragma once
// The browser-level handle of one CDP connection: the connection, what was
// learnt about the browser, the browser process when it was launched here, and
// which page targets already have a session. Copies share every field.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/async_tempdir.hpp"
#include "backend/cdp/router.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/transport.hpp"
#include "backend/websocket.hpp"
#include "backend/download_folders.hpp"
#include "backend/upload_folders.hpp"
#include "backend/child_process.hpp"
#include "error.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace kestrune {

// Target id -> session id of every page target with a flattened session on
// the connection. The lock is held only for single lookups and inserts.
struct TargetSessions {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> map;

  void insert(const std::string& target_id, std::optional<std::string> session_id);
  // None when the target has no entry; an entry may hold no session id.
  std::optional<std::optional<std::string>> find(const std::string& target_id);
};

struct CdpBrowser {
  CdpTransport transport;
  // The launched browser's child; empty after attach (never killed then).
  std::shared_ptr<ChildSlot> process;
  std::shared_ptr<const std::string> product;
  std::shared_ptr<TargetSessions> target_sessions;
  std::optional<AsyncTempDir> temp_dir;
  // Whether the browser attaches every new target to the browser session
  // itself (a browser launched here). A browser reached by attach does not:
  // its new pages are attached explicitly.
  bool auto_attach = false;
  // New pages in creation: their targets' attach notices are theirs to act on.
  std::shared_ptr<std::atomic<uint64_t>> pages_in_creation;
  // One downloads folder per browser context, shared by its pages.
  std::shared_ptr<DownloadFolders> download_folders = std::make_shared<DownloadFolders>();
  // One upload folder per page, removed with the page, its context or the browser.
  std::shared_ptr<UploadFolders> upload_folders = std::make_shared<UploadFolders>();
  // The frames the browser runs in processes of their own, as it attached them.
  std::shared_ptr<OutOfProcessFrames> out_of_process_frames = std::make_shared<OutOfProcessFrames>();

  // Reaches a running browser through its WebSocket debugger URL and takes
  // hold of one page target (the first "page", else a new about:blank one).
  static rt::Task<Result<CdpBrowser>> attach(std::string ws_url, WsHeaders headers = {});

  // A browser just launched here: reads its product and switches on automatic
  // attachment of new targets, each waiting for a debugger.
  static rt::Task<Result<CdpBrowser>> enable_auto_attach(CdpTransport transport, ChildProcessRecord child,
                                                         std::optional<AsyncTempDir> temp_dir);
};

// The reply of browser-context creation.
struct CreateContextResult {
  std::string browserContextId;
  static std::expected<CreateContextResult, JsonError> from_json(const Json& v);
};

// Chromium keeps its single-instance socket in a folder of its own in the
// system's temporary folder, linked from the profile; a killed browser cannot
// remove it. Removes that folder (only such a folder) once the browser is gone.
void remove_chromium_singleton_folder(const std::filesystem::path& profile);

// Starts the task that lets auto-attached targets which no page adopts run
// (cross-site frames, workers, popups): with waitForDebuggerOnStart they would
// stay paused for ever. Frames attached as targets of their own are noted in
// the browser's out-of-process frames. `events` is a subscription to Target.attachedToTarget
// taken before the browser could attach anything. It ends with the connection.
void spawn_attached_target_resumer(const CdpBrowser& browser, CdpEventReceiver events);

}  // namespace kestrune
