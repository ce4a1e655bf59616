#pragma once
// The nesting limit of JSON that comes from outside the process (pages,
// browsers, peers, files). The readers of such text pass `kOutside` (or a
// limit a few levels above it for a value inside a message), so everything
// that later walks a value they read recursively (copies, comparisons,
// writers, conversions) stays within a stack depth the limit bounds. The
// library writes no deeper values either.
#include <cstddef>
#include <string>

#include "util/json.hpp"

namespace kestrune::json {

inline constexpr std::size_t kMaxDepth = 1000;
// Reader options with that limit.
inline constexpr ParseOptions kOutside{.reject_duplicate_keys = false, .max_depth = kMaxDepth};

// "Value nested deeper than 1000 levels cannot be represented as JSON".
std::string too_deep_text();
// True when the reader stopped at its depth limit ("recursion limit exceeded").
bool is_too_deep(const JsonError& e);

}  // namespace kestrune::json
