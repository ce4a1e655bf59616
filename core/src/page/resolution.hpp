#pragma once
// Turning a selector and a frame into elements through the page-side engine:
// one element for an action (strict or not) or the element a wait looks at.
// Every operation evaluates once; waiting and retrying belong to the callers.
// Frame ids: none means the page's main frame.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// InvalidSelector `selector`: "no element found".
CoreError no_element_found_error(std::string selector);

// The failures that keep their own meaning instead of becoming "no element
// found": a closed page (TargetClosed) and a selector the engine rejected
// (InvalidSelector naming `selector`, with the engine's message).
std::optional<CoreError> lasting_failure(const CoreError& error, const AnyPage& page, std::string_view selector);

// An expression's value in the frame.
rt::Task<Result<nlohmann::json>> evaluate_with_frame_id(const AnyPage& page, std::string expression,
                                                        std::optional<std::string> frame_id);
// The same, the value dropped.
rt::Task<Result<void>> run_in_frame(const AnyPage& page, std::string expression, std::optional<std::string> frame_id);

// The engine's first match of `selector` (not strict); none when the engine
// answered that nothing matches. Failures come back as they are.
rt::Task<Result<std::optional<AnyElement>>> first_match(const AnyPage& page, std::optional<std::string> frame_id,
                                                        std::string selector);

// Evaluates a `selOne` expression to its element. The engine's strict-mode
// report comes back unchanged, a closed page and a rejected selector as
// `lasting_failure` says; every other failure is "no element found".
rt::Task<Result<AnyElement>> resolve_strict(const AnyPage& page, std::string expression, std::string selector,
                                            std::optional<std::string> frame_id);

// Not strict: the first match. Strict: all matches are marked under a token of
// this call; exactly one is fetched, several fail with StrictModeViolation and
// the count; the call's marks are removed either way.
rt::Task<Result<AnyElement>> resolve_marked_element(const AnyPage& page, std::optional<std::string> frame_id,
                                                    std::string selector, bool strict);

}  // namespace kestrune
