#pragma once
// The options of a browser context that reach its pages, and the media
// settings a page can be given: plain records every backend reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// A media feature: not given (outer none), an explicit no-override (inner
// none), or a value.
using MediaFeature = std::optional<std::optional<std::string>>;

// The media type and the four media features a page emulates.
struct MediaRecord {
  MediaFeature media;
  MediaFeature color_scheme;
  MediaFeature reduced_motion;
  MediaFeature forced_colors;
  MediaFeature contrast;
};

struct ScreenSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct Geolocation {
  double latitude = 0;
  double longitude = 0;
  double accuracy = 0;
};

// The HTTP credentials a page answers authentication challenges with.
struct HttpCredentials {
  std::string username;
  std::string password;
  std::optional<std::string> origin;
  std::optional<std::string> send;
  bool operator==(const HttpCredentials&) const = default;
};

// The options of a context that reach its pages.
struct ContextEmulationOptions {
  bool viewport_disabled = false;           // explicitly no viewport emulation
  std::optional<ScreenSize> viewport;       // default 1280 x 720
  std::optional<double> device_scale_factor;
  std::optional<bool> is_mobile;
  std::optional<bool> has_touch;
  std::optional<ScreenSize> screen;
  std::optional<std::string> user_agent;
  std::optional<std::string> locale;
  std::optional<std::string> timezone_id;
  std::optional<bool> java_script_enabled;
  std::optional<bool> bypass_csp;
  std::optional<bool> ignore_https_errors;
  std::optional<HttpCredentials> http_credentials;  // the page stores them and enables interception
  std::optional<std::string> service_workers;  // "allow" / "block"
  std::optional<bool> accept_downloads;
  std::optional<std::map<std::string, std::string>> extra_http_headers;
  MediaFeature color_scheme;
  MediaFeature reduced_motion;
  MediaFeature forced_colors;
  MediaFeature contrast;
  std::optional<Geolocation> geolocation;
  std::optional<std::vector<std::string>> permissions;
  // The origin the permissions are granted for; the whole context when absent.
  std::optional<std::string> permissions_origin;
  std::optional<bool> offline;
};

// The four media features of a context's options, `media` itself not set.
inline MediaRecord media_overrides_from_options(const ContextEmulationOptions& options) {
  MediaRecord media;
  media.color_scheme = options.color_scheme;
  media.reduced_motion = options.reduced_motion;
  media.forced_colors = options.forced_colors;
  media.contrast = options.contrast;
  return media;
}

}  // namespace kestrune
