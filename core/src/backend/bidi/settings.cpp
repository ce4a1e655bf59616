// A Firefox page's settings: viewport, media, extra headers, init scripts,
// download behaviour, and a browser context's options applied to the page.
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/page.hpp"
#include "backend/cdp/ordered_all.hpp"
#include "backend/protocol_numbers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

// Firefox answers a command it does not know with "unknown command".
bool unknown_command(const CoreError& e) { return e.text().find("BiDi error 'unknown command'") != std::string::npos; }

// One settings command; a command this Firefox lacks is Unsupported, named.
rt::Task<Result<void>> send_setting(BidiPage page, std::string method, Json params) {
  // Only success counts; the reply's content is dropped. `method` is not moved, because the
  // message below still needs it.
  auto reply = co_await page.send_command(method, std::move(params));
  if (reply) co_return Result<void>{};
  if (unknown_command(reply.error()))
    co_return std::unexpected(CoreError::unsupported(fmt::format("BiDi/Firefox does not support `{}`", method)));
  co_return std::unexpected(std::move(reply.error()));
}

// A list of one, for commands that take "contexts": it limits the setting to this page.
Json page_contexts(const BidiPage& page) { return Json::array({*page.context_id}); }

CoreError no_media_command(std::string_view feature) {
  return CoreError::unsupported(
      fmt::format("BiDi/Firefox does not support `{}` emulation: Firefox's WebDriver BiDi has no command for it", feature));
}

// Run as an init script, it makes register() return a rejected promise. The guard is for documents
// where navigator.serviceWorker does not exist.
constexpr std::string_view kServiceWorkerBlocker =
    "if(navigator.serviceWorker){navigator.serviceWorker.register=()=>Promise.reject(new Error('Service workers "
    "blocked'))}";

// One labelled setting of a context's options.
struct Setting {
  // A view, so it has to name text that outlives the setting; the labels given below are literals.
  std::string_view label;
  // Calling it makes the task. The closure holds the page that the task works on, so it has to
  // outlive the task.
  std::function<rt::Task<Result<void>>()> run;
};

}  // namespace

rt::Task<Result<void>> BidiPage::set_viewport(ViewportSpec viewport) const {
  // An empty dimension means no emulated size, as on Chromium: the page
  // takes its window's own size (Firefox would lay it out at zero).
  Json size = Json{{"width", viewport.width}, {"height", viewport.height}};
  // A null viewport is sent instead of leaving the field out, so that a size set earlier is reset
  // too.
  if (viewport.width <= 0 || viewport.height <= 0) size = nullptr;
  Json params = {{"context", *context_id}, {"viewport", std::move(size)}};
  // Written as a negation so that NaN is not skipped: a ratio of 2 is sent, 0 or -1 leaves the
  // field out, and NaN reaches finite_or_null.
  if (!(viewport.device_scale_factor <= 0)) params["devicePixelRatio"] = finite_or_null(viewport.device_scale_factor);
  auto reply = co_await send_command("browsingContext.setViewport", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

// Sends nothing to Firefox: the first requested feature in this order becomes the error, and a
// record without requests succeeds.
rt::Task<Result<void>> BidiPage::emulate_media(MediaRecord media) const {
  // Two levels: the field can be present yet hold no value, which asks for no emulation and
  // passes. The other fields fail as soon as they are present.
  if (media.media && *media.media) co_return std::unexpected(no_media_command("media"));
  if (media.reduced_motion) co_return std::unexpected(no_media_command("reducedMotion"));
  if (media.forced_colors) co_return std::unexpected(no_media_command("forcedColors"));
  if (media.contrast) co_return std::unexpected(no_media_command("contrast"));
  if (media.color_scheme) co_return std::unexpected(no_media_command("colorScheme"));
  co_return Result<void>{};
}

rt::Task<Result<void>> BidiPage::set_extra_headers(std::map<std::string, std::string> headers) const {
  // Starts as an explicit array, so an empty map sends [] and not null.
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"value", {{"type", "string"}, {"value", value}}}});
  Json params = {{"contexts", page_contexts(*this)}, {"headers", std::move(list)}};
  auto sent = co_await send_setting(*this, "network.setExtraHeaders", std::move(params));
  // Returning here leaves the stored headers as they were, so they change only after Firefox took
  // the new ones.
  if (!sent) co_return sent;
  // Navigations with a referrer send these beside it.
  std::lock_guard lock(extra_headers->mutex);
  // Moved only now, after the loop above has read them. The lock is taken after the await, so it
  // is never held while the coroutine is suspended.
  extra_headers->headers = std::move(headers);
  co_return Result<void>{};
}

