// A WebKit page's settings: media, headers, init scripts, and their replay
// on a target the page moves to.
#include <fmt/format.h>

#include "backend/webkit/page_state.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

Json feature_value(const std::optional<std::string>& v, std::initializer_list<std::pair<std::string_view, std::string_view>> words) {
  if (!v) return Json(nullptr);
  for (const auto& [from, to] : words) {
    if (*v == from) return Json(std::string(to));
  }
  return Json(*v);
}

}  // namespace

std::string webkit_bootstrap_source(const std::vector<WebKitPageState::InitScript>& scripts) {
  std::string out(kWebKitBootstrapBase);
  for (const auto& s : scripts) {
    out += ";\ntry { (0, eval)(";
    out += json::quote(s.source);
    out += "); } catch (e) {}";
  }
  return out;
}

rt::Task<Result<void>> WebKitPage::emulate_media(MediaRecord media) const {
  auto st = st_;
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
    Json p = {{"media", *media.media}};
    commands.emplace_back("Page.setEmulatedMedia", "Page.setEmulatedMedia", std::move(p));
  }
  for (auto& [key, method, params] : commands) {
    st->keep_setting(key, method, params);
    auto sent = co_await current_route().send(method, std::move(params));
    if (!sent) co_return std::unexpected(sent.error().into_core_error());
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> WebKitPage::set_extra_http_headers(std::map<std::string, std::string> headers) const {
  Json map = Json::object();
  for (auto& [name, value] : headers) map[name] = std::move(value);  // the object keeps names in order
  Json params = {{"headers", std::move(map)}};
  st_->keep_setting("Network.setExtraHTTPHeaders", "Network.setExtraHTTPHeaders", params);
  auto sent = co_await current_route().send("Network.setExtraHTTPHeaders", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<void>> WebKitPage::update_bootstrap_script() const {
  auto st = st_;
  std::string source;
  {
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
    std::erase_if(*scripts, [&](const auto& s) { return s.id == id; });
  }
  co_return co_await update_bootstrap_script();
}

rt::Task<void> replay_webkit_page_settings(std::shared_ptr<WebKitPageState> st, WebKitSession target) {
  std::string source;
  {
    auto scripts = co_await st->init_scripts.lock();
    if (!scripts->empty()) source = webkit_bootstrap_source(*scripts);
  }
  if (!source.empty()) {
    Json params = {{"source", std::move(source)}};
    (void)co_await target.send("Page.setBootstrapScript", std::move(params));
  }
  std::vector<std::pair<std::string, Json>> settings;
  {
    std::lock_guard lk(st->settings_mutex);
    for (const auto& [key, entry] : st->target_settings) settings.push_back(entry);
  }
  for (auto& [method, params] : settings) (void)co_await target.send(method, std::move(params));
}

}  // namespace kestrune
