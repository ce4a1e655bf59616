#pragma once
// What the dispatch files share: the answers of an operation on a backend
// that lacks it. Included by the dispatch files only.
#include <utility>

#include "backend/dispatch.hpp"

namespace kestrune {

// A task that fails with `error` (an Unsupported error from unsupported_on).
template <class T>
rt::Task<Result<T>> refused(CoreError error) {
  co_return std::unexpected(std::move(error));
}

// A task that does nothing.
inline rt::Task<void> nothing_to_do() { co_return; }

}  // namespace kestrune
