#include "backend/page_helpers.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace kestrune {

nlohmann::json device_metrics_params(const ViewportSpec& v) {
  int angle = 0;
  const char* type = "landscapePrimary";
  if (v.is_mobile) {
    if (v.is_landscape || v.width > v.height) {
      angle = 90;
    } else {
      type = "portraitPrimary";
    }
  }
  nlohmann::json scale = std::isfinite(v.device_scale_factor) ? nlohmann::json(v.device_scale_factor) : nlohmann::json();
  return {
      {"width", v.width},
      {"height", v.height},
      {"deviceScaleFactor", scale},
      {"mobile", v.is_mobile},
      {"screenWidth", v.width},
      {"screenHeight", v.height},
      {"screenOrientation", {{"angle", angle}, {"type", type}}},
  };
}

}  // namespace kestrune

