// The pointer-action records read from JavaScript, converted into the core's options.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "binding/options.hpp"

namespace kestrune::binding {

// NaN, zero and negative values give 0, and a fraction is cut toward zero: 1500.9 gives 1500 and
// 0.4 gives 0. Both range checks must stay ahead of the cast, because converting a NaN or an
// out-of-range double to an integer is undefined behaviour.
uint64_t whole_millis(double ms) {
  if (std::isnan(ms) || ms <= 0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::trunc(ms));
}

namespace {

// An absent duration stays absent instead of becoming 0, so the core can tell a timeout of 0 from
// one not given.
std::optional<uint64_t> millis(const std::optional<double>& ms) {
  if (!ms) return std::nullopt;
  return whole_millis(*ms);
}

// An absent list and an empty one both give an empty vector. Order and duplicates are kept, and
// the first unknown name fails the whole list.
JsResult<std::vector<Modifier>> modifiers_of(const std::optional<std::vector<std::string>>& names) {
  std::vector<Modifier> out;
  if (!names) return out;
  out.reserve(names->size());
  for (const std::string& name : *names) {
    auto m = Modifier::from_name(name);
    if (!m) return fail(napi_generic_failure, fmt::format("Unknown modifier: {}", name));
    out.push_back(*m);
  }
  return out;
}

// Names are matched exactly, so "Left" fails. An absent name is a success holding an empty
// optional: callers test the outer result for an error, not for a button.
JsResult<std::optional<MouseButton>> button_of(const std::optional<std::string>& name) {
  if (!name) return std::optional<MouseButton>();
  if (*name == "left") return std::optional<MouseButton>(MouseButton::Left);
  if (*name == "right") return std::optional<MouseButton>(MouseButton::Right);
  if (*name == "middle") return std::optional<MouseButton>(MouseButton::Middle);
  return fail(napi_generic_failure, fmt::format("Unknown mouse button: {}", *name));
}

std::optional<kestrune::Point> point_of(const std::optional<Point>& p) {
  if (!p) return std::nullopt;
  return kestrune::Point{p->x, p->y};
}

}  // namespace

// Absent options succeed with an empty optional. Of the conversions here, only the modifiers can
// fail, so they are done before the record is built.
JsResult<std::optional<ActionOptions>> HoverOptions::to_core(std::optional<HoverOptions> options) {
  if (!options) return std::optional<ActionOptions>();
  auto modifiers = modifiers_of(options->modifiers);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  return ActionOptions{
      .position = point_of(options->position),
      .timeout = millis(options->timeout),
      .modifiers = std::move(*modifiers),
      .force = options->force,
      .no_wait_after = options->no_wait_after,
      .trial = options->trial,
  };
}

// The button is checked before the modifiers, so a call with both wrong reports only the button.
JsResult<std::optional<ClickActionOptions>> ClickOptions::to_core(std::optional<ClickOptions> options) {
  if (!options) return std::optional<ClickActionOptions>();
  auto button = button_of(options->button);
  if (!button) return std::unexpected(std::move(button.error()));
  auto modifiers = modifiers_of(options->modifiers);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  // `*button` strips only the result and is still an optional, so an unnamed button reaches the
  // core as unset, not as Left.
  return ClickActionOptions{
      .delay = millis(options->delay),
      .position = point_of(options->position),
      .timeout = millis(options->timeout),
      .modifiers = std::move(*modifiers),
      .click_count = options->click_count,
      .steps = options->steps,
      .force = options->force,
      .no_wait_after = options->no_wait_after,
      .trial = options->trial,
      .button = *button,
  };
}

// Converts in the same order as ClickOptions, but hands on no click count.
JsResult<std::optional<DblClickActionOptions>> DblClickOptions::to_core(std::optional<DblClickOptions> options) {
  if (!options) return std::optional<DblClickActionOptions>();
  auto button = button_of(options->button);
  if (!button) return std::unexpected(std::move(button.error()));
  auto modifiers = modifiers_of(options->modifiers);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  return DblClickActionOptions{
      .delay = millis(options->delay),
      .position = point_of(options->position),
      .timeout = millis(options->timeout),
      .modifiers = std::move(*modifiers),
      .steps = options->steps,
      .force = options->force,
      .no_wait_after = options->no_wait_after,
      .trial = options->trial,
      .button = *button,
  };
}

}  // namespace kestrune::binding