rt::Task<Result<std::string>> BidiPage::add_init_script(std::string source) const {
  // Line breaks around the source: one that ends in a line comment keeps the brace.
  Json params = {{"functionDeclaration", fmt::format("() => {{\n{}\n}}", source)}, {"contexts", page_contexts(*this)}};
  auto reply = co_await send_command("script.addPreloadScript", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Firefox's own id for the script, needed later to remove it. Without it the script could not be
  // tracked, so a reply lacking it is an error.
  auto script = json::as_str(json::member(*reply, "script"));
  if (!script) co_return std::unexpected(CoreError::protocol("script.addPreloadScript", "missing script id"));
  std::lock_guard lock(init_scripts->mutex);
  // Callers get a name made here, such as "init-3", and the map leads from it to Firefox's id.
  // Numbers are given out in the order the replies arrive, and removing a script does not free its
  // number.
  std::string identifier = fmt::format("init-{}", init_scripts->next++);
  init_scripts->scripts.emplace(identifier, std::string(*script));
  co_return identifier;
}

rt::Task<Result<void>> BidiPage::remove_init_script(std::string identifier) const {
  // Copied out so that the inner block can release the lock before the command is awaited.
  std::string script;
  {
    std::lock_guard lock(init_scripts->mutex);
    auto it = init_scripts->scripts.find(identifier);
    if (it == init_scripts->scripts.end())
      co_return std::unexpected(
          CoreError::invalid_argument("identifier", fmt::format("init script '{}' not found", identifier)));
    script = it->second;
    // Erased in the same locked step as the lookup: of two removals of one identifier, only one
    // sends the command and the other gets the invalid argument error.
    init_scripts->scripts.erase(it);
  }
  Json params = {{"script", std::move(script)}};
  auto reply = co_await send_command("script.removePreloadScript", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

rt::Task<Result<void>> BidiPage::set_download_behavior(bool allowed) const {
  // Always for the page's own user context, into its own folder: a browser-wide
  // behaviour would send every context's files to the last one set.
  Json behavior = {{"type", "denied"}};
  // JSON text has to be UTF-8 while a path may hold any bytes, hence the lossy conversion. The
  // "denied" form carries no folder.
  if (allowed) behavior = {{"type", "allowed"}, {"destinationFolder", text::lossy_utf8(downloads_dir->path().string())}};
  Json params = {{"downloadBehavior", std::move(behavior)}, {"userContexts", Json::array({*user_context})}};
  co_return co_await send_setting(*this, "browser.setDownloadBehavior", std::move(params));
}

rt::Task<Result<void>> BidiPage::apply_context_options(ContextEmulationOptions o) const {
  // Each closure below captures its own copy, so no setting depends on `this`.
  const BidiPage page = *this;
  // Filled in a fixed order, which is also the order of the failures in the final message. An
  // option that is not set adds no entry and so sends no command.
  std::vector<Setting> settings;
  if (auto viewport = viewport_of_options(o)) {
    settings.push_back({"viewport", [page, viewport = *viewport] { return page.set_viewport(viewport); }});
  }
  // Turns a command into a Setting's run function: it adds this page's "contexts" to the
  // parameters and keeps method and parameters by value until the call.
  auto on_contexts = [page](std::string method, Json params) {
    params["contexts"] = page_contexts(page);
    return [page, method = std::move(method), params = std::move(params)] { return send_setting(page, method, params); };
  };
  if (o.user_agent)
    settings.push_back({"userAgent", on_contexts("emulation.setUserAgentOverride", {{"userAgent", *o.user_agent}})});
  if (o.locale) settings.push_back({"locale", on_contexts("emulation.setLocaleOverride", {{"locale", *o.locale}})});
  if (o.timezone_id)
    settings.push_back({"timezoneId", on_contexts("emulation.setTimezoneOverride", {{"timezone", *o.timezone_id}})});
  // Scripts run unless told otherwise: only turning them off needs a command.
  if (o.java_script_enabled == false)
    settings.push_back({"javaScriptEnabled", on_contexts("emulation.setScriptingEnabled", {{"enabled", false}})});
  if (o.accept_downloads) {
    const bool allowed = *o.accept_downloads;
    settings.push_back({"acceptDownloads", [page, allowed] { return page.set_download_behavior(allowed); }});
  }
  if (o.extra_http_headers) {
    auto headers = *o.extra_http_headers;
    settings.push_back({"extraHTTPHeaders", [page, headers] { return page.set_extra_headers(headers); }});
  }
  if (o.color_scheme || o.reduced_motion || o.forced_colors || o.contrast) {
    // emulate_media has no command to send, so a requested feature ends up as an entry in the
    // final message.
    MediaRecord media = media_overrides_from_options(o);
    settings.push_back(
        {"media (colorScheme/reducedMotion/forcedColors/contrast)", [page, media] { return page.emulate_media(media); }});
  }
  if (o.geolocation) {
    Json coordinates = {{"latitude", finite_or_null(o.geolocation->latitude)},
                        {"longitude", finite_or_null(o.geolocation->longitude)},
                        {"accuracy", finite_or_null(o.geolocation->accuracy)}};
    settings.push_back({"geolocation", on_contexts("emulation.setGeolocationOverride", {{"coordinates", coordinates}})});
  }
  if (o.offline) {
    // Three cases: unset adds no setting, true sends the offline condition, and false sends null,
    // which lifts an earlier one.
    Json conditions = *o.offline ? Json{{"type", "offline"}} : Json(nullptr);
    settings.push_back({"offline", on_contexts("emulation.setNetworkConditions", {{"networkConditions", conditions}})});
  }
  if (o.screen) {
    const auto screen = *o.screen;
    settings.push_back({"screen", [page, screen] { return page.set_screen(screen.width, screen.height); }});
  }
  if (o.permissions) {
    auto names = *o.permissions;
    auto origin = o.permissions_origin;
    settings.push_back({"permissions", [page, names, origin] { return page.grant_permissions(names, origin); }});
  }
  if (o.http_credentials) {
    auto credentials = *o.http_credentials;
    settings.push_back({"httpCredentials", [page, credentials] { return page.set_http_credentials(credentials); }});
  }
  // Any other value, or none, leaves service workers alone.
  if (o.service_workers == "block") {
    // The wrapper turns add_init_script's identifier result into the plain success that Setting
    // wants; the identifier is dropped. As a coroutine it reads `page` from the closure itself.
    settings.push_back({"serviceWorkers", [page]() -> rt::Task<Result<void>> {
                          auto added = co_await page.add_init_script(std::string(kServiceWorkerBlocker));
                          if (!added) co_return std::unexpected(std::move(added.error()));
                          co_return Result<void>{};
                        }});
  }

  // Every setting is in flight at once; the failures are reported in the settings' order.
  std::vector<rt::Task<Result<void>>> running;
  // The tasks use the pages held in the closures, so `settings` must not grow or be destroyed from
  // here until the outcomes are in.
  for (auto& setting : settings) running.push_back(setting.run());
  auto all = run_all_in_order(std::move(running));
  const auto outcomes = co_await std::move(all);
  std::vector<std::string> entries;
  // outcomes[i] belongs to settings[i]. A failed setting does not undo the others: what succeeded
  // stays applied even though the call returns an error.
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (!outcomes[i]) entries.push_back(fmt::format("{}: {}", settings[i].label, outcomes[i].error().text()));
  // A user context made for a context that ignores certificate errors already does.
  // The default one does when the session was asked to at its start.
  const bool ignores_certificates_itself = *user_context != "default" || session->accepts_insecure_certs;
  // Reported after the failed settings, and only when asked for; the other options have been
  // applied by then.
  if (o.bypass_csp == true)
    entries.push_back("bypassCSP: Firefox's WebDriver BiDi has no command that bypasses a page's Content Security Policy");
  if (o.ignore_https_errors == true && !ignores_certificates_itself)
    entries.push_back(
        "ignoreHTTPSErrors: Firefox's WebDriver BiDi accepts insecure certificates only for a user context it creates "
        "(browser.createUserContext acceptInsecureCerts), and this context is the default one");
  if (entries.empty()) co_return Result<void>{};
  std::string text;
  // Joins the entries into one message, so failures of locale and offline read "locale: ...;
  // offline: ...".
  for (const auto& entry : entries) {
    if (!text.empty()) text += "; ";
    text += entry;
  }
  co_return std::unexpected(CoreError::backend(std::move(text)));
}

}  // namespace kestrune
