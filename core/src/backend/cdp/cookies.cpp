/*
 * Translates cookies between CookieData and protocol JSON, and sends the commands that read, set
 * and delete them. Reading asks the Storage domain for the cookies of a browser context, while
 * setting and deleting go through the page's session and the Network domain. Clearing combines two
 * of these: it reads the list once and then deletes the entries of that snapshot in turn.
 */
#include "backend/cdp/cookies.hpp"

#include <cmath>

#include "backend/protocol_numbers.hpp"
#include "util/json.hpp"

namespace kestrune {
namespace {

std::string_view same_site_text(SameSite s) {
  switch (s) {
    case SameSite::Strict: return "Strict";
    case SameSite::Lax: return "Lax";
    case SameSite::None: return "None";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a text.
  return "None";
}

}  // namespace

CookieData cookie_from_cdp(const Json& v) {
  CookieData c;
  if (!v.is_object()) return c;
  c.name = json::string_or(json::member(v, "name"));
  c.value = json::string_or(json::member(v, "value"));
  c.domain = json::string_or(json::member(v, "domain"));
  c.path = json::string_or(json::member(v, "path"));
  c.secure = json::as_bool(json::member(v, "secure")).value_or(false);
  c.http_only = json::as_bool(json::member(v, "httpOnly")).value_or(false);
  if (const Json& e = json::member(v, "expires"); e.is_number()) c.expires = e.get<double>();
  // A text other than these three leaves same_site unset, and set_cookie_params then sends no
  // sameSite for it.
  if (auto s = json::as_str(json::member(v, "sameSite"))) {
    if (*s == "Strict") c.same_site = SameSite::Strict;
    else if (*s == "Lax") c.same_site = SameSite::Lax;
    else if (*s == "None") c.same_site = SameSite::None;
  }
  return c;
}

Json set_cookie_params(const CookieData& c) {
  Json p = Json::object();
  p["name"] = c.name;
  p["value"] = c.value;
  if (c.url) p["url"] = *c.url;
  // An empty domain or path is left out instead of sent as "", so that the browser can derive it
  // from the url.
  if (!c.domain.empty()) p["domain"] = c.domain;
  if (!c.path.empty()) p["path"] = c.path;
  p["secure"] = c.secure;
  p["httpOnly"] = c.http_only;
  if (c.expires) p["expires"] = finite_or_null(*c.expires);
  if (c.same_site) p["sameSite"] = std::string(same_site_text(*c.same_site));
  return p;
}

rt::Task<Result<std::vector<CookieData>>> cookies(const CdpPage& page) {
  Result<Json> r;
  // The first dereference reaches the optional, the second its id. With an id the command goes out
  // without a session and names the context in its parameters.
  if (*page.browser_context_id) {
    Json params = {{"browserContextId", **page.browser_context_id}};
    r = co_await page.transport.send_command("Storage.getCookies", std::move(params));
  } else {
    r = co_await page.send("Storage.getCookies", Json::object());
  }
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<CookieData> out;
  if (const Json& list = json::member(*r, "cookies"); list.is_array()) {
    for (const auto& item : list) out.push_back(cookie_from_cdp(item));
  }
  co_return out;
}

rt::Task<Result<void>> set_cookie(const CdpPage& page, CookieData cookie) {
  auto r = co_await page.send("Network.setCookie", set_cookie_params(cookie));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> delete_cookie(const CdpPage& page, const CookieData& cookie) {
  Json params = {{"domain", cookie.domain}, {"name", cookie.name}, {"path", cookie.path}};
  auto r = co_await page.send("Network.deleteCookies", std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> delete_cookies(const CdpPage& page) {
  auto all = co_await cookies(page);
  if (!all) co_return std::unexpected(std::move(all.error()));
  for (const auto& c : *all) {
    // The reference stays valid across the await because the list lives in this coroutine's frame.
    auto r = co_await delete_cookie(page, c);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace kestrune
