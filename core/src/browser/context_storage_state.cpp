// Applying a storage-state document (cookies and local storage by origin) to
// the first page of a context.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "browser/browser_context.hpp"
#include "util/json.hpp"
#include "values/script_text.hpp"

namespace kestrune {

namespace storage_state_apply {

using Json = nlohmann::json;

std::string text_member(const Json& object, const char* name, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool bool_member(const Json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

CookieData stored_cookie(const Json& c) {
  CookieData cookie;
  cookie.name = text_member(c, "name", "");
  cookie.value = text_member(c, "value", "");
  cookie.domain = text_member(c, "domain", "");
  cookie.path = text_member(c, "path", "/");
  cookie.secure = bool_member(c, "secure");
  cookie.http_only = bool_member(c, "httpOnly");
  if (c.is_object()) {
    if (auto it = c.find("expires"); it != c.end() && it->is_number()) cookie.expires = it->get<double>();
    auto same_site = text_member(c, "sameSite", "");
    if (same_site == "Strict") cookie.same_site = SameSite::Strict;
    else if (same_site == "Lax") cookie.same_site = SameSite::Lax;
    else if (same_site == "None") cookie.same_site = SameSite::None;
  }
  return cookie;
}

// An http(s) origin: scheme, "://", a host and an optional numeric port,
// nothing after it.
bool is_web_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  if (rest.empty() || rest.find_first_of("/?#@\\ ") != std::string_view::npos) return false;
  std::string_view host = rest;
  if (!rest.starts_with('[')) {
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      std::string_view port = rest.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
  }
  return !host.empty();
}

rt::Task<std::string> current_origin(const AnyPage& page) {
  auto origin = co_await page.evaluate("location.origin");
  if (origin && origin->is_string()) co_return origin->get<std::string>();
  co_return std::string();
}

Result<Json> read_source(const StorageStateSource& source) {
  if (auto inline_value = std::get_if<StorageStateSource::Inline>(&source.value)) {
    if (!inline_value->value) return Json();
    return *inline_value->value;
  }
  const auto& path = std::get<StorageStateSource::File>(source.value).path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(CoreError::backend(fmt::format("storageState: read {}: {}", path, std::strerror(errno))));
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = kestrune::json::parse(text.str());
  if (!parsed) {
    return std::unexpected(
        CoreError::backend(fmt::format("storageState: parse JSON from {}: {}", path, parsed.error().text())));
  }
  return std::move(*parsed);
}

rt::Task<Result<void>> apply_task(AnyPage page, BrowserContext context, StorageStateSource source) {
  if (std::holds_alternative<std::monostate>(source.value)) co_return Result<void>{};
  {
    auto registries = co_await context.registries();
    std::lock_guard lock(registries->storage_state_applied->mutex);
    if (!registries->storage_state_applied->keys.insert(context.key()).second) co_return Result<void>{};
  }
  auto document = read_source(source);
  if (!document) co_return std::unexpected(std::move(document.error()));
  if (!document->is_object()) co_return Result<void>{};
  if (auto cookies = document->find("cookies"); cookies != document->end() && cookies->is_array()) {
    for (const auto& c : *cookies) {
      auto set = co_await page.set_cookies(stored_cookie(c));
      if (!set) co_return set;
    }
  }
  auto origins = document->find("origins");
  if (origins == document->end() || !origins->is_array()) co_return Result<void>{};
  for (const auto& entry : *origins) {
    if (!entry.is_object()) continue;
    auto storage = entry.find("localStorage");
    if (storage == entry.end() || !storage->is_array()) continue;
    // Only web origins are visited, and only once the page is really there:
    // a redirect or a slow load must not put the entries into another site.
    std::string origin = text_member(entry, "origin", "");
    if (!is_web_origin(origin)) continue;
    if (co_await current_origin(page) != origin) {
      auto navigated = co_await page.goto_url(origin, std::nullopt, WaitUntil::Load, 10000);
      (void)navigated;  // where the page got to is checked below
      std::string reached = co_await current_origin(page);
      if (reached != origin) {
        co_return std::unexpected(CoreError::backend(
            fmt::format("storageState: origin {} not reached: the page is at {}", origin, reached)));
      }
    }
    for (const auto& item : *storage) {
      std::string script = fmt::format("localStorage.setItem('{}', '{}')",
                                       escape_js_string(text_member(item, "name", "")),
                                       escape_js_string(text_member(item, "value", "")));
      auto stored = co_await page.evaluate(std::move(script));
      if (!stored) co_return std::unexpected(std::move(stored.error()));
    }
  }
  co_return Result<void>{};
}

}  // namespace storage_state_apply

rt::Task<Result<void>> apply_storage_state(AnyPage page, BrowserContext context, StorageStateSource source) {
  return storage_state_apply::apply_task(std::move(page), std::move(context), std::move(source));
}

}  // namespace kestrune
