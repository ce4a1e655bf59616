#pragma once
// What the raw input methods of Page, Mouse, Keyboard and Touchscreen share: the task that
// checks a count read as a signed integer before any input is sent.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "binding/js_error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::binding {

using InputResult = std::expected<void, BindingError>;

// Refuses a negative count with `refusal` (before `act` runs), else awaits `act` with the
// count (`fallback` when none was given); a core error of `act` becomes the rejection.
rt::Task<InputResult> act_with_count(std::optional<std::int32_t> count, std::optional<std::uint32_t> fallback,
                                     std::string refusal,
                                     std::function<rt::Task<Result<void>>(std::optional<std::uint32_t>)> act);

}  // namespace kestrune::binding
