#pragma once
// Finding elements of a page's main document without waiting or strictness,
// through the page-side engine on every backend (so the first match and all
// matches agree on every selector).
#include <optional>
#include <string>
#include <vector>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// True for the failures that mean "no match": InvalidSelector, and any error
// whose text, ASCII letters lowered, holds "not found" or "no element found".
bool query_found_nothing(const CoreError& e);

// The first match; none when nothing matches (see `query_found_nothing`).
rt::Task<Result<std::optional<AnyElement>>> query_selector_element(AnyPage page, std::string selector);

// Every match in document order. The `data-zq-sel` marks are removed again,
// also after a failure to fetch a match.
rt::Task<Result<std::vector<AnyElement>>> query_selector_all_elements(AnyPage page, std::string selector);

}  // namespace kestrune
