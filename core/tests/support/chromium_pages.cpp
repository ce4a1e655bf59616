#include "support/run_task.hpp"
#include "support/chromium_pages.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "support/chromium.hpp"
#include "support/proc_util.hpp"

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"

namespace test_support {

using namespace kestrune;

namespace {

using test_support::run;

}  // namespace

struct ChromiumPages::Impl {
  // The browser's temporary folder (TMPDIR): Chromium leaves files of its own
  // there when it is killed.
  std::filesystem::path scratch;
  Browser browser;
  ContextHandlers handlers;
  std::mutex mutex;
  // Folders that must be gone once the browser is closed and the pages dropped.
  std::vector<std::filesystem::path> folders;

  Impl(std::filesystem::path s, Browser b) : scratch(std::move(s)), browser(std::move(b)) {}

  AnyBrowser any() {
    auto state = run(browser.state()->read());
    return state->browsers.at("default").browser;
  }

  // The page's event tasks (execution contexts, navigation requests, ...), as
  // the core starts them for a new page.
  void start_tasks(const AnyPage& page) {
    spawn_page_event_tasks(page, handlers);
    std::lock_guard lk(mutex);
    folders.push_back(page.cdp()->downloads_dir.path());
  }
};

ChromiumPages::ChromiumPages(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChromiumPages::~ChromiumPages() {
  {
    auto state = run(impl_->browser.state()->read());
    for (const auto& [name, entry] : state->browsers)
      if (auto b = entry.browser.cdp(); b && b->temp_dir) impl_->folders.push_back(b->temp_dir->path());
  }
  run(impl_->browser.close());
  // Folders are removed in the background; wait so that none outlives the test.
  test_support::wait_until([&] {
    for (const auto& f : impl_->folders)
      if (std::filesystem::exists(f)) return false;
    return true;
  });
  std::error_code ec;
  std::filesystem::remove_all(impl_->scratch, ec);
}

Result<std::unique_ptr<ChromiumPages>> ChromiumPages::launch() {
  // The browser the tests check for, not whichever one the core's search finds.
  const std::string executable = chromium_executable();
  if (executable.empty()) return std::unexpected(CoreError::backend(chromium_missing_reason()));
  LaunchOptions options{.executable_path = executable,
                        .args = std::vector<std::string>{"--disable-gpu", "--disable-background-networking",
                                                         "--disable-component-update", "--no-first-run"}};
  std::string scratch = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").native();
  if (!::mkdtemp(scratch.data())) return std::unexpected(CoreError::from_io(errno));
  // The browser (and the core's folders for it) take TMPDIR at launch.
  std::optional<std::string> old_tmpdir;
  if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
  ::setenv("TMPDIR", scratch.c_str(), 1);
  auto browser = run(BrowserType{BrowserKind::Chromium, TransportPipe}.launch(std::move(options)));
  if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1); else ::unsetenv("TMPDIR");
  if (!browser) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return std::unexpected(std::move(browser.error()));
  }
  return std::unique_ptr<ChromiumPages>(new ChromiumPages(std::make_unique<Impl>(scratch, std::move(*browser))));
}

Result<CdpPage> ChromiumPages::new_page(std::optional<std::string> context_id) {
  auto page = run(impl_->any().new_page("", std::move(context_id), std::nullopt));
  if (!page) return std::unexpected(std::move(page.error()));
  impl_->start_tasks(*page);
  return *page->cdp();
}

Result<std::string> ChromiumPages::create_context() {
  auto any = impl_->any();
  auto created = run(any.cdp()->transport.send_command("Target.createBrowserContext", nlohmann::json::object()));
  if (!created) return std::unexpected(std::move(created.error()));
  const auto* id = created->is_object() ? &(*created)["browserContextId"] : nullptr;
  if (!id || !id->is_string()) return std::unexpected(CoreError::backend("Target.createBrowserContext: no browserContextId"));
  return id->get<std::string>();
}

ContextHandlers ChromiumPages::handlers() const { return impl_->handlers; }

Result<std::vector<CdpPage>> ChromiumPages::list_pages() {
  auto any = impl_->any();
  auto pages = run(any.list_pages());
  if (!pages) return std::unexpected(std::move(pages.error()));
  std::vector<CdpPage> out;
  std::lock_guard lk(impl_->mutex);
  for (const auto& p : *pages) {
    out.push_back(*p.cdp());
    impl_->folders.push_back(p.cdp()->downloads_dir.path());
  }
  return out;
}

}  // namespace test_support
