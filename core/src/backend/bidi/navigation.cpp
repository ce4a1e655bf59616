// Navigation of a Firefox page: to a URL (with a referrer), reload and
// history steps, each answered with the response of its own request.
#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/page.hpp"
#include "backend/page_helpers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace bidi_navigation {
namespace {

std::string_view wait_word(WaitUntil wait) {
  switch (wait) {
    case WaitUntil::Commit:
      return "none";
    case WaitUntil::DomContentLoaded:
      return "interactive";
    case WaitUntil::Load:
      return "complete";
  }
  return "complete";
}

Json header_entry(const std::string& name, const std::string& value) {
  return Json{{"name", name}, {"value", {{"type", "string"}, {"value", value}}}};
}

// The page's own extra headers, with Referer in place of one of that name.
Json headers_with_referrer(const BidiPage& page, const std::optional<std::string>& referrer) {
  Json list = Json::array();
  std::lock_guard lk(page.extra_headers->mutex);
  for (const auto& [name, value] : page.extra_headers->headers) {
    if (referrer && text::ascii_iequal(name, "referer")) continue;
    list.push_back(header_entry(name, value));
  }
  if (referrer) list.push_back(header_entry("Referer", *referrer));
  return list;
}

rt::Task<void> set_headers(BidiPage page, Json headers) {
  Json params = {{"headers", std::move(headers)}, {"contexts", Json::array({*page.context_id})}};
  (void)co_await page.send_command("network.setExtraHeaders", std::move(params));
}

// The response of a request, waited for until the deadline; none when the
// request fails or the page goes.
rt::Task<std::shared_ptr<Response>> response_by(std::shared_ptr<Request> request, rt::Clock::time_point deadline) {
  if (!request) co_return nullptr;
  auto response = co_await rt::with_deadline(deadline, request->response());
  if (!response) co_return nullptr;
  co_return std::move(*response);
}

// The response of the navigation a command's reply names.
rt::Task<std::shared_ptr<Response>> navigation_response(BidiPage page, const Json& reply,
                                                        rt::Clock::time_point deadline) {
  std::shared_ptr<Request> request;
  if (auto navigation = json::as_str(json::member(reply, "navigation")))
    request = co_await page.navigations->wait_request(std::string(*navigation), deadline);
  else
    request = current_navigation_request(*page.navigation_request);
  co_return co_await response_by(std::move(request), deadline);
}

// Whether the document's ready state has reached the wanted one.
bool ready_for(WaitUntil wait, const std::optional<Json>& state) {
  if (wait == WaitUntil::Commit) return true;
  if (!state || !state->is_string()) return false;
  const auto& word = state->get_ref<const std::string&>();
  return word == "complete" || (wait == WaitUntil::DomContentLoaded && word == "interactive");
}

enum class Settled { Ready, Late, Closed };

bool page_gone(const BidiPage& page) {
  return page.gone->is_set() || page.cells.closed->load() || page.session->transport.is_closed();
}

// Whether the page's browsing context is gone: closed here, or no longer in
// Firefox's tree.
rt::Task<bool> context_gone(BidiPage page) {
  if (page_gone(page)) co_return true;
  Json params = {{"root", *page.context_id}, {"maxDepth", 0}};
  auto tree = co_await page.send_command("browsingContext.getTree", std::move(params));
  co_return !tree.has_value();
}

// A history step is answered once the browser has moved to the entry, not
// once its document has loaded: its ready state is watched until it reaches
// the wanted one. A look that fails (the page between two documents) is
// looked again.
rt::Task<Settled> reach_ready_state(BidiPage page, WaitUntil wait, rt::Clock::time_point deadline) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (;;) {
    if (page_gone(page)) co_return Settled::Closed;
    auto looked = page.evaluate("document.readyState", *page.context_id);
    auto state = co_await rt::with_deadline(deadline, std::move(looked));
    if (!state) co_return Settled::Late;
    if (*state && ready_for(wait, **state)) co_return Settled::Ready;
    if (rt::Clock::now() + kPoll >= deadline) co_return Settled::Late;
    co_await rt::sleep(kPoll);
  }
}

// A navigating command, ended by the page's end too (none then).
rt::Task<std::optional<Result<Json>>> unless_gone(BidiPage page, rt::Task<Result<Json>> sent) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto gone = page.gone->wait();
  auto first = co_await (std::move(sent) || std::move(gone));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// Sends a navigating command under the deadline; the navigation's response.
