#include "backend/page_helpers.hpp"

#include <algorithm>
#include <chrono>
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

std::chrono::steady_clock::time_point navigation_deadline(std::uint64_t timeout_ms) {
  const auto now = std::chrono::steady_clock::now();
  // About a century: beyond that, adding to the clock could overflow.
  constexpr std::uint64_t kFar = 100ull * 365 * 24 * 3600 * 1000;
  return now + std::chrono::milliseconds(std::min(timeout_ms, kFar));
}

}  // namespace kestrune

