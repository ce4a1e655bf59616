// A WebKit page's settings: media, headers, init scripts, context options,
// cookies, and their replay on a target the page moves to.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "backend/cdp/bindings.hpp"
#include "backend/cdp/cookies.hpp"
#include "backend/protocol_numbers.hpp"
#include "backend/webkit/page_state.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

// Maps an option's word to the protocol's spelling through the pairs in `words`. No value gives
// JSON null, which is how a preference is reset, and a word without a pair is passed on as it is:
// with the color scheme pairs "dark" becomes "Dark", while "sepia" stays "sepia".
Json feature_value(const std::optional<std::string>& v, std::initializer_list<std::pair<std::string_view, std::string_view>> words) {
  if (!v) return Json(nullptr);
  for (const auto& [from, to] : words) {
    if (*v == from) return Json(std::string(to));
  }
  return Json(*v);
}

}  // namespace

// Appends the scripts to the base in list order, each as a quoted string handed to an indirect
// eval. The indirect form runs the code in the global scope, so its var and function declarations
// become globals. Since each source is parsed by its own eval inside its own try, a syntax error
// or a throw in one script does not keep the next from running.
std::string webkit_bootstrap_source(const std::vector<WebKitPageState::InitScript>& scripts) {
  std::string out(kWebKitBootstrapBase);
  for (const auto& s : scripts) {
    // The leading semicolon ends whatever statement the text before it left open. A source of x=1
    // adds ;, a line break and try { (0, eval)("x=1"); } catch (e) {}.
    out += ";\ntry { (0, eval)(";
    out += json::quote(s.source);
    out += "); } catch (e) {}";
  }
  return out;
}

// Each field is a two-level optional: an unset outer one leaves that feature alone, and a set
// outer one with an empty inner one resets it. The commands are collected first and then sent one
// after another; the first failure ends the loop with its error.
rt::Task<Result<void>> WebKitPage::emulate_media(MediaRecord media) const {
  auto st = st_;
  // The key is separate from the method because three of the features share
  // Page.overrideUserPreference. Keyed by method they would replace one another in the kept
  // settings.
  std::vector<std::tuple<std::string, std::string, Json>> commands;  // key, method, params
  if (media.color_scheme) {
    Json p = {{"name", "PrefersColorScheme"}, {"value", feature_value(*media.color_scheme, {{"dark", "Dark"}, {"light", "Light"}})}};
    commands.emplace_back("PrefersColorScheme", "Page.overrideUserPreference", std::move(p));
  }
  if (media.reduced_motion) {
    Json p = {{"name", "PrefersReducedMotion"},
              {"value", feature_value(*media.reduced_motion, {{"no-preference", "NoPreference"}, {"reduce", "Reduce"}})}};
    commands.emplace_back("PrefersReducedMotion", "Page.overrideUserPreference", std::move(p));
  }
  if (media.forced_colors) {
    Json p = {{"forcedColors", feature_value(*media.forced_colors, {{"active", "Active"}, {"none", "None"}})}};
    commands.emplace_back("Page.setForcedColors", "Page.setForcedColors", std::move(p));
  }
  if (media.contrast) {
    Json p = {{"name", "PrefersContrast"},
              {"value", feature_value(*media.contrast, {{"no-preference", "NoPreference"}, {"more", "More"}})}};
    commands.emplace_back("PrefersContrast", "Page.overrideUserPreference", std::move(p));
  }
  if (media.media) {
    // A reset is the empty media type.
    Json p = {{"media", media.media->value_or("")}};
    commands.emplace_back("Page.setEmulatedMedia", "Page.setEmulatedMedia", std::move(p));
  }
  for (auto& [key, method, params] : commands) {
    // Kept before it is sent, while params is still whole, as the send below moves it away. The
    // route is asked for again in each round, so a page that changes target during a wait gets its
    // remaining commands on the new one.
    st->keep_setting(key, method, params);
    auto sent = co_await current_route().send(method, std::move(params));
    if (!sent) co_return std::unexpected(sent.error().into_core_error());
  }
  co_return Result<void>{};
}

