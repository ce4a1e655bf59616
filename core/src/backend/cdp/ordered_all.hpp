#pragma once
// Runs several tasks together, started in the order given: each runs on one
// strand until its first wait, so commands they send first take their ids and
// their places in the connection's queue in that order.
#include <vector>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// The outcome of each task, in the order given, once all have ended. A task
// that ends by an exception counts as a Backend error.
rt::Task<std::vector<Result<void>>> run_all_in_order(std::vector<rt::Task<Result<void>>> tasks);

}  // namespace kestrune
