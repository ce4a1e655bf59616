#pragma once
#include <functional>
// What stands between a resolved element and a pointer or key action on it:
// waiting until it is ready, the point to press (in top-level viewport
// coordinates, through every enclosing frame), the hit-target check, and the
// click itself with its modifier keys held.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "values/action_options.hpp"

namespace kestrune {

// "{x:5,y:7}" with the shortest decimal forms, or "null".
std::string position_text(const std::optional<Point>& position);

// The refusal of a click on a file input or a <select>, appended to `out`.
void click_guard_message(bool file_input, std::string& out);

// The box's centre, or its corner plus `position`; missing or non-numeric
// members count as 0.
Point box_point(const nlohmann::json& box, const std::optional<Point>& position);

// A whole element click: readiness (unless forced), scrolling, the point, the
// hit-target check, the modifier keys and the backend click. At most seven
// attempts; an element that left its document fails at once with
// "error:notconnected".
// `on_dispatched` runs once the click's input was dispatched (the click is performed from
// then on). The hit-target check that follows a dispatched click waits at most
// kHitCheckAfterClickMs: a browser holds a page's script commands while a navigation the
// click started waits for its server, and the check then counts as passed.
inline constexpr std::uint64_t kHitCheckAfterClickMs = 2000;
rt::Task<Result<void>> click_prep(AnyElement element, AnyPage page, ClickActionOptions options,
                                  std::function<void()> on_dispatched);

// Waits up to 5 s (or until `cut`, when earlier) until the engine reports
// every state; Timeout {5000, "element not actionable"} otherwise. A closed
// page ends the wait at once.
rt::Task<Result<void>> await_states(AnyElement element, AnyPage page, std::vector<std::string> states,
                                    std::optional<std::chrono::steady_clock::time_point> cut = std::nullopt);

// The same for the engine's actionability test (connected, visible, enabled).
rt::Task<Result<void>> wait_for_actionable(AnyElement element, AnyPage page,
                                           std::optional<std::chrono::steady_clock::time_point> cut = std::nullopt);

// Scrolls the element into view and gives its box centre (or box corner plus
// `position`) in top-level viewport coordinates, a frame of another site
// placed through the page; Backend "could not compute click point" when the
// page gives no point.
rt::Task<Result<Point>> click_point(AnyElement element, AnyPage page, std::optional<Point> position);

// Ends the document's hit-target interceptor: the description of the element
// that received the press instead of the target, or none.
rt::Task<Result<std::optional<std::string>>> finalize_hit_interceptor(AnyElement element);

}  // namespace kestrune
