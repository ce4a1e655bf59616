#pragma once
// Helpers that page code of several backends shares.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// A page's viewport.
struct ViewportSpec {
  int64_t width = 1280;
  int64_t height = 720;
  double device_scale_factor = 1.0;
  bool is_mobile = false;
  bool has_touch = false;
  bool is_landscape = false;
  bool operator==(const ViewportSpec&) const = default;
};

// The parameters of Emulation.setDeviceMetricsOverride for a viewport.
nlohmann::json device_metrics_params(const ViewportSpec& viewport);

}  // namespace kestrune

