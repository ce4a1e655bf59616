/*
 * Starts a WebKit child process over two socket pairs, opens pages in it and shuts it down again.
 * Launching spawns the child, builds the connection on duplicated descriptors, enables the
 * browser, creates the default context and detaches a task that turns browser-level download
 * events into entries of the pages' download lists. That task and the opening of pages share one
 * page list under its mutex, and a download is matched only to a page already in that list.
 * Closing bypasses the numbered command path, waits for the child to exit and removes the folders
 * last.
 */
#include "backend/webkit/browser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_set>

#include <fmt/format.h>

#include "backend/child_process.hpp"
#include "backend/webkit/connection.hpp"
#include "backend/webkit/page_state.hpp"
#include "backend/webkit/replies.hpp"
#include "browser/webkit_launcher.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace kestrune {

namespace {

// An optional text member: absent or null gives none.
std::expected<std::optional<std::string>, JsonError> webkit_optional_text(const Json& v, std::string_view key) {
  // A present member of another type is an error rather than none, so {"loaderId": 5} fails the
  // whole read of its result.
  const Json* m = json::find(v, key);
  if (!m || m->is_null()) return std::optional<std::string>{};
  if (!m->is_string()) return std::unexpected(json::invalid_type(*m, "a string"));
  return std::optional<std::string>(m->get<std::string>());
}

}  // namespace

// The id is required, and new_page reports an error from here as a protocol error of
// "Playwright.createPage".
std::expected<CreatePageResult, JsonError> CreatePageResult::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct CreatePageResult"));
  const Json* id = json::find(v, "pageProxyId");
  if (!id) return std::unexpected(json::missing_field("pageProxyId"));
  if (!id->is_string()) return std::unexpected(json::invalid_type(*id, "a string"));
  return CreatePageResult{id->get<std::string>()};
}

// Both members may be missing, so {} reads as a result with neither a loader nor an error text. A
// wrong type in either one fails the read, loaderId being looked at first.
std::expected<NavigateResult, JsonError> NavigateResult::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct NavigateResult"));
  auto loader = webkit_optional_text(v, "loaderId");
  if (!loader) return std::unexpected(std::move(loader.error()));
  auto error = webkit_optional_text(v, "errorText");
  if (!error) return std::unexpected(std::move(error.error()));
  return NavigateResult{std::move(*loader), std::move(*error)};
}

namespace {

CoreError io_error(int errnum) { return CoreError::from_backend(BackendError::io(errnum)); }

// F_DUPFD_CLOEXEC gives the lowest free descriptor from 3 up, so the copy does not land on
// standard input, output or error, and a program started later does not inherit it.
Result<UniqueFd> duplicate_high(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return std::unexpected(io_error(errno));
  return UniqueFd(d);
}

// Turns the browser's download events into the pages' downloads: created
// (kept in the page's list), named (announced to the page's listeners),
// finished (saved under its uuid in the downloads folder, or failed).
rt::Task<void> webkit_download_task(EventReceiver rx, std::shared_ptr<WebKitPageList> pages, std::string folder) {
  using rt::broadcast::RecvError;
  // The uuids whose downloads the listeners have already heard of. The finish event erases its
  // uuid and learns from the result whether an announcement is still due.
  std::unordered_set<std::string> announced;
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) {
      // The channel closes when the connection drops its bus, which is how this detached task
      // ends.
      if (event.error().kind == RecvError::Kind::Closed) co_return;
      continue;  // lost events are skipped
    }
    const Envelope& e = **event;
    if (!e.method) continue;
    const nlohmann::json& params = e.params_or_empty();
    // Copies the list under the lock, so that the mutex is not held while downloads are announced
    // or finished below.
    auto snapshot = [&] {
      std::lock_guard lk(pages->mutex);
      return pages->pages;
    };
    if (*e.method == "Playwright.downloadCreated") {
      auto proxy = json::as_str(json::member(params, "pageProxyId"));
      if (!proxy) continue;
      const std::string uuid = json::string_or(json::member(params, "uuid"));
      // The browser saves the file under its uuid: only a plain name may land in the folder.
      if (!is_single_path_component(uuid) || folder.empty()) continue;
      std::optional<WebKitPage> owner;
      for (auto& page : snapshot()) {
        if (page.page_proxy_id() == *proxy) {
          owner = page;
          break;
        }
      }
      if (!owner) continue;
      auto core_page = owner->weak_page_slot().get();
      // With the page object gone nothing is left to own the download, and the event is dropped.
      if (core_page.expired()) continue;
      DownloadCancel cancel = []() -> rt::Task<Result<void>> { co_return Result<void>{}; };
      // The name stays empty until "Playwright.downloadFilenameSuggested" brings one.
      auto download = Download::create(std::move(core_page), uuid, json::string_or(json::member(params, "url")), "",
                                       folder, std::move(cancel));
      owner->state()->downloads->store(download);
    } else if (*e.method == "Playwright.downloadFilenameSuggested") {
      const std::string uuid = json::string_or(json::member(params, "uuid"));
      for (auto& page : snapshot()) {
        auto download = page.state()->downloads->find(uuid);
        if (!download) continue;
        // The name is set before the announcement, so that listeners see it when they are told of
        // the download.
        download->set_suggested_filename(json::string_or(json::member(params, "suggestedFilename")));
        announced.insert(uuid);
        page.state()->downloads->announce(download);
        break;
      }
    } else if (*e.method == "Playwright.downloadFinished") {
      const std::string uuid = json::string_or(json::member(params, "uuid"));
      std::optional<std::string> failure;
      // An empty error text counts as success, just like a missing one.
      if (auto err = json::as_str(json::member(params, "error")); err && !err->empty()) failure = std::string(*err);
      for (auto& page : snapshot()) {
        auto list = page.state()->downloads;
        // Taking the download out of the list means that a repeated finish event for the same uuid
        // finds nothing there.
        auto download = list->take(uuid);
        if (!download) continue;
        // Never named: the listeners hear of it now, so it is not lost.
        if (announced.erase(uuid) == 0) list->announce(download);
        if (failure) {
          download->finish(std::nullopt, failure);
        } else {
          // With folder "/tmp/d" and uuid "ab12" the file is "/tmp/d/ab12". The uuid was checked
          // to be a single path component before the download was stored.
          download->finish(folder + "/" + uuid, std::nullopt);
        }
        break;
      }
    }
  }
}

}  // namespace

