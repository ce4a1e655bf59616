// Reading and converting the options of a new browser context.
#include "context_options.hpp"

#include <cmath>
#include <limits>

#include "page/page.hpp"

namespace kestrune::binding {

// Lists the object's property names first, then reads each value by name. The first failure ends
// the whole read, so callers get either the complete map or an error, never part of the headers.
JsResult<std::map<std::string, std::string>> read_header_object(napi_env env, napi_value value) {
  napi_value names = nullptr;
  if (auto s = napi_get_property_names(env, value, &names); s != napi_ok)
    return fail(s, "Failed to get the property names of an object");
  auto count = array_length(env, names);
  if (!count) return std::unexpected(std::move(count.error()));
  std::map<std::string, std::string> out;
  for (uint32_t i = 0; i < *count; ++i) {
    auto key = array_element(env, names, i);
    if (!key) return std::unexpected(std::move(key.error()));
    auto name = read_string(env, *key);
    if (!name) return std::unexpected(std::move(name.error()));
    auto member = get_field(env, value, *name);
    if (!member) return std::unexpected(std::move(member.error()));
    // There are two layers here: the outer result carries a failed read, handled above, and the
    // inner optional is empty when there is no value to take.
    if (!*member) continue;
    auto text = read_string(env, **member);
    if (!text) return std::unexpected(std::move(text.error()));
    // The map orders names by their bytes, so the object's own order is lost. Names that differ
    // only in case, such as "Accept" and "accept", stay separate entries.
    out.insert_or_assign(std::move(*name), std::move(*text));
  }
  return out;
}

namespace {

// Converting a double outside the target's range is undefined behaviour in C++, so both ends are
// handled before the cast. For example, -5 gives 0, 640.7 gives 640 and 5000000000 gives
// 4294967295.
std::uint32_t video_dimension(double value) {
  // NaN needs its own test because it compares false with everything and would otherwise reach the
  // cast.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// "null" exactly: an explicit no-override; any other text is the feature's value.
MediaFeature media_feature(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  // The in_place tag fills the outer optional and leaves the inner one empty. Passing nullopt
  // alone would empty the outer one and read as not given.
  if (*text == "null") return MediaFeature(std::in_place, std::nullopt);
  return MediaFeature(std::in_place, std::move(*text));
}

}  // namespace

HttpCredentials NapiHttpCredentials::to_core() && {
  HttpCredentials out;
  out.username = std::move(username);
  out.password = std::move(password);
  out.origin = std::move(origin);
  // Any other text leaves the core's own default for `send` in place.
  if (send && (*send == "unauthorized" || *send == "always")) out.send = std::move(send);
  return out;
}

RecordVideoOptions RecordVideoOptionsJs::to_core() && {
  RecordVideoOptions out;
  out.dir = std::move(dir);
  if (size) out.size = std::pair{video_dimension(size->width), video_dimension(size->height)};
  return out;
}

BrowserContextOptions NapiBrowserContextOptions::to_core() && {
  BrowserContextOptions out;
  // Most settings go into this nested emulation record. The base URL, proxy, video recording,
  // storage state and strict selectors go into the outer one.
  ContextEmulationOptions& e = out.emulation;
  e.accept_downloads = accept_downloads;
  out.base_url = std::move(base_url);
  e.bypass_csp = bypass_csp;
  e.color_scheme = media_feature(std::move(color_scheme));
  e.contrast = media_feature(std::move(contrast));
  e.device_scale_factor = device_scale_factor;
  e.extra_http_headers = std::move(extra_http_headers);
  e.forced_colors = media_feature(std::move(forced_colors));
  // An accuracy that was not given becomes 0.
  if (geolocation)
    e.geolocation = Geolocation{geolocation->latitude, geolocation->longitude, geolocation->accuracy.value_or(0)};
  e.has_touch = has_touch;
  if (http_credentials) e.http_credentials = std::move(*http_credentials).to_core();
  e.ignore_https_errors = ignore_https_errors;
  e.is_mobile = is_mobile;
  e.java_script_enabled = java_script_enabled;
  e.locale = std::move(locale);
  e.offline = offline;
  e.permissions = std::move(permissions);
  if (proxy)
    out.proxy = ProxyOptions{std::move(proxy->server), std::move(proxy->bypass), std::move(proxy->username),
                             std::move(proxy->password)};
  if (record_video) out.record_video = std::move(*record_video).to_core();
  e.reduced_motion = media_feature(std::move(reduced_motion));
  if (screen) e.screen = ScreenSize{viewport_dimension(screen->width), viewport_dimension(screen->height)};
  if (service_workers && (*service_workers == "allow" || *service_workers == "block"))
    e.service_workers = std::move(service_workers);
  // A JSON null counts as not given. A string is taken as a file path, and any other JSON value as
  // the state itself, so "state.json" becomes a File and an object becomes Inline.
  if (storage_state && !storage_state->is_null()) {
    if (storage_state->is_string())
      out.storage_state.value = StorageStateSource::File{storage_state->get<std::string>()};
    else
      out.storage_state.value =
          StorageStateSource::Inline{std::make_shared<const nlohmann::json>(std::move(*storage_state))};
  }
  out.strict_selectors = strict_selectors;
  e.timezone_id = std::move(timezone_id);
  e.user_agent = std::move(user_agent);
  // Disabling wins over a size: with `disableViewport` true, a given viewport is ignored. When it
  // is false or absent, the size is used if there is one, and otherwise both core fields keep
  // their defaults.
  if (disable_viewport.value_or(false)) {
    e.viewport_disabled = true;
  } else if (viewport) {
    e.viewport = ScreenSize{viewport_dimension(viewport->width), viewport_dimension(viewport->height)};
  }
  return out;
}

}  // namespace kestrune::binding
