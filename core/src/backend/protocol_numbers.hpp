#pragma once
// Numbers as the browsers' protocols take them.
#include <cmath>

#include <nlohmann/json.hpp>

namespace kestrune {

// A finite number as itself; NaN and the infinities, which JSON cannot hold, as null.
inline nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace kestrune
