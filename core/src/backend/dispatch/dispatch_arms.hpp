#pragma once
// What the dispatch files share: the answers of an operation on a backend
// that lacks it, and the helpers of the CDP arms. Included by the dispatch
// files only.
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/cdp/page.hpp"
#include "backend/cdp/transport.hpp"
#include "backend/dispatch/dispatch.hpp"

namespace kestrune {

// A task that fails with `error` (an Unsupported error from unsupported_on).
template <class T>
rt::Task<Result<T>> refused(CoreError error) {
  co_return std::unexpected(std::move(error));
}

// The backend kind of a variant value (each arm names its own).
template <class V>
BackendKind kind_of(const V& v) {
  return std::visit([](const auto& arm) { return std::decay_t<decltype(arm)>::kind; }, v);
}

// The arm's record when the value holds `Arm`, else null.
template <class Arm, class V>
const Arm* arm_of(const V& v) {
  return std::get_if<Arm>(&v);
}

// Sends a command of the page's session and keeps only whether it succeeded.
inline rt::Task<Result<void>> send_discarding(CdpPage page, std::string method, nlohmann::json params) {
  co_return co_await discard_reply(page.send(std::move(method), std::move(params)));
}

// A task that does nothing.
inline rt::Task<void> nothing_to_do() { co_return; }

// A task that does nothing and succeeds.
inline rt::Task<Result<void>> succeeded() { co_return Result<void>{}; }

}  // namespace kestrune
