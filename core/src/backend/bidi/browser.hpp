#pragma once
// The browser-level handle of a launched Firefox: its BiDi session, its
// process and profile, and the downloads folders of its user contexts.
// Copies share every field.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/async_tempdir.hpp"
#include "backend/bidi/page.hpp"
#include "backend/bidi/session.hpp"
#include "backend/page_helpers.hpp"
#include "backend/child_process.hpp"
#include "error.hpp"

namespace kestrune {

// One downloads folder per user context, shared by its pages and removed
// with the last of them (or when the user context or the browser goes).
class UserContextFolders {
 public:
  // The folder of `user_context`, made ("kestrune-downloads-…", 0700) when no
  // page holds it; Backend "downloads tempdir: <system text>" on failure.
  Result<std::shared_ptr<AsyncTempDir>> folder(const std::string& user_context);
  // Removes the user context's folder now, whoever still holds it.
  rt::Task<void> remove(std::string user_context);
  // Removes every folder made here, also those removed before: Firefox makes
  // a download's folder again when a download still running in it ends after
  // the folder went. Run once Firefox has stopped.
  rt::Task<void> remove_all();

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncTempDir>> folders_;
  std::vector<std::filesystem::path> made_;
};

struct BidiBrowser {
  std::shared_ptr<const BidiSession> session;
  std::shared_ptr<ChildSlot> process;
  std::shared_ptr<AsyncTempDir> profile;
  // False when Firefox runs on the caller's profile folder: it is asked to
  // quit before it is stopped, and the folder stays.
  bool own_profile = true;
  std::shared_ptr<UserContextFolders> download_folders = std::make_shared<UserContextFolders>();
  // How long closing a user context waits for each of its browsing contexts
  // to be reported destroyed.
  std::shared_ptr<std::atomic<std::uint64_t>> context_close_wait_ms =
      std::make_shared<std::atomic<std::uint64_t>>(2000);

  // Takes over what a Firefox launch made.
  static BidiBrowser from_launch(BidiLaunch launch);

  // "firefox/<version>".
  std::string version() const;
  // A page record for every top-level browsing context, in tree order, each
  // set up as a page opened by new_page is (the engine, downloads, logins).
  rt::Task<Result<std::vector<BidiPage>>> list_pages() const;
  // A new page (a window) in `user_context` ("default" when absent), ready
  // for script, at `viewport` when given, navigated to `url` unless it is
  // empty or "about:blank".
  rt::Task<Result<BidiPage>> new_page(std::string url, std::optional<std::string> user_context,
                                      std::optional<ViewportSpec> viewport) const;
  // A new user context, through `proxy_server` (with its bypass list) when
  // given, accepting insecure certificates when asked; its id.
  rt::Task<Result<std::string>> create_user_context(std::optional<std::string> proxy_server,
                                                    std::optional<std::string> proxy_bypass,
                                                    bool accept_insecure_certs) const;
  // Removes the user context and waits until its pages are reported gone;
  // its downloads folder goes whatever the answer.
  rt::Task<Result<void>> close_user_context(std::string user_context) const;
  // Kills Firefox and its process group; the folders go.
  rt::Task<void> stop() const;
};

// The proxy of browser.createUserContext for a proxy server and bypass list.
nlohmann::json bidi_proxy_config(std::string_view server, const std::optional<std::string>& bypass);

}  // namespace kestrune
