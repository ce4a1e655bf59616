// Element-handle actions, run as locator actions on a marker the element
// carries meanwhile, and the waits that poll the element itself.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/page_helpers.hpp"
#include "page/action_loop.hpp"
#include "page/element_handle.hpp"
#include "util/debug_text.hpp"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The words wait_for_element_state accepts. state_attempt puts the word unescaped between quotes
// in a script, so a new entry must hold no quote or backslash.
constexpr std::array<std::string_view, 6> kStateWords{"visible", "hidden", "stable", "enabled", "disabled", "editable"};

// Polls `attempt` with the action back-off until it answers a value, fails,
// or the deadline passes (Timeout {timeout, context}).
template <class T, class Attempt>
rt::Task<Result<T>> poll(ElementHandle self, std::optional<std::uint64_t> timeout_ms, std::string context,
                         Attempt attempt) {
  if (self.is_disposed()) co_return std::unexpected(disposed_handle_error());
  // No value and 0 differ: none takes the page's default, while 0 leaves the deadline empty and
  // the loop runs until an attempt answers. A page default of 0 has the same effect.
  const std::uint64_t timeout = timeout_ms.value_or(self.page().default_timeout());
  std::optional<Clock::time_point> deadline;
  if (timeout != 0) deadline = navigation_deadline(timeout);
  // The cap keeps n from wrapping round in a wait without limit; from 1000 on, the same back-off
  // step is asked for each time.
  for (unsigned n = 0;; n = std::min(n + 1, 1000u)) {
    // Tested at the top of the round, so a round that begins after the deadline makes no further
    // look.
    if (deadline && Clock::now() >= *deadline) co_return std::unexpected(CoreError::timeout(timeout, context));
    auto pause = std::chrono::duration_cast<Clock::duration>(action_backoff(n));
    // The pause is cut to the time left: a back-off of 500 ms with 120 ms to go sleeps about 120
    // ms. The inner max stops the pause from going negative when the deadline passes between the
    // test above and this line.
    if (deadline) pause = std::min(pause, std::max(Clock::duration::zero(), *deadline - Clock::now()));
    // Rounding up keeps a remainder such as 0.4 ms from becoming a sleep of 0 ms.
    if (pause > Clock::duration::zero()) co_await rt::sleep(std::chrono::ceil<milliseconds>(pause));
    // Each attempt gets its own copy of the handle, since self is needed again in the next round.
    auto attempted = attempt(self);
    if (!deadline) {
      std::optional<Result<T>> answer = co_await std::move(attempted);
      if (answer) co_return std::move(*answer);
      continue;
    }
    // A look still unanswered at the deadline ends the wait at once.
    auto bounded = co_await rt::with_deadline(*deadline, std::move(attempted));
    // The outer layer tells whether the look finished in time, the next whether it had an answer,
    // and the innermost is the answer itself, a value or an error. An empty middle layer starts
    // the next round.
    if (!bounded) co_return std::unexpected(CoreError::timeout(timeout, context));
    if (*bounded) co_return std::move(**bounded);
  }
}

// One look at the state. An empty optional means "not yet" and makes poll go on; a Result, good or
// bad, ends the wait, so a failed evaluation is not tried again.
rt::Task<std::optional<Result<void>>> state_attempt(ElementHandle self, std::string word) {
  auto value = co_await self.handle().evaluate(
      fmt::format("el => {{ if (!window.__zq || !window.__zq.checkElementStates) return 'error:notconnected'; return "
                  "window.__zq.checkElementStates(el, ['{}']); }}",
                  word),
      true, JSHandle::undefined_argument());
  if (!value) co_return Result<void>(std::unexpected(std::move(value.error())));
  const auto* str = value->get_if<SerializedValue::Str>();
  if (!str) co_return std::nullopt;
  const std::string* text = &str->value;
  if (*text == "done") co_return Result<void>();
  // A state not reached yet is told by a prefix: "error:notvisible" means look again. The script's
  // own "error:notconnected", given while the engine is absent from the window, falls under the
  // same rule. Other texts end the wait as an evaluation error.
  if (text->size() > 8 && text->rfind("error:not", 0) == 0) co_return std::nullopt;
  co_return Result<void>(std::unexpected(CoreError::evaluation(fmt::format("wait_for_element_state: {}", *text))));
}

// One look for the descendant, with the same meaning of an empty optional as in state_attempt.
rt::Task<std::optional<Result<ElementHandle>>> selector_attempt(ElementHandle self, std::string function) {
  auto found = co_await self.handle().evaluate_handle(function, true, JSHandle::undefined_argument());
  if (!found) co_return Result<ElementHandle>(std::unexpected(std::move(found.error())));
  // The element takes over the remote object, so the handle is disposed only on the path where
  // nothing matched.
  if (auto element = element_from_remote(*found)) co_return Result<ElementHandle>(std::move(*element));
  (void)co_await found->dispose();
  co_return std::nullopt;
}

}  // namespace

