#pragma once
// The time limits of the page's waits, shared by the event waits and the state waits.
#include <cstdint>
#include <optional>

namespace kestrune::binding {

// About a century: the longest wait, and what a time-out of 0 means.
inline constexpr std::uint64_t kNoWaitLimit = 100ULL * 365 * 24 * 3600 * 1000;

// A wait's time-out in milliseconds: the given one (the fraction cut; 0, negative and NaN
// are no limit), else `fallback` (where 0 is no limit too).
std::uint64_t wait_limit_ms(const std::optional<double>& given, std::uint64_t fallback);

}  // namespace kestrune::binding
