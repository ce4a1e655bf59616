// A frame's evaluation and the element operations of a selector in it.
#include "page/frame.hpp"

#include "backend/page_helpers.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "events/frame_cache.hpp"
#include "page/js_handle.hpp"
#include "page/locator.hpp"
#include "page/resolution.hpp"

namespace kestrune {

namespace {

// Tells a call without an argument from one with a value. Undefined that comes with handles still
// counts as an argument, since dropping it would lose the handles.
bool is_absent(const SerializedArgument& arg) {
  const auto* special = arg.value.get_if<SerializedValue::Special>();
  return special && special->value == SpecialValue::Undefined && arg.handles.empty();
}

// Whether a child frame's evaluation failed only because its script context
// is not known yet (a frame that has just attached).
bool context_not_known_yet(const CoreError& error) {
  // Recognised by the message text alone: if that wording changes, in_frame_context stops retrying
  // and new frames fail at their first evaluation.
  return error.text().find("No execution context found for frame") != std::string::npos;
}

// Runs `attempt` until it answers, or fails otherwise than by a child
// frame's context not being known yet; that wait ends at the page's default
// time-out, or at once when the frame is detached (with the detached-frame
// error). The main frame is never asked in a child frame's place.
template <class T, class Attempt>
rt::Task<Result<T>> in_frame_context(Frame frame, Attempt attempt) {
  const std::uint64_t timeout = frame.page().default_timeout();
  // A time-out without limit (Infinity) must not wrap around the clock.
  const auto deadline = navigation_deadline(timeout);
  // The pauses run 5, 10, 20, 40, 80 and then 100 ms each, so a frame that is nearly ready answers
  // quickly and a slow one is not flooded with calls.
  for (auto pause = std::chrono::milliseconds(5);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    // Checked before every attempt, so a frame detached during the pause is not evaluated again.
    if (frame.is_detached()) co_return std::unexpected(frame_detached_error());
    // May be called many times, so `attempt` must not use up its inputs.
    Result<T> result = co_await attempt();
    // On a closed page the attempt's own error is kept; the detached check below must not replace
    // it.
    if (result || frame.page().is_closed()) co_return result;
    // A frame that went away during the attempt can fail with some other message; the caller gets
    // the detached-frame error instead, unless the error already says the target is closed.
    if (!result.error().is_target_closed() && frame.is_detached()) co_return std::unexpected(frame_detached_error());
    if (!context_not_known_yet(result.error())) co_return result;
    // A time-out of 0 means no limit. When time runs out, the last attempt's error is returned,
    // not a time-out error.
    if (timeout != 0 && std::chrono::steady_clock::now() >= deadline) co_return result;
    co_await rt::sleep(pause);
  }
}

// Splits the argument into plain values and page handles once, then lets in_frame_context repeat
// the call with them. `by_value` decides whether a result comes back as data or may be a handle.
rt::Task<Result<UtilityResult>> utility_call(Frame frame, std::string expression, SerializedArgument arg,
                                             std::optional<bool> is_function, bool by_value) {
  std::vector<SerializedValue> values;
  std::vector<UtilityHandle> handles;
  // An absent argument leaves both lists empty, so the call carries no argument at all instead of
  // an explicit undefined.
  if (!is_absent(arg)) {
    values.push_back(std::move(arg.value));
    handles = std::move(arg.handles);
  }
  // References are enough here: these locals live in this coroutine, which stays suspended until
  // the retries end. The frame argument is worked out anew at each attempt.
  auto attempt = [&frame, &expression, &values, &handles, is_function, by_value] {
    return call_utility_evaluate(frame.page().backend(), frame_argument(frame), expression, values, handles,
                                 is_function, by_value);
  };
  // `frame` is copied and not moved, because `attempt` still refers to this one.
  co_return co_await in_frame_context<UtilityResult>(frame, std::move(attempt));
}

rt::Task<Result<nlohmann::json>> expression_task(Frame frame, std::string expression) {
  auto attempt = [&frame, &expression] {
    return evaluate_with_frame_id(frame.page().backend(), expression, frame_argument(frame));
  };
  co_return co_await in_frame_context<nlohmann::json>(frame, std::move(attempt));
}

// An evaluation's value out of its utility call's result.
Result<SerializedValue> evaluation_value(Result<UtilityResult> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  // A handle is an error here, since the callers asked for the result by value.
  if (auto* value = result->get_if<UtilityResult::Value>()) return std::move(value->value);
  return std::unexpected(
      CoreError::evaluation("Frame::evaluate: backend returned handle but returnByValue=true was requested"));
}

rt::Task<Result<SerializedValue>> evaluate_task(Frame frame, std::string expression, SerializedArgument arg,
                                                std::optional<bool> is_function) {
  co_return evaluation_value(co_await utility_call(frame, std::move(expression), std::move(arg), is_function, true));
}

rt::Task<Result<JSHandle>> evaluate_handle_task(Frame frame, std::string expression, SerializedArgument arg,
                                                std::optional<bool> is_function) {
  // Asked for without by-value, so objects and elements stay in the page and come back as handles.
  auto result = co_await utility_call(frame, std::move(expression), std::move(arg), is_function, false);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A primitive comes back by value: the handle holds it inline.
  if (auto* value = result->get_if<UtilityResult::Value>())
    co_return JSHandle(JSHandle::Target(std::move(value->value)), frame.page(), false, frame.shared_frame_id());
  // Dereferenced unchecked: with a value ruled out above, this relies on a handle being the only
  // alternative left.
  auto& h = *result->get_if<UtilityResult::Handle>();
  co_return JSHandle(JSHandle::Target(std::move(h.handle)), frame.page(), h.is_element, frame.shared_frame_id());
}

// Polls the frame's ready state until "complete" or `deadline`; an evaluation is cut off at the
// deadline too. The time-out error carries `timeout_ms`. Other failures of the evaluation count
// as not ready; a closed target (the page closed, the frame detached) ends the wait with its error.
rt::Task<Result<void>> frame_load_task(Frame frame, rt::Clock::time_point deadline, std::uint64_t timeout_ms) {
  const Page page = frame.page();
  for (;;) {
    // Closed and detached come before the deadline, so a wait that ends for two reasons at once
    // names the lost target and not the time-out.
    if (page.is_closed()) co_return std::unexpected(CoreError::target_closed());
    if (frame.is_detached()) co_return std::unexpected(frame_detached_error());
    if (rt::Clock::now() >= deadline)
      co_return std::unexpected(CoreError::timeout(timeout_ms, "waiting for frame load state"));
    // Called directly and not through in_frame_context: a context not known yet simply counts as
    // not ready, and this loop does the retrying.
    auto look = evaluate_with_frame_id(page.backend(), "document.readyState", frame_argument(frame));
    auto bounded = co_await rt::with_deadline(deadline, std::move(look));
    // An evaluation still unanswered at the deadline: the checks above end the wait.
    if (!bounded) continue;
    Result<nlohmann::json>& ready = *bounded;
    // Other states, such as "interactive", go round again.
    if (ready && *ready == "complete") co_return Result<void>{};
    if (!ready && ready.error().is_target_closed()) co_return std::unexpected(std::move(ready.error()));
    // Never sleeps past the deadline: with 20 ms left it sleeps 20 ms, not 50, and the check at
    // the top then ends the wait.
    co_await rt::sleep_until(std::min(rt::Clock::now() + std::chrono::milliseconds(50), deadline));
  }
}

// As the page's: written and loaded within the page's default time-out.
rt::Task<Result<void>> set_content_task(Frame frame, std::string html) {
  if (frame.is_main_frame()) co_return co_await frame.page().set_content(std::move(html));
  const Page page = frame.page();
  const std::uint64_t timeout = page.default_timeout();
  // One deadline covers both steps: of 30000 ms, a write that takes 10000 leaves 20000 for
  // loading, while a time-out error names the full 30000.
  const auto deadline = navigation_deadline(timeout);
  auto write = page.backend().set_content(std::move(html), frame.frame_id());
  auto written = co_await rt::with_deadline(deadline, std::move(write));
  // The outer result is empty when the deadline passed; the inner one holds the write's own
  // failure.
  if (!written) co_return std::unexpected(CoreError::timeout(timeout, "setting content"));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  co_return co_await frame_load_task(frame, deadline, timeout);
}

// Turns a missing text into an empty string, so callers cannot tell the two apart; errors still
// pass through.
rt::Task<Result<std::string>> or_empty(rt::Task<Result<std::optional<std::string>>> text) {
  auto value = co_await std::move(text);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return value->value_or(std::string());
}

}  // namespace

// No id stands for the main frame in the backend calls; other frames are addressed by their id.
std::optional<std::string> frame_argument(const Frame& frame) {
  if (frame.is_main_frame()) return std::nullopt;
  return frame.frame_id();
}

// Not a coroutine, so the deadline is fixed at the call and time spent before awaiting the task
// counts too.
rt::Task<Result<void>> Frame::wait_for_frame_load() const {
  const std::uint64_t timeout = page().default_timeout();
  return frame_load_task(*this, navigation_deadline(timeout), timeout);
}
// The task gets a copy of this frame, so it does not depend on this object staying alive.
rt::Task<Result<void>> Frame::set_content(std::string html) const { return set_content_task(*this, std::move(html)); }

bool Frame::is_detached() const { return page_.frame_cache()->is_detached(*frame_id_); }

// Compares the ids themselves, not the pointers. While no main frame is known every frame answers
// false and is treated like a child frame.
bool Frame::is_main_frame() const {
  auto main = page_.frame_cache()->main_frame_shared_id();
  return main && *main == *frame_id_;
}

rt::Task<Result<SerializedValue>> Frame::evaluate(std::string expression, SerializedArgument arg,
                                                  std::optional<bool> is_function) const {
  return evaluate_task(*this, std::move(expression), std::move(arg), is_function);
}

// False from the first check means nothing was started and `make_done` was not called, so the
// caller can still use evaluate with the same argument.
bool Frame::start_evaluate(const std::string& expression, const SerializedArgument& arg,
                           std::optional<bool> is_function, const std::function<EvaluateDone()>& make_done) const {
  // A child frame may wait for its context; page objects go with their own
  // object's context: both stay with the task.
  if (!arg.handles.empty() || !is_main_frame()) return false;
  std::vector<SerializedValue> values;
  // Copied, not moved, because the argument belongs to the caller, who may need it again if the
  // start is refused.
  if (!is_absent(arg)) values.push_back(arg.value);
  // The factory captures by reference, so it may run only before this call returns; the callback
  // it makes owns its `done` and can be kept longer.
  return start_utility_evaluate(page().backend(), expression, values, is_function, true, [&] {
    return UtilityDone([done = make_done()](Result<UtilityResult> result) mutable {
      done(evaluation_value(std::move(result)));
    });
  });
}

rt::Task<Result<JSHandle>> Frame::evaluate_handle(std::string expression, SerializedArgument arg,
                                                  std::optional<bool> is_function) const {
  return evaluate_handle_task(*this, std::move(expression), std::move(arg), is_function);
}

// Answers plain JSON and takes no argument, but waits for a new child frame's context just as
// evaluate does.
rt::Task<Result<nlohmann::json>> Frame::evaluate_expression(std::string expression) const {
  return expression_task(*this, std::move(expression));
}

// Like the other selector operations below, this makes a new locator per call and keeps nothing in
// the frame. The locator is a temporary, so the returned task must not refer to it.
rt::Task<Result<void>> Frame::click(std::string selector, ClickActionOptions options) const {
  return locator(selector).click(std::move(options));
}
rt::Task<Result<void>> Frame::dblclick(std::string selector, DblClickActionOptions options) const {
  return locator(selector).dblclick(std::move(options));
}
rt::Task<Result<void>> Frame::hover(std::string selector, ActionOptions options) const {
  return locator(selector).hover(std::move(options));
}
rt::Task<Result<void>> Frame::tap(std::string selector, ActionOptions options) const {
  return locator(selector).tap(std::move(options));
}
rt::Task<Result<void>> Frame::fill(std::string selector, std::string value, FillOptions options) const {
  return locator(selector).fill(std::move(value), std::move(options));
}
rt::Task<Result<void>> Frame::type_text(std::string selector, std::string text, TypeOptions options) const {
  return locator(selector).type_text(std::move(text), std::move(options));
}
rt::Task<Result<void>> Frame::press(std::string selector, std::string key, PressOptions options) const {
  return locator(selector).press(std::move(key), std::move(options));
}
// Both check and uncheck go through set_checked with a fixed target state, so a change there
// affects all three.
rt::Task<Result<void>> Frame::check(std::string selector, CheckOptions options) const {
  return locator(selector).set_checked(true, std::move(options));
}
rt::Task<Result<void>> Frame::uncheck(std::string selector, CheckOptions options) const {
  return locator(selector).set_checked(false, std::move(options));
}
rt::Task<Result<void>> Frame::set_checked(std::string selector, bool checked, CheckOptions options) const {
  return locator(selector).set_checked(checked, std::move(options));
}
rt::Task<Result<std::vector<std::string>>> Frame::select_option(std::string selector,
                                                                std::vector<SelectOptionValue> values,
                                                                SelectOptionOptions options) const {
  return locator(selector).select_option(std::move(values), std::move(options));
}
rt::Task<Result<void>> Frame::set_input_files(std::string selector, InputFiles files,
                                              SetInputFilesOptions options) const {
  return locator(selector).set_input_files(std::move(files), std::move(options));
}
rt::Task<Result<std::optional<std::string>>> Frame::get_attribute(std::string selector, std::string name) const {
  return locator(selector).get_attribute(std::move(name));
}
// Passes a missing value on as none, unlike the three text getters below, which go through
// or_empty.
rt::Task<Result<std::optional<std::string>>> Frame::text_content(std::string selector) const {
  return locator(selector).eval_property("textContent");
}
rt::Task<Result<std::string>> Frame::inner_text(std::string selector) const {
  return or_empty(locator(selector).eval_property("innerText"));
}
rt::Task<Result<std::string>> Frame::inner_html(std::string selector) const {
  return or_empty(locator(selector).eval_property("innerHTML"));
}
rt::Task<Result<std::string>> Frame::input_value(std::string selector) const {
  return or_empty(locator(selector).eval_property("value"));
}
rt::Task<Result<bool>> Frame::is_checked(std::string selector) const {
  return locator(selector).is_checked();
}
rt::Task<Result<bool>> Frame::is_enabled(std::string selector) const {
  return locator(selector).is_enabled();
}
rt::Task<Result<bool>> Frame::is_disabled(std::string selector) const {
  return locator(selector).is_disabled();
}
rt::Task<Result<bool>> Frame::is_visible(std::string selector) const { return locator(selector).is_visible(); }
// Has its own locator call and is not derived by negating is_visible.
rt::Task<Result<bool>> Frame::is_hidden(std::string selector) const { return locator(selector).is_hidden(); }

}  // namespace kestrune
