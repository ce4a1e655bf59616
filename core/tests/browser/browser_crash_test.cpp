// A browser that dies under its pages: commands fail cleanly and close ends
// without touching anything freed.
#include <gtest/gtest.h>

#include "support/run_task.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "browser/browser_type.hpp"
#include "browser/state.hpp"
#include "support/scratch_dir.hpp"
#include "util/json.hpp"

using namespace kestrune;

namespace {
using test_support::run;
}  // namespace

TEST(BrowserCrash, CommandsFailAndCloseEnds) {
  {
    // Declared before the browser, so the folder is cleaned up after the browser object is gone.
    test_support::ScratchDir scratch;
    auto browser = run(BrowserType{}.launch(LaunchOptions{.args = std::vector<std::string>{"--disable-gpu"}}));
    ASSERT_TRUE(browser) << browser.error().text();
    {
      // The guard keeps the entry that any refers to in place. It is released at the end of this
      // block, before close() is called.
      auto state = run(browser->state()->read());
      const AnyBrowser& any = state->browsers.at("default").browser;
      auto page = run(any.new_page("about:blank", std::nullopt, std::nullopt));
      ASSERT_TRUE(page) << page.error().text();
      const CdpPage& p = *page->cdp();
      // The browser dies while handling this command, so the caller must get an error instead of
      // waiting for an answer.
      auto crash = run(p.transport.send_command("Browser.crash", Json::object()));
      EXPECT_FALSE(crash);
      // A command sent after the death must fail as well, and as a closed target rather than some
      // general error.
      auto later = run(p.send("Runtime.evaluate", {{"expression", "1"}}));
      ASSERT_FALSE(later);
      EXPECT_TRUE(later.error().is<CoreError::TargetClosed>()) << later.error().text();
    }
    // Returning at all is the check here: close must not wait for a reply from a process that no
    // longer runs.
    run(browser->close());
  }
}

TEST(BrowserPagesListing, TabOpenedOutsideIsListedAndReleased) {
  test_support::ScratchDir scratch;
  auto browser = run(BrowserType{}.launch(LaunchOptions{.args = std::vector<std::string>{"--disable-gpu"}}));
  ASSERT_TRUE(browser) << browser.error().text();
  {
    auto state = run(browser->state()->read());
    const AnyBrowser& any = state->browsers.at("default").browser;
    // A tab the library did not create: auto-attach holds it at start until released.
    auto raw = run(any.cdp()->transport.send_command("Target.createTarget", Json{{"url", "about:blank"}}));
    ASSERT_TRUE(raw) << raw.error().text();
    // Listing has to cope with a target that no new_page call made.
    auto listed = run(any.list_pages());
    ASSERT_TRUE(listed) << listed.error().text();
    auto page = run(any.new_page("about:blank", std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().text();
    // Evaluating script in a page made afterwards shows that the foreign tab did not block later
    // page creation.
    auto value = run(page->cdp()->send("Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}}));
    ASSERT_TRUE(value) << value.error().text();
  }
  run(browser->close());
}
