/*
 * Describes the options object that JavaScript passes for a new browser context and turns it into
 * the core's record in two stages. First, read_record fills a struct from the object, following
 * the table its `fields` returns, where each row ties a JavaScript name to a member and a reader;
 * nested objects are read the same way. Then `to_core` moves the values out, drops or limits some
 * of them and leaves the struct spent, so it is called once, on an rvalue. A new setting needs a
 * member, a row in `fields` and a line in `to_core`.
 */
#pragma once
// The JavaScript description of a new browser context (also read by the context setters
// that take one of its sub-records), and its conversion to the core's option record.
#include <node_api.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/values.hpp"
#include "browser/browser_context.hpp"

namespace kestrune::binding {

// An object whose enumerable string-keyed properties (inherited ones included) are header
// names with string values; a property holding undefined is skipped.
JsResult<std::map<std::string, std::string>> read_header_object(napi_env env, napi_value value);

// The size of the emulated screen. It has the same shape as the viewport size but is a separate
// setting, and giving one does not fill in the other.
struct NapiScreenSize {
  // Read as a double because that is what a JavaScript number is. Conversion to the core's type
  // waits until `to_core`, which passes both sides through viewport_dimension.
  double width = 0;
  double height = 0;
  static constexpr std::string_view kName = "NapiScreenSize";
  static constexpr auto fields() {
    return std::tuple{field("width", &NapiScreenSize::width, read_f64),
                      field("height", &NapiScreenSize::height, read_f64)};
  }
};

// The viewport size, used only when `disableViewport` is not true.
struct NapiViewportSize {
  double width = 0;
  double height = 0;
  static constexpr std::string_view kName = "NapiViewportSize";
  static constexpr auto fields() {
    return std::tuple{field("width", &NapiViewportSize::width, read_f64),
                      field("height", &NapiViewportSize::height, read_f64)};
  }
};

// A position with an optional accuracy. It has no `to_core` of its own: the context options build
// the core's Geolocation from its members directly.
struct NapiGeolocation {
  double latitude = 0;
  double longitude = 0;
  // Kept optional here so that the reader can tell it was left out; the conversion then puts 0 in
  // its place.
  std::optional<double> accuracy;
  static constexpr std::string_view kName = "NapiGeolocation";
  static constexpr auto fields() {
    using R = NapiGeolocation;
    return std::tuple{field("latitude", &R::latitude, read_f64), field("longitude", &R::longitude, read_f64),
                      field("accuracy", &R::accuracy, read_f64)};
  }
};

// Credentials for HTTP authentication. The texts are moved to the core unchanged, apart from the
// check on `send`.
struct NapiHttpCredentials {
  std::string username;
  std::string password;
  std::optional<std::string> origin;
  // Held as plain text, so an unknown word does not fail the read; it is dropped later, in the
  // conversion. The comparison is exact, and "Always" is not accepted for "always".
  std::optional<std::string> send;
  static constexpr std::string_view kName = "NapiHttpCredentials";
  static constexpr auto fields() {
    using R = NapiHttpCredentials;
    return std::tuple{field("username", &R::username, read_string), field("password", &R::password, read_string),
                      field("origin", &R::origin, read_string), field("send", &R::send, read_string)};
  }
  // `send` kept only when exactly "unauthorized" or "always".
  HttpCredentials to_core() &&;
};

// The proxy of this one context. Its four members are moved into ProxyOptions in the order server,
// bypass, username, password, so that order must match the core's struct.
struct NapiProxyConfig {
  std::string server;
  std::optional<std::string> bypass;
  std::optional<std::string> username;
  std::optional<std::string> password;
  static constexpr std::string_view kName = "NapiProxyConfig";
  static constexpr auto fields() {
    using R = NapiProxyConfig;
    return std::tuple{field("server", &R::server, read_string), field("bypass", &R::bypass, read_string),
                      field("username", &R::username, read_string), field("password", &R::password, read_string)};
  }
};

// The size of the recorded video. Unlike the screen and viewport sizes, it is converted by
// video_dimension, so 1280.9 becomes 1280 and a negative or NaN side becomes 0.
struct VideoSizeJs {
  double width = 0;
  double height = 0;
  static constexpr std::string_view kName = "VideoSizeJs";
  static constexpr auto fields() {
    return std::tuple{field("width", &VideoSizeJs::width, read_f64), field("height", &VideoSizeJs::height, read_f64)};
  }
};

struct RecordVideoOptionsJs {
  std::string dir;
  // When no size is given, the core's field is left as it was constructed, and no size is made up
  // here.
  std::optional<VideoSizeJs> size;
  static constexpr std::string_view kName = "RecordVideoOptionsJs";
  static constexpr auto fields() {
    // The nested size is read by read_record with its own table, which is why VideoSizeJs has to
    // be declared above this struct.
    return std::tuple{field("dir", &RecordVideoOptionsJs::dir, read_string),
                      field("size", &RecordVideoOptionsJs::size, read_record<VideoSizeJs>)};
  }
  // Sizes held at 0 and 4294967295, fractions cut.
  RecordVideoOptions to_core() &&;
};

// Every member is optional, so that a setting left out stays distinct from one given as false, 0
// or an empty text. The conversion carries that difference on to the core instead of filling in
// defaults for the plain settings.
struct NapiBrowserContextOptions {
  std::optional<bool> accept_downloads;
  std::optional<std::string> base_url;
  std::optional<bool> bypass_csp;
  // This and the three other media settings, `contrast`, `forced_colors` and `reduced_motion`,
  // have three states: absent, the exact text "null" for an explicit no-override, and any other
  // text as the value itself.
  std::optional<std::string> color_scheme;
  std::optional<std::string> contrast;
  // Goes to the core as read, so a fraction such as 1.5 is kept.
  std::optional<double> device_scale_factor;
  // Filled by read_header_object, so an empty object gives an empty map, which differs from
  // headers that were not given.
  std::optional<std::map<std::string, std::string>> extra_http_headers;
  std::optional<std::string> forced_colors;
  std::optional<NapiGeolocation> geolocation;
  std::optional<bool> has_touch;
  std::optional<NapiHttpCredentials> http_credentials;
  std::optional<bool> ignore_https_errors;
  std::optional<bool> is_mobile;
  std::optional<bool> java_script_enabled;
  std::optional<std::string> locale;
  std::optional<bool> offline;
  std::optional<std::vector<std::string>> permissions;
  std::optional<NapiProxyConfig> proxy;
  std::optional<RecordVideoOptionsJs> record_video;
  std::optional<std::string> reduced_motion;
  std::optional<NapiScreenSize> screen;
  // Only "allow" and "block" reach the core; any other text is treated as if the setting had been
  // left out.
  std::optional<std::string> service_workers;
  // Kept as raw JSON because the setting takes two forms, a path as a string or the state itself.
  // Which one it is gets decided in `to_core`.
  std::optional<nlohmann::json> storage_state;
  std::optional<bool> strict_selectors;
  std::optional<std::string> timezone_id;
  std::optional<std::string> user_agent;
  std::optional<NapiViewportSize> viewport;
  // A separate switch, because leaving `viewport` out only means that no size was chosen, not that
  // the viewport should be off.
  std::optional<bool> disable_viewport;

