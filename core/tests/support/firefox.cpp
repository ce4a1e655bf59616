/*
 * Launches Firefox over BiDi and gives tests backend pages and script values from it, blocking in
 * run for each asynchronous call. FirefoxSuite keeps its browser in a static pointer that stays
 * null when Firefox is absent.
 */
#include "support/firefox.hpp"

#include <stdexcept>

#include "backend/bidi/browser.hpp"
#include "backend/bidi/session.hpp"
#include "support/run_task.hpp"
#include "util/json.hpp"

namespace test_support {

using namespace kestrune;

std::string firefox_path() {
  // An empty FIREFOX_PATH counts as unset.
  if (const char* p = std::getenv("FIREFOX_PATH"); p && *p) return p;
  return "/usr/bin/firefox-esr";
}

bool firefox_present() { return ::access(firefox_path().c_str(), X_OK) == 0; }

AnyBrowser launch_firefox(std::vector<std::string> args) {
  auto launched = run(BidiSession::launch(firefox_path(), std::move(args), true));
  if (!launched) throw std::runtime_error(launched.error().text());
  return AnyBrowser(AnyBrowser::Bidi{BidiBrowser::from_launch(std::move(*launched))});
}

AnyPage new_firefox_page(const AnyBrowser& browser, std::optional<std::string> user_context, std::string url) {
  auto page = run(browser.new_page(std::move(url), std::move(user_context), std::nullopt));
  if (!page) throw std::runtime_error(page.error().text());
  spawn_page_event_tasks(*page, ContextHandlers{});
  return std::move(*page);
}

nlohmann::json firefox_value(const AnyPage& page, std::string expression) {
  nlohmann::json params = {{"expression", std::move(expression)},
                           {"target", {{"context", *page.bidi()->context_id}}},
                           {"awaitPromise", true},
                           {"resultOwnership", "none"}};
  auto reply = run(page.bidi()->send_command("script.evaluate", std::move(params)));
  // The error comes back as a JSON string, so a failed comparison in a test shows its text.
  if (!reply) return nlohmann::json("<" + reply.error().text() + ">");
  return json::member(*reply, {"result", "value"});
}

void FirefoxSuite::SetUpTestSuite() {
  if (firefox_present()) browser_ = new AnyBrowser(launch_firefox());
}

void FirefoxSuite::TearDownTestSuite() {
  // With no browser the stop is skipped, and deleting the null pointer does nothing.
  if (browser_) (void)run(browser_->stop(std::nullopt));
  delete browser_;
  browser_ = nullptr;
}

// A fatal failure or a skip in SetUp keeps the test body from running, so page() does not
// dereference a null browser_ there.
void FirefoxSuite::SetUp() { NEED_FIREFOX(); }

AnyPage FirefoxSuite::page(std::string url) { return new_firefox_page(*browser_, std::nullopt, std::move(url)); }

}  // namespace test_support
