/*
 * Launches Chromium with one open page and drives it over CDP, blocking in run for each command.
 * The constructor goes from browser to optional context to page, and new_page reuses the stored
 * context id. Failed steps become exceptions that name the step.
 */
#include "support/live_page.hpp"

#include <stdexcept>

#include "backend/cdp/navigation.hpp"
#include "values/wait_until.hpp"

using namespace kestrune;

namespace test_support {

LivePage::LivePage(bool own_context) {
  auto browser = ChromiumPages::launch();
  if (!browser) throw std::runtime_error("launch: " + browser.error().text());
  browser_ = std::move(*browser);
  if (own_context) {
    auto context = browser_->create_context();
    if (!context) throw std::runtime_error("browser context: " + context.error().text());
    // Stays absent without an own context, which makes new_page use the default one.
    context_id_ = std::move(*context);
  }
  auto page = browser_->new_page(context_id_);
  if (!page) throw std::runtime_error("new page: " + page.error().text());
  page_.emplace(std::move(*page));
  any_page_.emplace(AnyPage::CdpPipe{*page_});
}

CdpPage LivePage::new_page() const {
  auto page = browser_->new_page(context_id_);
  if (!page) throw std::runtime_error("new page: " + page.error().text());
  return std::move(*page);
}

void LivePage::go(const std::string& url) const {
  auto r = run(goto_url(page(), url, std::nullopt, WaitUntil::Load, 20000));
  if (!r) throw std::runtime_error("goto " + url + ": " + r.error().text());
  // The wait ends without an error at its time-out: make sure the document is there.
  auto href = eval("location.href");
  if (href != nlohmann::json(url)) throw std::runtime_error("goto " + url + ": page is at " + href.dump());
}

nlohmann::json LivePage::eval(const std::string& expression) const {
  nlohmann::json params = {{"awaitPromise", true}, {"expression", expression}, {"returnByValue", true}};
  auto r = run(page().send("Runtime.evaluate", std::move(params)));
  if (!r) throw std::runtime_error("evaluate: " + r.error().text());
  // A script that throws still gets a successful reply, so this is checked apart from the
  // command's own error.
  if (const auto* details = json::find(*r, "exceptionDetails")) return nlohmann::json{{"thrown", *details}};
  return json::member(*r, {"result", "value"});
}

}  // namespace test_support
