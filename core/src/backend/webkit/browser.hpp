#pragma once
// A launched WebKit browser: its connection, the browser-level session, the
// pages it created, its child process and its downloads folder.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/page_helpers.hpp"
#include "backend/webkit/page.hpp"
#include "browser/webkit_launcher.hpp"
#include "error.hpp"
#include "install/discovery_env.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class WebKitConnection;
class ChildGuard;
class TempDir;
struct WebKitContextOptionStore;
class UploadFolders;

struct WebKitPageList {
  std::mutex mutex;
  std::vector<WebKitPage> pages;
};

struct WebKitBrowser {
  std::shared_ptr<WebKitConnection> connection;
  std::shared_ptr<WebKitPageList> pages;
  std::shared_ptr<ChildGuard> child;
  std::string browser_context_id;
  std::string version;
  // The folder the browser saves downloads in (mode 0700, removed at close);
  // none when it could not be made.
  std::shared_ptr<TempDir> downloads_dir;
  std::shared_ptr<WebKitContextOptionStore> context_options;
  // A private folder per page for the files written for its file inputs.
  std::shared_ptr<UploadFolders> upload_folders;

  // Starts the WebKit build's launcher with `options` and its inspector pipe on
  // descriptors 3 and 4, enables the browser, creates its default context and
  // sends its downloads to a new private folder.
  static rt::Task<Result<WebKitBrowser>> launch(WebKitLaunchOptions options,
                                                DiscoveryEnv env = DiscoveryEnv::system());

  WebKitSession session() const;
  // Asks the browser to close ("Playwright.close", unanswered), waits up to
  // about 3 s for it to exit and kills it otherwise; removes the downloads
  // folder and the upload folders.
  rt::Task<void> close() const;

  // A new page in `context_id` (the default context when absent), with the
  // viewport set when given, navigated to `url` unless it is "" or "about:blank".
  rt::Task<Result<WebKitPage>> new_page(std::string url, std::optional<std::string> context_id,
                                        std::optional<ViewportSpec> viewport) const;
  // The pages not closed, in creation order.
  std::vector<WebKitPage> open_pages() const;
};

}  // namespace kestrune