// `settle`: the command is answered before its document has loaded, which is
// then waited for within the same deadline.
rt::Task<Result<std::shared_ptr<Response>>> navigate(BidiPage page, std::string method, Json params,
                                                     std::uint64_t timeout_ms, std::string doing,
                                                     std::optional<std::string> referrer,
                                                     std::optional<WaitUntil> settle) {
  clear_navigation_request(*page.navigation_request);
  if (referrer) co_await set_headers(page, headers_with_referrer(page, referrer));
  const auto deadline = navigation_deadline(timeout_ms);
  // From before the command is sent until its navigation's request is looked
  // up: the records of its navigation are kept until then.
  const BidiNavigations::Command command = BidiNavigations::begin(page.navigations);
  auto sent = unless_gone(page, page.send_command(std::move(method), std::move(params)));
  auto answered = co_await rt::with_deadline(deadline, std::move(sent));
  // The page's own headers again, whatever the outcome.
  if (referrer) co_await set_headers(page, headers_with_referrer(page, std::nullopt));
  if (!answered) co_return std::unexpected(CoreError::timeout(timeout_ms, std::move(doing)));
  if (!*answered) co_return std::unexpected(CoreError::target_closed());
  auto& reply = *answered;
  if (!*reply) {
    // A page closed meanwhile: whatever Firefox answered, the navigation ended with it.
    if (co_await context_gone(page)) co_return std::unexpected(CoreError::target_closed());
    co_return std::unexpected(std::move(reply->error()));
  }
  if (settle) {
    auto settled = co_await reach_ready_state(page, *settle, deadline);
    if (settled == Settled::Closed) co_return std::unexpected(CoreError::target_closed());
    if (settled == Settled::Late) co_return std::unexpected(CoreError::timeout(timeout_ms, std::move(doing)));
  }
  co_return co_await navigation_response(page, **reply, deadline);
}

// Whether `url` starts with a scheme ("letter *(letter / digit / + - .)" and a
// colon). Firefox would read anything else relative to the page's address.
bool has_scheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool is_javascript_url(std::string_view url) {
  constexpr std::string_view kScheme = "javascript:";
  return text::ascii_iequal(url.substr(0, kScheme.size()), kScheme);
}

rt::Task<Result<std::shared_ptr<Response>>> goto_task(BidiPage page, std::string url,
                                                      std::optional<std::string> referrer, std::uint64_t timeout_ms,
                                                      WaitUntil wait) {
  // A navigation needs a whole address; a javascript: URL is no navigation
  // (Firefox would run it and never report the navigation done).
  if (!has_scheme(url) || is_javascript_url(url))
    co_return std::unexpected(CoreError::protocol("browsingContext.navigate", "Cannot navigate to invalid URL"));
  page.reset_document_state();
  co_await page.grant_for_navigation(url);
  std::string doing = fmt::format("navigating to {}", url);
  Json params = {{"context", *page.context_id}, {"url", std::move(url)}, {"wait", wait_word(wait)}};
  auto navigated = navigate(page, "browsingContext.navigate", std::move(params), timeout_ms, std::move(doing),
                            std::move(referrer), std::nullopt);
  co_return co_await std::move(navigated);
}

}  // namespace
}  // namespace bidi_navigation

rt::Task<Result<std::shared_ptr<Response>>> BidiPage::goto_url(std::string url, std::optional<std::string> referrer,
                                                               std::uint64_t timeout_ms, WaitUntil wait) const {
  return bidi_navigation::goto_task(*this, std::move(url), std::move(referrer), timeout_ms, wait);
}

rt::Task<Result<std::shared_ptr<Response>>> BidiPage::reload(WaitUntil wait, std::uint64_t timeout_ms) const {
  reset_document_state();
  Json params = {{"context", *context_id}, {"wait", bidi_navigation::wait_word(wait)}};
  return bidi_navigation::navigate(*this, "browsingContext.reload", std::move(params), timeout_ms, "reloading",
                                   std::nullopt, std::nullopt);
}

rt::Task<Result<std::shared_ptr<Response>>> BidiPage::traverse_history(int delta, std::uint64_t timeout_ms,
                                                                       WaitUntil wait) const {
  Json params = {{"context", *context_id}, {"delta", delta}};
  return bidi_navigation::navigate(*this, "browsingContext.traverseHistory", std::move(params), timeout_ms,
                                   "navigating history", std::nullopt, wait);
}

}  // namespace kestrune