// The map given here is sent as the whole set of extra headers and kept under one key. To add a
// header, a caller has to pass the earlier ones along with it.
rt::Task<Result<void>> WebKitPage::set_extra_http_headers(std::map<std::string, std::string> headers) const {
  Json map = Json::object();
  for (auto& [name, value] : headers) map[name] = std::move(value);  // the object keeps names in order
  Json params = {{"headers", std::move(map)}};
  st_->keep_setting("Network.setExtraHTTPHeaders", "Network.setExtraHTTPHeaders", params);
  auto sent = co_await current_route().send("Network.setExtraHTTPHeaders", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

// The script is always sent as a whole, built anew from the base and the current list, so adding
// and removing scripts share this one path. With an empty list the base alone is sent.
rt::Task<Result<void>> WebKitPage::update_bootstrap_script() const {
  auto st = st_;
  std::string source;
  {
    // The lock ends with this block. The text is finished by then, and the send does not hold up
    // others who need the list.
    auto scripts = co_await st->init_scripts.lock();
    source = webkit_bootstrap_source(*scripts);
  }
  Json params = {{"source", std::move(source)}};
  auto sent = co_await current_route().send("Page.setBootstrapScript", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<std::string>> WebKitPage::add_init_script(std::string source) const {
  auto st = st_;
  // fetch_add hands each call the number before the increment, so two overlapping calls on one
  // page get different ids. The id is what remove_init_script takes.
  std::string id = std::to_string(st->init_script_counter.fetch_add(1));
  {
    auto scripts = co_await st->init_scripts.lock();
    scripts->push_back(WebKitPageState::InitScript{id, std::move(source)});
  }
  auto updated = co_await update_bootstrap_script();
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return id;
}

rt::Task<Result<void>> WebKitPage::remove_init_script(std::string id) const {
  auto st = st_;
  {
    auto scripts = co_await st->init_scripts.lock();
    // An unknown id erases nothing; the unchanged script is then sent again and the call still
    // succeeds.
    std::erase_if(*scripts, [&](const auto& s) { return s.id == id; });
  }
  co_return co_await update_bootstrap_script();
}

// Applies the options in two stages. Viewport, media and headers go through the page's own
// methods, and a failure there ends the call before anything later is sent. The remaining commands
// are grouped by the session that takes them: page proxy, browser, then the current target.
rt::Task<Result<void>> WebKitPage::apply_context_options(ContextEmulationOptions o) const {
  auto st = st_;
  if (auto viewport = viewport_of_options(o)) {
    if (auto r = co_await set_viewport(*viewport); !r) co_return r;
  }
  if (o.color_scheme || o.reduced_motion || o.forced_colors || o.contrast) {
    if (auto r = co_await emulate_media(media_overrides_from_options(o)); !r) co_return r;
  }
  if (o.extra_http_headers) {
    if (auto r = co_await set_extra_http_headers(*o.extra_http_headers); !r) co_return r;
  }
  // From here on each command is sent after the previous one's reply, and
  // neither its reply nor its failure is read.
  std::vector<std::pair<std::string, Json>> on_proxy;
  // Sent just for an explicit false; true and unset both leave scripting as it is.
  if (o.java_script_enabled == false) on_proxy.emplace_back("Emulation.setJavaScriptEnabled", Json{{"enabled", false}});
  if (o.permissions)
    on_proxy.emplace_back("Emulation.grantPermissions", Json{{"origin", "*"}, {"permissions", *o.permissions}});
  for (auto& [method, params] : on_proxy) (void)co_await st->page_proxy_session.send(method, std::move(params));

  // The browser-level commands name the context they apply to, so without a context id locale and
  // geolocation are skipped.
  if (st->browser_context_id) {
    std::vector<std::pair<std::string, Json>> on_browser;
    if (o.locale) {
      Json languages = Json::array({*o.locale});
      on_browser.emplace_back("Playwright.setLanguages",
                              Json{{"browserContextId", *st->browser_context_id}, {"languages", std::move(languages)}});
    }
    if (o.geolocation) {
      // The position carries the current time as milliseconds since the epoch, written as a double
      // like the coordinates.
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      Json position = {{"latitude", finite_or_null(o.geolocation->latitude)},
                       {"longitude", finite_or_null(o.geolocation->longitude)},
                       {"accuracy", finite_or_null(o.geolocation->accuracy)},
                       {"timestamp", static_cast<double>(now)}};
      on_browser.emplace_back("Playwright.setGeolocationOverride",
                              Json{{"browserContextId", *st->browser_context_id}, {"geolocation", std::move(position)}});
    }
    for (auto& [method, params] : on_browser) (void)co_await st->browser_session.send(method, std::move(params));
  }

  std::vector<std::pair<std::string, Json>> on_target;
  if (o.user_agent) on_target.emplace_back("Page.overrideUserAgent", Json{{"value", *o.user_agent}});
  if (o.timezone_id) on_target.emplace_back("Page.setTimeZone", Json{{"timeZone", *o.timezone_id}});
  if (o.screen) {
    Json size = {{"width", o.screen->width}, {"height", o.screen->height}};
    // The size is copied into the kept settings before the next line moves it into the list, so a
    // later target can be given the same screen.
    st->keep_setting("Page.setScreenSizeOverride", "Page.setScreenSizeOverride", size);
    on_target.emplace_back("Page.setScreenSizeOverride", std::move(size));
  }
  // Offline is sent for true and for false, so it can also be switched off again, whereas the CSP
  // bypass below is sent just for true.
  if (o.offline) on_target.emplace_back("Network.setEmulateOfflineState", Json{{"offline", *o.offline}});
  if (o.bypass_csp == true) on_target.emplace_back("Page.setBypassCSP", Json{{"enabled", true}});
  for (auto& [method, params] : on_target) (void)co_await current_route().send(method, std::move(params));
  co_return Result<void>{};
}

// ---- Cookies.

// The inspector writes cookie objects with the members and types CDP uses.
CookieData cookie_from_webkit(const Json& cookie) { return cookie_from_cdp(cookie); }

// Builds the cookie object for Page.setCookie. An empty path becomes "/", and a cookie without an
// expiry is marked as a session cookie and has no "expires" member at all.
Json webkit_set_cookie_object(const CookieData& c) {
  Json o = Json::object();
  o["name"] = c.name;
  o["value"] = c.value;
  o["domain"] = c.domain;
  o["path"] = c.path.empty() ? std::string("/") : c.path;
  o["secure"] = c.secure;
  o["httpOnly"] = c.http_only;
  o["session"] = !c.expires.has_value();
  if (c.expires) o["expires"] = finite_or_null(*c.expires);
  // "None" stands for an explicit None and also for a cookie whose same-site value is neither
  // Strict nor Lax.
  std::string same_site = "None";
  if (c.same_site == SameSite::Strict) same_site = "Strict";
  if (c.same_site == SameSite::Lax) same_site = "Lax";
  o["sameSite"] = same_site;
  o["url"] = fmt::format("{}://{}", c.secure ? "https" : "http", c.domain);
  return o;
}

std::string webkit_cookie_delete_url(const CookieData& c) {
  // The browser matches the URL against the cookie: a secure cookie is only
  // seen over https, a domain cookie's leading dot is no host, and a cookie
  // of a deeper path is not seen at the root.
  std::string_view host = c.domain;
  // The view points into c.domain, so dropping the dot copies nothing and leaves the cookie
  // unchanged. A secure cookie of domain .a.test with path /x ends up with scheme https, host
  // a.test and path /x.
  if (host.starts_with('.')) host.remove_prefix(1);
  return fmt::format("{}://{}{}", c.secure ? "https" : "http", host, c.path.empty() ? std::string("/") : c.path);
}

rt::Task<Result<std::vector<CookieData>>> WebKitPage::get_cookies() const {
  auto reply = co_await current_route().send("Page.getCookies", Json::object());
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  std::vector<CookieData> out;
  // A reply whose "cookies" is missing or not an array gives an empty list, not an error.
  if (const Json& list = json::member(*reply, "cookies"); list.is_array()) {
    for (const auto& item : list) out.push_back(cookie_from_webkit(item));
  }
  co_return out;
}

rt::Task<Result<void>> WebKitPage::set_cookie(CookieData cookie) const {
  Json params = {{"cookie", webkit_set_cookie_object(cookie)}};
  auto sent = co_await current_route().send("Page.setCookie", std::move(params));
  if (!sent) co_return std::unexpected(CoreError::backend(fmt::format("webkit set_cookie: {}", sent.error().text())));
  co_return Result<void>{};
}

rt::Task<Result<void>> WebKitPage::delete_cookie(CookieData cookie) const {
  // The cookie is identified by its name and a URL that matches its scheme, host and path; its
  // value plays no part.
  Json params = {{"cookieName", cookie.name}, {"url", webkit_cookie_delete_url(cookie)}};
  auto sent = co_await current_route().send("Page.deleteCookie", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

// Reads the cookies and deletes them one at a time. The first failure is returned at once, and the
// cookies deleted before it stay deleted.
rt::Task<Result<void>> WebKitPage::delete_cookies() const {
  auto all = co_await get_cookies();
  if (!all) co_return std::unexpected(std::move(all.error()));
  for (auto& cookie : *all) {
    auto deleted = co_await delete_cookie(std::move(cookie));
    if (!deleted) co_return deleted;
  }
  co_return Result<void>{};
}

// Brings a new target to the page's state: bootstrap script, interception, binding, then the kept
// settings. The target is passed in and used for each send, so the result does not depend on the
// page's current route. Failures are ignored, and one refused command does not stop the rest. The
// shared pointer keeps the state alive until the task ends.
rt::Task<void> replay_webkit_page_settings(std::shared_ptr<WebKitPageState> st, WebKitSession target) {
  std::string source;
  {
    auto scripts = co_await st->init_scripts.lock();
    // With no init scripts the source stays empty, and nothing is sent for it below.
    if (!scripts->empty()) source = webkit_bootstrap_source(*scripts);
  }
  if (!source.empty()) {
    Json params = {{"source", std::move(source)}};
    (void)co_await target.send("Page.setBootstrapScript", std::move(params));
  }
  if (st->interception_enabled.load()) (void)co_await enable_webkit_interception(target);
  if (st->bindings_installed.load()) {
    Json binding = {{"name", std::string(kBindingName)}};
    (void)co_await target.send("Runtime.addBinding", std::move(binding));
  }
  std::vector<std::pair<std::string, Json>> settings;
  {
    // The settings are copied out under a plain mutex and sent after it is released, since a
    // std::lock_guard held across a co_await would block other threads for the whole wait and
    // might be unlocked on a different thread.
    std::lock_guard lk(st->settings_mutex);
    for (const auto& [key, entry] : st->target_settings) settings.push_back(entry);
  }
  for (auto& [method, params] : settings) (void)co_await target.send(method, std::move(params));
}

}  // namespace kestrune
