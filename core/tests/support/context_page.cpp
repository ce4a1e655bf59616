/*
 * Launches the test Chromium and opens a page by working on the browser's state directly, not
 * through a call on the context. launch_test_chromium blocks in run, while
 * open_default_context_page is a coroutine for the caller to await or run.
 */
#include "support/context_page.hpp"

#include "backend/dispatch/dispatch.hpp"
#include "browser/browser_context.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"
#include "events/events.hpp"
#include "support/chromium.hpp"
#include "support/run_task.hpp"

namespace test_support {

using namespace kestrune;

Result<Browser> launch_test_chromium() {
  LaunchOptions options{.executable_path = chromium_executable(), .args = chromium_test_flags()};
  return run(BrowserType{}.launch(std::move(options)));
}

rt::Task<Result<Page>> open_default_context_page(Browser browser) {
  BrowserContext context = browser.default_context();
  // Held until the coroutine ends, so creating the page and recording it happen under one write
  // access.
  auto state = co_await browser.state()->write();
  BrowserEntry& entry = state->browsers.at("default");
  auto page = co_await entry.browser.new_page("about:blank", std::nullopt, std::nullopt);
  if (!page) co_return std::unexpected(std::move(page.error()));
  ContextRecord& record = entry.context_entry("default");
  spawn_page_event_tasks(*page, record.handlers);
  record.pages.push_back(*page);
  // The page was just appended: with two pages already listed, the index becomes 2.
  record.current_page = record.pages.size() - 1;
  forward_page_errors(page->event_hub()->sender.subscribe(), context.hub()->sender).detach();
  co_return Page::create(std::move(*page), std::move(context));
}

}  // namespace test_support
