// Page tools: performance counters, the element picker and removing every route.
#include <chrono>

#include <nlohmann/json.hpp>

#include "page/locator.hpp"
#include "page/page.hpp"
#include "util/json.hpp"

namespace kestrune {

rt::Task<Result<std::vector<PerformanceMetric>>> Page::metrics() const { return backend().metrics(); }

rt::Task<void> Page::unroute_all(UnrouteBehavior) const { return backend().remove_all_routes(); }

}  // namespace kestrune
