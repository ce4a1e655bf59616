#pragma once
// What the dispatch files share: the answers of an operation on a backend
// that lacks it, and the helpers of the CDP arms. Included by the dispatch
// files only.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/cdp/page.hpp"
#include "backend/cdp/transport.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "events/frame_cache.hpp"

namespace kestrune {

// A task that fails with `error` (an Unsupported error from unsupported_on).
template <class T>
rt::Task<Result<T>> refused(CoreError error) {
  co_return std::unexpected(std::move(error));
}

namespace dispatch_detail {

template <class T>
rt::Task<Result<T>> in_attached_frame_task(std::shared_ptr<FrameCache> cache, std::string frame_id,
                                           rt::Task<Result<T>> call) {
  if (cache->is_detached(frame_id)) co_return std::unexpected(frame_detached_error());
  Result<T> result = co_await std::move(call);
  // A frame detached while its call was under way: whatever the browser said
  // of the context it lost, the frame's detachment is the answer. A closed
  // target keeps its own reason.
  if (!result && !result.error().is_target_closed() && cache->is_detached(frame_id))
    co_return std::unexpected(frame_detached_error());
  co_return result;
}

}  // namespace dispatch_detail

// `call` (not yet started) of a page operation in the child frame `frame_id`:
// refused with the detached-frame error, with nothing sent, once the page's
// frame cache has that frame detached, and its failure taken for that error
// when the frame was detached meanwhile. Without a frame id: `call` itself.
template <class T>
rt::Task<Result<T>> in_attached_frame(const AnyPage& page, const std::optional<std::string>& frame_id,
                                      rt::Task<Result<T>> call) {
  if (!frame_id || !page.frame_cache()) return call;
  return dispatch_detail::in_attached_frame_task<T>(page.frame_cache(), *frame_id, std::move(call));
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
