#pragma once
// Script operations of a Firefox page that the dispatch reaches: utility
// calls through the engine's utility script, and page objects held by handles.
#include <functional>
#include <optional>
#include <string>

#include "backend/bidi/page.hpp"
#include "backend/cdp/utility.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/remote_handle.hpp"

namespace kestrune {

// Runs a utility call in the frame's context when given, else in the context
// recorded for the first handle that has one, else in the page's own; handles
// it gives back are recorded against that context.
rt::Task<Result<UtilityResult>> bidi_call_utility(const BidiPage& page, std::optional<std::string> frame_id,
                                                  UtilityCall call);

// Starts the same call in the page's own context without a task, when it
// needs no page objects, the engine is set up there and the connection can
// take the command at once from this thread: the callback `make_done` makes
// hears, exactly once and on whichever thread has it, what bidi_call_utility
// would answer. False, with nothing sent and `make_done` not called,
// otherwise.
bool bidi_start_utility_evaluate(const BidiPage& page, const UtilityCall& call,
                                 const std::function<std::move_only_function<void(Result<UtilityResult>)>()>& make_done);

// Lets Firefox free a page object, in the context that owns it; its record goes
// whatever the answer.
rt::Task<Result<void>> bidi_release_handle(const BidiPage& page, RemoteHandle::Bidi handle);

// The browsing context an iframe or frame element shows; none for any other.
rt::Task<Result<std::optional<std::string>>> bidi_content_frame(const BidiPage& page, RemoteHandle::Bidi handle);

// The iframe or frame element that shows a child browsing context, as an
// element of its parent context (found there by the window it shows).
rt::Task<Result<BidiElement>> bidi_frame_owner(const BidiPage& page, std::string frame_id);

}  // namespace kestrune