// Commands sent on this route carry no page proxy id, and its subscription receives the events
// that name no page proxy.
WebKitSession WebKitBrowser::session() const { return WebKitSession{WebKitRoute{WebKitRoute::Browser{}}, connection}; }

rt::Task<Result<WebKitBrowser>> WebKitBrowser::launch(WebKitLaunchOptions options, DiscoveryEnv env) {
  // Pair A carries commands to the browser (its descriptor 3), pair B its messages back (4).
  auto a = make_socket_pair();
  if (!a) co_return std::unexpected(std::move(a.error()));
  auto b = make_socket_pair();
  if (!b) co_return std::unexpected(std::move(b.error()));
  auto launcher = find_webkit_launcher(env);
  if (!launcher) co_return std::unexpected(CoreError::from_backend(BackendError::launch_not_found()));

  SpawnOptions opts;
  opts.program = launcher->native();
  opts.args = webkit_launch_args(options);
  // The order decides the numbers: the end of pair A comes first and becomes 3, the end of pair B
  // becomes 4.
  opts.child_fds = {a->second.get(), b->second.get()};
  opts.new_session = true;  // the launcher and what it starts go as one group
  auto child = spawn_process(opts);
  if (!child) co_return std::unexpected(CoreError::from_backend(BackendError::launch_io(bare_error_text(child.error()))));
  // The child has its own copies of these ends. If this process kept them open, a child that died
  // during the launch would not show up as end of file on pair B.
  a->second.reset();
  b->second.reset();
  // (No range-for over a braced list here: g++ 12 cannot keep its array in a coroutine frame.)
  if (auto r = set_nonblocking(b->first.get(), false); !r) co_return std::unexpected(std::move(r.error()));
  // Blocking mode belongs to the open socket and not to the descriptor, so the duplicates made
  // below are blocking too.
  if (auto r = set_nonblocking(a->first.get(), false); !r) co_return std::unexpected(std::move(r.error()));
  // The transport gets descriptors of its own while the originals go to the child guard, so each
  // side can close its copy without invalidating the other's.
  auto read_fd = duplicate_high(b->first.get());
  if (!read_fd) co_return std::unexpected(std::move(read_fd.error()));
  auto write_fd = duplicate_high(a->first.get());
  if (!write_fd) co_return std::unexpected(std::move(write_fd.error()));

  WebKitBrowser browser;
  browser.child = std::make_shared<ChildGuard>(ChildGuard::Pipes{std::move(a->first), std::move(b->first)},
                                               std::move(*child));
  auto transport = WebKitTransport::create(std::move(*read_fd), std::move(*write_fd));
  if (!transport) co_return std::unexpected(CoreError::backend(transport.error()));
  // The reader task starts here. Events that arrive before anyone subscribes wait in the
  // connection's bus.
  browser.connection = WebKitConnection::create(std::move(*transport));
  browser.pages = std::make_shared<WebKitPageList>();
  browser.context_options = std::make_shared<WebKitContextOptionStore>();
  browser.upload_folders = std::make_shared<UploadFolders>();
  // From here on a failure stops the child: the guard kills it when dropped.
  auto fail = [&](CoreError e) -> Result<WebKitBrowser> {
    // Signalling the group also reaches the processes the launcher started. A reaped child is not
    // signalled, since its process id may already belong to another process.
    if (auto child = browser.child->take_child()) {
      if (child->leads_group() && !child->reaped()) (void)child->kill_group(SIGKILL);
    }
    return std::unexpected(std::move(e));
  };
  const WebKitSession session = browser.session();
  auto enabled = co_await session.send("Playwright.enable", nlohmann::json::object());
  if (!enabled) co_return fail(enabled.error().into_core_error());
  auto created = co_await session.send("Playwright.createContext", nlohmann::json::object());
  if (!created) co_return fail(created.error().into_core_error());
  auto context_id = json::as_str(json::member(*created, "browserContextId"));
  if (!context_id)
    co_return fail(CoreError::from_backend(BackendError::protocol("default context: missing field `browserContextId`")));
  browser.browser_context_id = std::string(*context_id);
  browser.version = fmt::format("webkit-playwright/{}", webkit_build_revision(env));

  // Failing to make the folder does not fail the launch: the name stays empty, and the download
  // task then ignores every created download.
  std::string folder;
  if (auto dir = TempDir::create("kestrune-webkit-downloads-")) {
    browser.downloads_dir = std::make_shared<TempDir>(std::move(*dir));
    folder = browser.downloads_dir->path().native();
    Json params = {{"behavior", "allow"}, {"downloadPath", folder}, {"browserContextId", browser.browser_context_id}};
    auto behaviour = co_await session.send("Playwright.setDownloadBehavior", std::move(params));
    (void)behaviour;  // downloads simply do not arrive when refused
  }
  // Browser events queued since the connection was made go to the first subscriber of that key, so
  // subscribing this late does not miss them.
  rt::spawn(webkit_download_task(session.subscribe(), browser.pages, std::move(folder))).detach();
  co_return browser;
}

