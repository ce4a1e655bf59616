/*
 * Turns the core's cookies into BiDi storage commands and the replies back into cookies. Reads run
 * each item of the reply through cookie_from_bidi; writes go through bidi_set_cookie_params, which
 * fills gaps from the cookie's URL. Each command carries the partition of the page's user context,
 * so pages that share a user context work on the same cookies. Nothing is cached here, and a
 * failed command's error goes to the caller unchanged.
 */
#include "backend/bidi/cookies.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

// The host of an http(s) URL, and whether it is https.
std::optional<std::pair<std::string, bool>> url_host(std::string_view url) {
  bool secure = false;
  if (url.starts_with("https://")) {
    secure = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The authority is cut out before '@' and ':' are looked for, since both may also occur in a
  // path or query. After the scheme, "me@host:8443/a?b=@c" becomes "me@host:8443", then
  // "host:8443", then "host".
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so it is cut at its closing bracket and keeps the
  // brackets: "[::1]:8080" gives "[::1]".
  if (url.starts_with('[')) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url = url.substr(0, close + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  if (url.empty()) return std::nullopt;
  return std::pair{std::string(url), secure};
}

}  // namespace

Json bidi_cookie_partition(const BidiPage& page) {
  return Json{{"type", "storageKey"}, {"userContext", *page.user_context}};
}

CookieData cookie_from_bidi(const Json& value) {
  CookieData c;
  if (!value.is_object()) return c;
  c.name = json::string_or(json::member(value, "name"));
  const Json& v = json::member(value, "value");
  // The value comes either as a plain string or wrapped in an object with its own "value" member;
  // if neither holds text, the default value stays.
  if (auto s = json::as_str(v)) c.value = std::string(*s);
  else if (auto inner = json::as_str(json::member(v, "value"))) c.value = std::string(*inner);
  c.domain = json::string_or(json::member(value, "domain"));
  c.path = json::string_or(json::member(value, "path"), "/");
  c.secure = json::as_bool(json::member(value, "secure")).value_or(false);
  c.http_only = json::as_bool(json::member(value, "httpOnly")).value_or(false);
  // A session cookie has no expiry; it reads as -1, as from Chromium.
  c.expires = json::as_f64(json::member(value, "expiry")).value_or(-1);
  auto same_site = json::as_str(json::member(value, "sameSite"));
  // An unknown or missing text leaves same_site unset, so it is not mistaken for one of the three
  // policies.
  if (same_site == "strict") c.same_site = SameSite::Strict;
  else if (same_site == "lax") c.same_site = SameSite::Lax;
  else if (same_site == "none") c.same_site = SameSite::None;
  return c;
}

Json bidi_set_cookie_params(const CookieData& cookie) {
  std::string domain = cookie.domain;
  bool secure = cookie.secure;
  if (cookie.url) {
    if (auto host = url_host(*cookie.url)) {
      // A domain given explicitly wins over the URL's host. An https URL can only turn the secure
      // flag on; an http URL does not clear one the caller set.
      if (domain.empty()) domain = host->first;
      secure = secure || host->second;
    }
  }
  Json out = {{"name", cookie.name},
              {"value", {{"type", "string"}, {"value", cookie.value}}},
              {"domain", domain},
              {"path", cookie.path.empty() ? std::string("/") : cookie.path}};
  if (secure) out["secure"] = true;
  if (cookie.http_only) out["httpOnly"] = true;
  if (cookie.expires) {
    // A negative expiry, such as the -1 that cookie_from_bidi gives a session cookie, is left out,
    // so a cookie read and set again stays a session cookie. NaN and infinity are left out too;
    // 99.5 is sent as 100.
    double rounded = std::round(*cookie.expires);
    if (std::isfinite(rounded) && rounded >= 0) out["expiry"] = static_cast<std::int64_t>(rounded);
  }
  if (cookie.same_site) {
    switch (*cookie.same_site) {
      case SameSite::Strict: out["sameSite"] = "strict"; break;
      case SameSite::Lax: out["sameSite"] = "lax"; break;
      case SameSite::None: out["sameSite"] = "none"; break;
    }
  }
  return out;
}

rt::Task<Result<std::vector<CookieData>>> bidi_cookies(BidiPage page) {
  Json params = {{"partition", bidi_cookie_partition(page)}};
  auto reply = co_await page.send_command("storage.getCookies", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const Json& list = json::member(*reply, "cookies");
  // A reply without the array is reported as a protocol error, so it cannot be taken for an empty
  // cookie store.
  if (!list.is_array()) co_return std::unexpected(CoreError::protocol("storage.getCookies", "missing cookies array"));
  std::vector<CookieData> out;
  out.reserve(list.size());
  for (const Json& item : list) out.push_back(cookie_from_bidi(item));
  co_return out;
}

rt::Task<Result<void>> bidi_set_cookie(BidiPage page, CookieData cookie) {
  Json params = {{"cookie", bidi_set_cookie_params(cookie)}, {"partition", bidi_cookie_partition(page)}};
  auto reply = co_await page.send_command("storage.setCookie", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> bidi_delete_cookies(BidiPage page) {
  // With no filter in the parameters, the command covers the whole partition.
  Json params = {{"partition", bidi_cookie_partition(page)}};
  auto reply = co_await page.send_command("storage.deleteCookies", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> bidi_delete_cookie(BidiPage page, CookieData cookie) {
  // Domain and path go into the filter as they stand: the cookie's URL is not consulted here and
  // an empty path is not turned into "/", unlike when a cookie is set.
  Json params = {{"filter", {{"domain", cookie.domain}, {"name", cookie.name}, {"path", cookie.path}}},
                 {"partition", bidi_cookie_partition(page)}};
  auto reply = co_await page.send_command("storage.deleteCookies", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

}  // namespace kestrune
