// Applying a storage-state document (cookies and local storage by origin) to
// the first page of a context.
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "browser/browser_context.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "values/script_text.hpp"

namespace kestrune {

namespace storage_state_apply {

using Json = nlohmann::json;

CookieData stored_cookie(const Json& c) {
  CookieData cookie;
  cookie.name = json::string_or(json::member(c, "name"));
  cookie.value = json::string_or(json::member(c, "value"));
  cookie.domain = json::string_or(json::member(c, "domain"));
  cookie.path = json::string_or(json::member(c, "path"), "/");
  cookie.secure = json::as_bool(json::member(c, "secure")).value_or(false);
  cookie.http_only = json::as_bool(json::member(c, "httpOnly")).value_or(false);
  if (c.is_object()) {
    if (auto it = c.find("expires"); it != c.end() && it->is_number()) cookie.expires = it->get<double>();
    auto same_site = json::string_or(json::member(c, "sameSite"));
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

// The document an origin's root is answered with while its local storage is
// written: the site's server is not asked and none of its scripts run.
constexpr std::string_view kBlankDocument = "<!DOCTYPE html><html><head></head><body></body></html>";

// Opens the origin's root in the page, answered by the page's own interception
// with the blank document; the route is removed again before this returns.
rt::Task<Result<void>> open_blank_origin(AnyPage page, std::string origin) {
  const std::string root = origin + "/";
  // The URL as the browser writes it: lower case, without the scheme's default port.
  std::string written = text::ascii_lowercase(root);
  for (std::string_view port : {std::string_view("http://:80/"), std::string_view("https://:443/")}) {
    const std::string_view scheme = port.substr(0, port.find("//") + 2);
    const std::string_view suffix = port.substr(scheme.size());
    if (written.starts_with(scheme) && written.ends_with(suffix))
      written = written.substr(0, written.size() - suffix.size()) + "/";
  }
  auto test = std::make_shared<const UrlPredicateFn>(
      [root, written](std::string_view url) { return url == root || url == written; });
  UrlMatcher matcher{UrlMatcher::Predicate{std::move(test)}};
  RouteHandler answer = [](Route route) {
    RouteAction::Fulfill blank;
    blank.status = 200;
    blank.content_type = "text/html; charset=utf-8";
    blank.body = Bytes(kBlankDocument.begin(), kBlankDocument.end());
    route.fulfill(std::move(blank));
  };
  auto routed = co_await page.enable_interception(matcher, std::move(answer), std::nullopt);
  if (!routed) co_return routed;
  auto navigated = co_await page.goto_url(root, std::nullopt, WaitUntil::Load, 10000);
  co_await page.disable_interception(std::move(matcher));
  // An error page can report the origin it failed to load as its own, so the
  // navigation itself must have succeeded; where the page got to is checked by
  // the caller as well.
  if (!navigated) {
    co_return std::unexpected(CoreError::backend(
        fmt::format("storageState: origin {} not reached: {}", origin, navigated.error().text())));
  }
  co_return Result<void>{};
}

// The whole file, or the system's reason it cannot be read ("No such file or
// directory", "Is a directory", ...).
std::expected<std::string, int> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<Json> read_source(const StorageStateSource& source) {
  if (auto inline_value = std::get_if<StorageStateSource::Inline>(&source.value)) {
    if (!inline_value->value) return Json();
    return *inline_value->value;
  }
  const auto& path = std::get<StorageStateSource::File>(source.value).path;
  auto text = read_file(path);
  if (!text) {
    return std::unexpected(CoreError::backend(fmt::format("storageState: read {}: {}", path, std::strerror(text.error()))));
  }
  auto parsed = kestrune::json::parse(*text);
  if (!parsed) {
    return std::unexpected(
        CoreError::backend(fmt::format("storageState: parse JSON from {}: {}", path, parsed.error().text())));
  }
  return std::move(*parsed);
}

rt::Task<Result<void>> apply_task(AnyPage page, BrowserContext context, StorageStateSource source) {
  if (std::holds_alternative<std::monostate>(source.value)) co_return Result<void>{};
  auto registries = co_await context.registries();
  auto applied = [&] {
    std::lock_guard lock(registries->storage_state_applied->mutex);
    return registries->storage_state_applied->keys.contains(context.key());
  };
  if (applied()) co_return Result<void>{};
  // A file is read on the blocking pool: a slow disk or a FIFO holds up this task only.
  // A document that cannot be read fails this page and every later one of the
  // context alike: no page opens without the state it was given.
  Result<Json> document;
  if (std::holds_alternative<StorageStateSource::File>(source.value)) {
    auto read = [source] { return read_source(source); };
    auto reading = rt::spawn_blocking(std::move(read));
    document = co_await std::move(reading);
  } else {
    document = read_source(source);
  }
  if (!document) co_return std::unexpected(std::move(document.error()));
  // Once the document is read, it is applied to the first page only: a failed
  // application is not repeated by later pages.
  {
    std::lock_guard lock(registries->storage_state_applied->mutex);
    if (!registries->storage_state_applied->keys.insert(context.key()).second) co_return Result<void>{};
  }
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
    // Only web origins are opened, and the entries are written only once the
    // page is really there: nothing may go into another site.
    std::string origin = json::string_or(json::member(entry, "origin"));
    if (!is_web_origin(origin)) continue;
    if (co_await current_origin(page) != origin) {
      auto opened = co_await open_blank_origin(page, origin);
      if (!opened) co_return opened;
      std::string reached = co_await current_origin(page);
      if (reached != origin) {
        co_return std::unexpected(CoreError::backend(
            fmt::format("storageState: origin {} not reached: the page is at {}", origin, reached)));
      }
    }
    for (const auto& item : *storage) {
      std::string script =
          fmt::format("localStorage.setItem('{}', '{}')", escape_js_string(json::string_or(json::member(item, "name"))),
                      escape_js_string(json::string_or(json::member(item, "value"))));
      auto stored = co_await page.evaluate(std::move(script));
      if (!stored) co_return std::unexpected(std::move(stored.error()));
    }
  }
  co_return Result<void>{};
}

}  // namespace storage_state_apply

namespace storage_state_collect {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Read by key and index: Firefox leaves a key such as "__proto__" out of the
// storage object's own entries.
// Written through the engine's JSON writer where the engine is present, so a
// page's replaced JSON or Array methods do not change the reply.
constexpr std::string_view kStorageScript =
    "(function () { var list = []; for (var i = 0; i < localStorage.length; i++) { var name = localStorage.key(i); "
    "list[i] = { name: name, value: localStorage.getItem(name) }; } "
    "var state = { origin: location.origin, localStorage: list }; var zq = window.__zq; "
    "return zq && zq.json ? zq.json(state) : JSON.stringify(state); })()";

// {"origin": text, "localStorage": [{"name": text, "value": text}, ...]}, nothing else.
std::optional<OriginState> parse_origin_state(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto origin = v.find("origin");
  auto storage = v.find("localStorage");
  if (origin == v.end() || !origin->is_string() || storage == v.end() || !storage->is_array()) return std::nullopt;
  OriginState out{origin->get<std::string>(), {}};
  for (const auto& item : *storage) {
    if (!item.is_object()) return std::nullopt;
    auto name = item.find("name");
    auto value = item.find("value");
    if (name == item.end() || !name->is_string() || value == item.end() || !value->is_string()) return std::nullopt;
    out.local_storage.emplace_back(name->get<std::string>(), value->get<std::string>());
  }
  return out;
}

rt::Task<Result<StorageState>> collect(BrowserContext context) {
  if (auto closed = co_await context.closed_error()) co_return std::unexpected(std::move(*closed));
  auto cookies = co_await context.cookies();
  if (!cookies) co_return std::unexpected(std::move(cookies.error()));
  auto pages = co_await context.backend_pages();
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  StorageState state{std::move(*cookies), {}};
  std::set<std::string> seen;
  for (const auto& page : *pages) {
    auto value = co_await page.evaluate(std::string(kStorageScript));
    if (!value || !value->is_string()) continue;
    auto origin = parse_origin_state(value->get<std::string>());
    if (!origin || origin->origin.empty() || origin->origin == "null" || origin->local_storage.empty()) continue;
    if (!seen.insert(origin->origin).second) continue;
    state.origins.push_back(std::move(*origin));
  }
  co_return state;
}

Ordered cookie_json(const CookieData& c) {
  Ordered o = Ordered::object();
  o["name"] = c.name;
  o["value"] = c.value;
  o["domain"] = c.domain;
  o["path"] = c.path;
  o["secure"] = c.secure;
  o["httpOnly"] = c.http_only;
  if (!c.expires || !std::isfinite(*c.expires)) {
    o["expires"] = nullptr;
  } else if (*c.expires == std::trunc(*c.expires) && std::fabs(*c.expires) < 9007199254740992.0) {
    o["expires"] = static_cast<std::int64_t>(*c.expires);  // whole seconds without a fraction
  } else {
    o["expires"] = *c.expires;
  }
  if (c.same_site) {
    switch (*c.same_site) {
      case SameSite::Strict: o["sameSite"] = "Strict"; break;
      case SameSite::Lax: o["sameSite"] = "Lax"; break;
      case SameSite::None: o["sameSite"] = "None"; break;
    }
  }
  if (c.url) o["url"] = *c.url;
  return o;
}

}  // namespace storage_state_collect

rt::Task<Result<StorageState>> BrowserContext::storage_state() const { return storage_state_collect::collect(*this); }

Result<std::string> storage_state_json(const StorageState& state) {
  using storage_state_collect::Ordered;
  Ordered doc = Ordered::object();
  doc["cookies"] = Ordered::array();
  for (const auto& c : state.cookies) doc["cookies"].push_back(storage_state_collect::cookie_json(c));
  doc["origins"] = Ordered::array();
  for (const auto& o : state.origins) {
    Ordered entry = Ordered::object();
    entry["origin"] = o.origin;
    entry["localStorage"] = Ordered::array();
    for (const auto& [name, value] : o.local_storage) {
      Ordered item = Ordered::object();
      item["name"] = name;
      item["value"] = value;
      entry["localStorage"].push_back(std::move(item));
    }
    doc["origins"].push_back(std::move(entry));
  }
  try {
    return doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(CoreError::backend(fmt::format("storageState: serialize JSON: {}", e.what())));
  }
}

Result<void> write_storage_state_file(const std::string& path, std::string_view text) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(CoreError::backend(fmt::format("storageState: mkdir {}: {}", folder.string(), ec.message())));
  }
  auto write_error = [&](int errnum) {
    return std::unexpected(CoreError::backend(fmt::format("storageState: write {}: {}", path, std::strerror(errnum))));
  };
  std::string temp = (folder.empty() ? std::string() : folder.string() + "/") + "." + target.filename().string() +
                     ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return write_error(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return write_error(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  int failed = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    ::unlink(temp.c_str());
    return write_error(failed);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return write_error(err);
  }
  return {};
}

rt::Task<Result<void>> apply_storage_state(AnyPage page, BrowserContext context, StorageStateSource source) {
  return storage_state_apply::apply_task(std::move(page), std::move(context), std::move(source));
}

}  // namespace kestrune
