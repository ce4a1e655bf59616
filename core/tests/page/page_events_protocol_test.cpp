// What the core page's event waits and listener switches send, over an
// in-process peer that records every command.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/cdp/page.hpp"
#include "browser/browser_context.hpp"
#include "page/page.hpp"
#include "browser/state.hpp"
#include "support/recording_cdp.hpp"
#include "support/recording_page.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

namespace {

using namespace kestrune;
using nlohmann::json;
using test_support::run;

Page make_page(AnyPage backend, std::optional<BrowserContext> context) {
  auto make = [](AnyPage b, std::optional<BrowserContext> c) -> rt::Task<Page> {
    co_return Page::create(std::move(b), std::move(c));
  };
  return run(make(std::move(backend), std::move(context)));
}

// A browser state whose context "default" holds the page, as a context that
// opened it does.
std::shared_ptr<rt::RwLock<BrowserState>> state_holding(const AnyPage& page) {
  auto state = std::make_shared<rt::RwLock<BrowserState>>();
  auto guard = run(state->write());
  auto [entry, inserted] =
      guard->browsers.try_emplace("default", BrowserEntry{AnyBrowser(AnyBrowser::CdpPipe{CdpBrowser{}}), {}, 0});
  entry->second.context_entry("default").pages.push_back(page);
  return state;
}

TEST(PageEventWaits, SwitchesGoOutOnceInThePageSession) {
  test_support::RecordingCdp peer(test_support::empty_result);
  const AnyPage backend = test_support::recording_page(peer, std::string("CTX"));
  const auto state = state_holding(backend);
  Page page = make_page(backend, BrowserContext::create(state, "default"));

  for (const char* name : {"download", "download", "filechooser", "filechooser"}) {
    auto r = run(page.wait_for_event(name, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("Timeout 0ms exceeded while waiting for ") + name);
  }
  // Names other than the two exact ones switch nothing on; the two send nothing more.
  for (const char* name : {"FileChooser", "Download", "dialog", "download", "filechooser"}) page.ensure_event_enabled(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto commands = peer.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["method"], "Browser.setDownloadBehavior");
  EXPECT_EQ(commands[0]["sessionId"], "S");
  EXPECT_EQ(commands[0]["params"]["browserContextId"], "CTX");
  EXPECT_EQ(commands[1]["method"], "Page.setInterceptFileChooserDialog");
  EXPECT_EQ(commands[1]["sessionId"], "S");
}

TEST(PageEventWaits, APageNoContextHoldsCannotBeWaitedOn) {
  test_support::RecordingCdp peer(test_support::empty_result);
  const AnyPage backend = test_support::recording_page(peer);
  // No context at all, and a context whose browser state does not hold it.
  const auto empty_state = std::make_shared<rt::RwLock<BrowserState>>();
  for (std::optional<BrowserContext> context :
       {std::optional<BrowserContext>(), std::optional<BrowserContext>(BrowserContext::create(empty_state, "default"))}) {
    Page page = make_page(backend, context);
    auto r = run(page.wait_for_event("dialog", 60000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), CoreError::target_closed("page closed while waiting for dialog").text());
  }
}

}  // namespace

}  // namespace KESTRUNE_TEST_FILE
