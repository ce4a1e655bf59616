/*
 * Shares one Firefox, launched through BrowserType, among the tests of a suite and makes each
 * requested page in a new browser context.
 */
#include "support/firefox_browser.hpp"

#include <stdexcept>

#include "browser/browser_type.hpp"
#include "support/run_task.hpp"

namespace test_support {

using namespace kestrune;

void FirefoxBrowserSuite::SetUpTestSuite() {
  // Leaves browser_ empty; SetUp then fails or skips each test before its body can use it.
  if (!firefox_present()) return;
  BrowserType type{.kind = BrowserKind::Firefox};
  LaunchOptions options{.executable_path = firefox_path(), .args = std::nullopt, .headless = true};
  auto launched = run(type.launch(std::move(options)));
  if (!launched) throw std::runtime_error("firefox launch: " + launched.error().text());
  browser_.emplace(std::move(*launched));
}

void FirefoxBrowserSuite::TearDownTestSuite() {
  if (browser_) run(browser_->close());
  // Destroys the Browser with its suite, not during static destruction at exit.
  browser_.reset();
}

void FirefoxBrowserSuite::SetUp() { NEED_FIREFOX(); }

Page FirefoxBrowserSuite::context_page(std::optional<BrowserContextOptions> options) {
  BrowserContext context = browser_->new_context(std::move(options));
  auto page = run(context.new_page());
  if (!page) throw std::runtime_error("new page: " + page.error().text());
  return std::move(*page);
}

}  // namespace test_support
