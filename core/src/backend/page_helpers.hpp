#pragma once
// Helpers that page code of several backends shares.
#include <chrono>
#include <cstdint>
#include <optional>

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

struct ContextEmulationOptions;

// The viewport a context's options give its pages: their size (1280 x 720 when
// none is given), scale factor (1 when none), mobile and touch flags; none
// when the options turn viewport emulation off.
std::optional<ViewportSpec> viewport_of_options(const ContextEmulationOptions& options);

// Now plus the time-out (far in the future for time-outs too large to add,
// and for 0, which is no limit), on the runtime's clock.
std::chrono::steady_clock::time_point navigation_deadline(std::uint64_t timeout_ms);

// The parameters of Emulation.setDeviceMetricsOverride for a viewport.
nlohmann::json device_metrics_params(const ViewportSpec& viewport);

}  // namespace kestrune

