#pragma once
// Script in a Chromium page: evaluation by value in the main frame or a frame,
// evaluation to an element, the page-side engine's registration, and utility
// calls through the engine's utility script.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/cdp/element.hpp"
#include "backend/cdp/page.hpp"
#include "backend/cdp/utility.hpp"
#include "error.hpp"
#include "values/remote_handle.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// Evaluates an expression in the main frame's main world, awaiting a promise;
// the value by JSON (nothing for undefined). A thrown exception fails with
// Backend and the exception's message.
rt::Task<Result<std::optional<nlohmann::json>>> evaluate(const CdpPage& page, std::string expression);

// The same in the default context of a frame; Backend "No execution context
// found for frame '…'. Frame may not be loaded yet." when none is known.
rt::Task<Result<std::optional<nlohmann::json>>> evaluate_in_frame(const CdpPage& page, std::string frame_id,
                                                                  std::string expression);

// Evaluates an expression that is to give a page object (a promise is not
// awaited) and returns it as an element. A frame without a known context fails
// as `evaluate_in_frame` does; it never runs in another frame.
rt::Task<Result<CdpElement>> evaluate_to_element(const CdpPage& page, std::string expression,
                                                 std::optional<std::string> frame_id);

// Registers the page-side engine for every document of the page (and runs it in
// the current one), once per page.
rt::Task<Result<void>> install_engine(const CdpPage& page);
// Ensures the engine and returns its page-side name, "window.__zq".
rt::Task<Result<std::string>> engine_handle(const CdpPage& page);

// Runs a call through the engine's utility script: in the frame's default
// context when a frame is given (a frame without a known context fails as
// `evaluate_in_frame` does), else in the main frame or, with handles, in the
// context of the first handle's object.
rt::Task<Result<UtilityResult>> call_utility_evaluate(const CdpPage& page, std::optional<std::string> frame_id,
                                                      UtilityCall call);

// Starts a main-frame call without a task when it can leave at once (the
// engine registered, nothing of the page's objects among the handles, the
// pipe's writer free): the callback `make_done` makes hears, exactly once and
// on whichever thread has it, what call_utility_evaluate would answer. False,
// with `make_done` not called, otherwise.
bool start_utility_evaluate(const CdpPage& page, const UtilityCall& call,
                            const std::function<std::move_only_function<void(Result<UtilityResult>)>()>& make_done);

}  // namespace kestrune