// This and the actions below move their arguments into the closure, which with_locator keeps until
// the marker is set. The closure goes into a std::function, so what it captures must be copyable.
rt::Task<Result<void>> ElementHandle::click(ClickActionOptions options) const {
  return with_locator<void>([options = std::move(options)](Locator l) { return l.click(options); });
}
rt::Task<Result<void>> ElementHandle::dblclick(DblClickActionOptions options) const {
  return with_locator<void>([options = std::move(options)](Locator l) { return l.dblclick(options); });
}
rt::Task<Result<void>> ElementHandle::fill(std::string value, FillOptions options) const {
  return with_locator<void>(
      [value = std::move(value), options = std::move(options)](Locator l) { return l.fill(value, options); });
}
rt::Task<Result<void>> ElementHandle::type_str(std::string text, TypeOptions options) const {
  // The locator's method for this is type_text, under another name than here.
  return with_locator<void>(
      [text = std::move(text), options = std::move(options)](Locator l) { return l.type_text(text, options); });
}
rt::Task<Result<void>> ElementHandle::press(std::string key, PressOptions options) const {
  return with_locator<void>(
      [key = std::move(key), options = std::move(options)](Locator l) { return l.press(key, options); });
}
rt::Task<Result<void>> ElementHandle::hover(ActionOptions options) const {
  return with_locator<void>([options = std::move(options)](Locator l) { return l.hover(options); });
}
rt::Task<Result<void>> ElementHandle::tap(ActionOptions options) const {
  return with_locator<void>([options = std::move(options)](Locator l) { return l.tap(options); });
}
// check and uncheck only fix the flag, so a change in set_checked reaches all three.
rt::Task<Result<void>> ElementHandle::check(CheckOptions options) const { return set_checked(true, std::move(options)); }
rt::Task<Result<void>> ElementHandle::uncheck(CheckOptions options) const {
  return set_checked(false, std::move(options));
}
rt::Task<Result<void>> ElementHandle::set_checked(bool checked, CheckOptions options) const {
  return with_locator<void>(
      [checked, options = std::move(options)](Locator l) { return l.set_checked(checked, options); });
}
rt::Task<Result<std::vector<std::string>>> ElementHandle::select_option(std::vector<SelectOptionValue> values,
                                                                        SelectOptionOptions options) const {
  // The result type is spelled out because it cannot be deduced from a lambda through a
  // std::function parameter.
  return with_locator<std::vector<std::string>>(
      [values = std::move(values), options = std::move(options)](Locator l) { return l.select_option(values, options); });
}
rt::Task<Result<void>> ElementHandle::dispatch_event(std::string type, std::optional<nlohmann::json> init,
                                                     DispatchEventOptions options) const {
  return with_locator<void>([type = std::move(type), init = std::move(init), options = std::move(options)](Locator l) {
    return l.dispatch_event(type, init, options);
  });
}

rt::Task<Result<void>> ElementHandle::wait_for_element_state(std::string state,
                                                             std::optional<std::uint64_t> timeout) const {
  // The word is checked when the method is called, before a handle is looked at, so a wrong word
  // is refused even on a disposed handle.
  if (std::find(kStateWords.begin(), kStateWords.end(), state) == kStateWords.end()) {
    // This method is no coroutine itself, so the error needs a small one to carry it. The reason
    // is a parameter, not a capture, because the closure is gone once the method returns.
    auto refusal = [](std::string reason) -> rt::Task<Result<void>> {
      co_return std::unexpected(CoreError::invalid_argument("state", std::move(reason)));
    };
    return refusal(fmt::format("expected visible|hidden|stable|enabled|disabled|editable, got {}", debug_quoted(state)));
  }
  std::string context = fmt::format("wait_for_element_state {}", state);
  // The word is copied for each look; moving it out would leave later rounds with an empty one.
  return poll<void>(*this, timeout, std::move(context),
                    [state](ElementHandle self) { return state_attempt(std::move(self), state); });
}

rt::Task<Result<ElementHandle>> ElementHandle::wait_for_selector(std::string selector,
                                                                 std::optional<std::uint64_t> timeout) const {
  // Dumping the selector as JSON gives a quoted and escaped script literal: a[title="x"] becomes
  // "a[title=\"x\"]", so quotes in the selector cannot end the string early.
  std::string function = fmt::format("el => el.querySelector({})", nlohmann::json(selector).dump());
  std::string context = fmt::format("wait_for_selector {}", selector);
  // The script text is built once and copied into each look. The disposed check is left to poll.
  return poll<ElementHandle>(*this, timeout, std::move(context), [function](ElementHandle self) {
    return selector_attempt(std::move(self), function);
  });
}

}  // namespace kestrune
