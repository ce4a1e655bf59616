/*
 * Turns context options into a viewport, a viewport into device metrics parameters, and a time-out
 * into a deadline on the steady clock.
 */
#include "backend/page_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "backend/protocol_numbers.hpp"
#include "values/context_options.hpp"

namespace kestrune {

// is_landscape is not taken from the options and stays false, so for such a viewport
// device_metrics_params decides orientation by size alone.
std::optional<ViewportSpec> viewport_of_options(const ContextEmulationOptions& o) {
  if (o.viewport_disabled) return std::nullopt;
  ViewportSpec viewport;
  if (o.viewport) {
    viewport.width = o.viewport->width;
    viewport.height = o.viewport->height;
  }
  viewport.device_scale_factor = o.device_scale_factor.value_or(1.0);
  viewport.is_mobile = o.is_mobile.value_or(false);
  viewport.has_touch = o.has_touch.value_or(false);
  return viewport;
}

nlohmann::json device_metrics_params(const ViewportSpec& v) {
  int angle = 0;
  const char* type = "landscapePrimary";
  if (v.is_mobile) {
    // A mobile viewport of 844 x 390 gives landscape at angle 90, and 390 x 844 gives portrait at
    // 0. A square one is portrait unless is_landscape is set. Without the mobile flag it is
    // landscape at angle 0 whatever the size.
    if (v.is_landscape || v.width > v.height) {
      angle = 90;
    } else {
      type = "portraitPrimary";
    }
  }
  return {
      {"width", v.width},
      {"height", v.height},
      {"deviceScaleFactor", finite_or_null(v.device_scale_factor)},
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
  // Zero must be replaced before the minimum is taken, or it would give a deadline that has
  // already passed.
  if (timeout_ms == 0) timeout_ms = kFar;
  return now + std::chrono::milliseconds(std::min(timeout_ms, kFar));
}

}  // namespace kestrune

