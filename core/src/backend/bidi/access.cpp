// What a Firefox page may reach: the screen size it reads, the permissions
// it holds and the credentials it answers authentication challenges with.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/page.hpp"
#include "backend/bidi/routes.hpp"
#include "backend/cdp/interception.hpp"  // url_origin
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace bidi_access {
namespace {

// An origin permissions can be granted for: http(s) and the like, not
// about:blank or data: documents, which have none.
std::optional<std::string> grantable_origin(std::string_view url) {
  auto origin = url_origin(url);
  if (!origin || origin->starts_with("file:")) return std::nullopt;
  return origin;
}

// An origin no document ever has (the .invalid domain never resolves).
constexpr std::string_view kNeutralOrigin = "https://permissions.invalid";

rt::Task<Result<void>> set_permission(BidiPage page, std::string name, std::string origin, std::string state) {
  Json params = {{"descriptor", {{"name", name}}}, {"state", std::move(state)}, {"origin", origin}};
  if (*page.user_context != "default") params["userContext"] = *page.user_context;
  auto reply = co_await page.send_command("permissions.setPermission", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> grant(BidiPage page, std::vector<std::string> names, std::string origin) {
  for (const auto& name : names) {
    auto set = co_await set_permission(page, name, origin, "granted");
    if (!set) co_return set;
    std::lock_guard lk(page.permissions->mutex);
    page.permissions->granted.emplace(name, origin);
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> grant_permissions_task(BidiPage page, std::vector<std::string> names,
                                              std::optional<std::string> origin) {
  if (origin) co_return co_await grant(page, std::move(names), *origin);
  auto url = co_await page.evaluate("location.href", *page.context_id);
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::optional<std::string> here;
  if (*url) {
    if (auto text = json::as_str(**url)) here = grantable_origin(*text);
  }
  if (here) {
    if (auto granted = co_await grant(page, names, *here); !granted) co_return granted;
  } else {
    // No origin to grant for yet: Firefox still judges the names, asked to
    // leave an origin that never resolves at its default state.
    for (const auto& name : names)
      if (auto known = co_await set_permission(page, name, std::string(kNeutralOrigin), "prompt"); !known)
        co_return known;
  }
  // Kept for the documents still to come only once Firefox took every name.
  std::lock_guard lk(page.permissions->mutex);
  page.permissions->everywhere = std::move(names);
  co_return Result<void>{};
}

rt::Task<Result<void>> reset_permissions_task(BidiPage page) {
  std::set<std::pair<std::string, std::string>> granted;
  {
    std::lock_guard lk(page.permissions->mutex);
    granted.swap(page.permissions->granted);
    page.permissions->everywhere.clear();
  }
  for (const auto& [name, origin] : granted) {
    auto reset = co_await set_permission(page, name, origin, "prompt");
    if (!reset) co_return reset;
  }
  co_return Result<void>{};
}

rt::Task<void> grant_for_navigation_task(BidiPage page, std::string url) {
  std::vector<std::string> names;
  {
    std::lock_guard lk(page.permissions->mutex);
    names = page.permissions->everywhere;
  }
  if (names.empty()) co_return;
  auto origin = grantable_origin(url);
  if (!origin) co_return;
  (void)co_await grant(page, std::move(names), *origin);
}

// The answer to a challenge of request `url`: the credentials when they are
// for its origin and this request was not answered with them yet, else the
// challenge is cancelled and the page gets the server's 401 response.
Json auth_answer(const std::optional<HttpCredentials>& credentials, std::string_view url, bool answered_before) {
  if (credentials && !answered_before) {
    auto origin = url_origin(url);
    if (!credentials->origin || (origin && text::ascii_iequal(*origin, *credentials->origin)))
      return Json{{"action", "provideCredentials"},
                  {"credentials",
                   {{"type", "password"}, {"username", credentials->username}, {"password", credentials->password}}}};
  }
  return Json{{"action", "cancel"}};
}

// Answers the challenges the page's intercept holds until the page is gone or
// the connection ends.
rt::Task<void> auth_loop(BidiPage page, BidiEventReceiver events, std::string intercept) {
  std::set<std::string> answered;
  for (;;) {
    auto event = co_await next_blocked_request(events, *page.gone, "network.authRequired");
    if (!event) co_return;
    const Json& params = *event->params;
    const Json& intercepts = json::member(params, "intercepts");
    if (!intercepts.is_array() || std::find(intercepts.begin(), intercepts.end(), Json(intercept)) == intercepts.end())
      continue;
    const Json& request = json::member(params, "request");
    std::string id(json::as_str(json::member(request, "request")).value_or(""));
    std::string url(json::as_str(json::member(request, "url")).value_or(""));
    if (id.empty()) continue;
    std::optional<HttpCredentials> credentials;
    {
      auto cell = co_await page.http_credentials->read();
      credentials = *cell;
    }
    Json answer = auth_answer(credentials, url, answered.contains(id));
    if (answer["action"] == "provideCredentials") answered.insert(id);
    answer["request"] = std::move(id);
    (void)co_await page.send_command("network.continueWithAuth", std::move(answer));
  }
}

// Registers the page's intercept of authentication challenges once and starts
// the task that answers them.
rt::Task<Result<void>> watch_challenges_task(BidiPage page) {
  // The cell's write lock orders two first calls: one intercept per page.
  auto cell = co_await page.http_credentials->write();
  {
    std::lock_guard lk(page.auth_intercept->mutex);
    if (page.auth_intercept->text) co_return Result<void>{};
  }
  // Subscribed before the intercept is on, so no challenge goes unseen.
  auto events = page.session->transport.subscribe();
  Json params = {{"phases", Json::array({"authRequired"})}, {"contexts", Json::array({*page.context_id})}};
  auto added = co_await page.send_command("network.addIntercept", std::move(params));
  if (!added) co_return std::unexpected(std::move(added.error()));
  auto id = json::as_str(json::member(*added, "intercept"));
  if (!id) co_return std::unexpected(CoreError::protocol("network.addIntercept", "missing intercept id"));
  {
    std::lock_guard lk(page.auth_intercept->mutex);
    page.auth_intercept->text = std::string(*id);
  }
  // The task holds no handle of the page's event task, which ends with the
  // page's last copy.
  BidiPage held = page;
  held.tasks = nullptr;
  rt::spawn(auth_loop(std::move(held), std::move(events), std::string(*id))).detach();
  co_return Result<void>{};
}

rt::Task<Result<void>> set_credentials_task(BidiPage page, std::optional<HttpCredentials> credentials) {
  {
    auto cell = co_await page.http_credentials->write();
    *cell = std::move(credentials);
  }
  co_return co_await watch_challenges_task(page);
}

rt::Task<Result<void>> set_screen_task(BidiPage page, std::int64_t width, std::int64_t height) {
  Json params = {{"contexts", Json::array({*page.context_id})},
                 {"screenArea", {{"width", width}, {"height", height}}}};
  auto reply = co_await page.send_command("emulation.setScreenSettingsOverride", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

}  // namespace
}  // namespace bidi_access

rt::Task<Result<void>> BidiPage::set_screen(std::int64_t width, std::int64_t height) const {
  return bidi_access::set_screen_task(*this, width, height);
}

rt::Task<Result<void>> BidiPage::grant_permissions(std::vector<std::string> names,
                                                   std::optional<std::string> origin) const {
  return bidi_access::grant_permissions_task(*this, std::move(names), std::move(origin));
}

rt::Task<Result<void>> BidiPage::reset_permissions() const { return bidi_access::reset_permissions_task(*this); }

rt::Task<void> BidiPage::grant_for_navigation(std::string url) const {
  return bidi_access::grant_for_navigation_task(*this, std::move(url));
}

rt::Task<Result<void>> BidiPage::watch_auth_challenges() const { return bidi_access::watch_challenges_task(*this); }

rt::Task<Result<void>> BidiPage::set_http_credentials(std::optional<HttpCredentials> credentials) const {
  return bidi_access::set_credentials_task(*this, std::move(credentials));
}

}  // namespace kestrune