  static constexpr std::string_view kName = "NapiBrowserContextOptions";
  static constexpr auto fields() {
    using R = NapiBrowserContextOptions;
    // The strings are the public JavaScript names, and their spelling counts: it is "baseUrl" and
    // "bypassCsp", with only the first letter of the abbreviation in upper case. Each reader must
    // produce the type its member holds.
    return std::tuple{field("acceptDownloads", &R::accept_downloads, read_bool),
                      field("baseUrl", &R::base_url, read_string),
                      field("bypassCsp", &R::bypass_csp, read_bool),
                      field("colorScheme", &R::color_scheme, read_string),
                      field("contrast", &R::contrast, read_string),
                      field("deviceScaleFactor", &R::device_scale_factor, read_f64),
                      field("extraHttpHeaders", &R::extra_http_headers, read_header_object),
                      field("forcedColors", &R::forced_colors, read_string),
                      field("geolocation", &R::geolocation, read_record<NapiGeolocation>),
                      field("hasTouch", &R::has_touch, read_bool),
                      field("httpCredentials", &R::http_credentials, read_record<NapiHttpCredentials>),
                      field("ignoreHttpsErrors", &R::ignore_https_errors, read_bool),
                      field("isMobile", &R::is_mobile, read_bool),
                      field("javaScriptEnabled", &R::java_script_enabled, read_bool),
                      field("locale", &R::locale, read_string),
                      field("offline", &R::offline, read_bool),
                      field("permissions", &R::permissions, read_string_list),
                      field("proxy", &R::proxy, read_record<NapiProxyConfig>),
                      field("recordVideo", &R::record_video, read_record<RecordVideoOptionsJs>),
                      field("reducedMotion", &R::reduced_motion, read_string),
                      field("screen", &R::screen, read_record<NapiScreenSize>),
                      field("serviceWorkers", &R::service_workers, read_string),
                      field("storageState", &R::storage_state, read_json),
                      field("strictSelectors", &R::strict_selectors, read_bool),
                      field("timezoneId", &R::timezone_id, read_string),
                      field("userAgent", &R::user_agent, read_string),
                      field("viewport", &R::viewport, read_record<NapiViewportSize>),
                      field("disableViewport", &R::disable_viewport, read_bool)};
  }

  // Never fails: unrecognised texts become not given, numbers are held at their limits.
  BrowserContextOptions to_core() &&;
};

}  // namespace kestrune::binding