// The close message is written directly, without a pending entry: the connection drops a reply
// bearing this id, and a failed write does not stop the rest of the shutdown.
rt::Task<void> WebKitBrowser::close() const {
  const Json close_message = {{"id", kWebKitUntrackedId}, {"method", "Playwright.close"}, {"params", Json::object()}};
  (void)write_webkit_message(*connection->writer(), close_message);
  (void)child->take_pipes();
  bool gone = false;
  // An error from the check counts as still running. A browser that exits after 250 ms is noticed
  // by the fourth check, at about 300 ms.
  for (int check = 0; check < 30 && !gone; ++check) {
    auto r = child->child_gone();
    gone = r && *r;
    if (!gone) co_await rt::sleep(std::chrono::milliseconds(100));
  }
  if (auto c = child->take_child(); c && c->valid()) {
    if (!c->reaped()) {
      // The second kill covers a child that leads no group. The wait that follows collects its
      // exit status, so no zombie is left.
      if (c->leads_group()) (void)c->kill_group(SIGKILL);
      (void)c->kill(SIGKILL);
    }
    (void)co_await c->async_wait();
  }
  // The folders go after the wait, when the child can no longer write into them.
  if (downloads_dir) (void)downloads_dir->remove();
  if (upload_folders) co_await upload_folders->remove_all();
}

// Hands out copies made under the lock. Closed pages are passed over here, not erased from the
// list.
std::vector<WebKitPage> WebKitBrowser::open_pages() const {
  std::vector<WebKitPage> out;
  std::lock_guard lk(pages->mutex);
  for (const auto& p : pages->pages) {
    if (!p.is_closed()) out.push_back(p);
  }
  return out;
}

rt::Task<Result<WebKitPage>> WebKitBrowser::new_page(std::string url, std::optional<std::string> context_id,
                                                     std::optional<ViewportSpec> viewport) const {
  const std::string context = context_id.value_or(browser_context_id);
  Json params = {{"browserContextId", context}};
  auto created = co_await session().send("Playwright.createPage", std::move(params));
  if (!created) co_return std::unexpected(created.error().into_core_error());
  auto read = CreatePageResult::from_json(*created);
  if (!read) co_return std::unexpected(CoreError::protocol("Playwright.createPage", read.error().text()));
  std::string proxy_id = std::move(read->pageProxyId);
  // A page that could not be set up is returned as an error and never enters the list.
  auto page = co_await WebKitPage::create(*this, std::move(proxy_id), context);
  if (!page) co_return std::unexpected(std::move(page.error()));
  {
    // Listed before its first navigation, so that what that brings (a
    // download, say) finds the page.
    std::lock_guard lk(pages->mutex);
    pages->pages.push_back(*page);
  }
  // The size is set before the navigation, so that the first load already happens with it.
  if (viewport) {
    if (auto r = co_await page->set_viewport(*viewport); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (!url.empty() && url != "about:blank") {
    auto loaded = co_await page->goto_url(url, std::nullopt, 30000, WaitUntil::Load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  co_return *page;
}

}  // namespace kestrune
