#include "support/live_page.hpp"

#include <stdexcept>

#include "browser_type.hpp"
#include "state.hpp"
#include "support/chromium.hpp"

using namespace kestrune;

namespace test_support {

namespace {
const std::vector<std::string> kArgs = {"--disable-gpu", "--disable-background-networking",
                                        "--disable-component-update", "--no-first-run"};
}

LivePage::LivePage(bool own_context) {
  auto browser = run_task(BrowserType{}.launch(
      LaunchOptions{.executable_path = chromium_executable(), .args = kArgs, .headless = true}));
  if (!browser) throw std::runtime_error("launch: " + browser.error().text());
  browser_.emplace(std::move(*browser));
  auto make = [&]() -> rt::Task<Result<AnyPage>> {
    auto state = co_await browser_->state()->read();
    const AnyBrowser& any = state->browsers.at("default").browser;
    if (own_context) {
      auto created = co_await any.cdp()->transport.send_command("Target.createBrowserContext", Json::object());
      if (!created) co_return std::unexpected(std::move(created.error()));
      context_id_ = std::string(json::as_str(json::member(*created, "browserContextId")).value_or(""));
    }
    co_return co_await any.new_page("about:blank", context_id_, std::nullopt);
  };
  auto page = run_task(make());
  if (!page) {
    run_task(browser_->close());
    throw std::runtime_error("new page: " + page.error().text());
  }
  page_.emplace(std::move(*page));
}

LivePage::~LivePage() {
  page_.reset();
  if (browser_) run_task(browser_->close());
}

AnyPage LivePage::new_page() const {
  auto make = [&]() -> rt::Task<Result<AnyPage>> {
    auto state = co_await browser_->state()->read();
    co_return co_await state->browsers.at("default").browser.new_page("about:blank", context_id_, std::nullopt);
  };
  auto page = run_task(make());
  if (!page) throw std::runtime_error("new page: " + page.error().text());
  return std::move(*page);
}

void LivePage::go(const std::string& url) const {
  auto r = run_task(page().goto_url(url, std::nullopt, "load", 15000));
  if (!r) throw std::runtime_error("goto " + url + ": " + r.error().text());
}

Json LivePage::eval(const std::string& expression) const {
  Json params = {{"awaitPromise", true}, {"expression", expression}, {"returnByValue", true}};
  auto r = run_task(page().send("Runtime.evaluate", std::move(params)));
  if (!r) throw std::runtime_error("evaluate: " + r.error().text());
  if (const Json* details = json::find(*r, "exceptionDetails")) return Json{{"thrown", *details}};
  return json::member(*r, {"result", "value"});
}

}  // namespace test_support
