#pragma once
// A read of a page (a text, an attribute, a state, a count, the title or the content) ended
// by its call's time-out: a page whose script never yields answers no evaluation, and the
// read would otherwise wait until the page goes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backend/page_helpers.hpp"
#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Runs `read` until it ends or the call's own time-out (else the page's default) has passed;
// then fails with Timeout "{timeout}ms exceeded while {doing}" and the read is cancelled. A
// time-out of 0 is no limit.
template <class T>
rt::Task<Result<T>> read_within(Page page, std::optional<std::uint64_t> own, std::string doing,
                                rt::Task<Result<T>> read) {
  const std::uint64_t timeout = own ? *own : page.default_timeout();
  auto bounded = co_await rt::with_deadline(navigation_deadline(timeout), std::move(read));
  if (!bounded) co_return std::unexpected(CoreError::timeout(timeout, std::move(doing)));
  co_return std::move(*bounded);
}

}  // namespace kestrune
