// The locator actions: each waits for its element through the action loop
// (or, for drag and drop, resolves once) and acts on it through the backend.
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/page_helpers.hpp"
#include "backend/protocol_numbers.hpp"
#include "page/action_loop.hpp"
#include "page/actions.hpp"
#include "page/frame_geometry.hpp"
#include "page/locator.hpp"
#include "page/upload_files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "values/script_text.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A ceiling in milliseconds, not a fixed pause: a click whose own checks already used it up goes
// on without waiting.
constexpr std::uint64_t kClickNavigationWaitMs = 2000;

// A state wait that gave up is a not-ready answer of the library's own: the
// loop tries another pass, so an element that never gets ready ends in the
// action's time-out.
ActFailure state_wait_failure(CoreError error) {
  // Only a time-out is rewritten. Its text takes the "error:not…" form of the engine's own
  // answers, so the loop handles both alike.
  if (error.is_timeout()) return by_rule(CoreError::backend("error:notactionable"));
  // Other errors, such as a failed page call, keep their own text and kind.
  return by_rule(std::move(error));
}

// ---- click and double click ------------------------------------------------------------

// The click is performed once its input was dispatched; from then on the hit-target check
// and the wait for a navigation it started share one bound, kClickNavigationWaitMs after the
// dispatch.
rt::Task<ActResult> click_act(ClickActionOptions options, ActionTarget t) {
  const AnyPage& page = t.page.backend();
  // Both counters are read before any input goes out, so that a navigation the click starts shows
  // up as a change against them. Read after the click, they could already include it and the wait
  // would miss it.
  const auto [started, navigated] = page.navigation_counters();
  // Shared between this coroutine and the hook, which is moved into click_prep and may be copied
  // there; the time it writes stays readable here. It stays empty until the hook runs.
  auto dispatched_at = std::make_shared<std::optional<rt::Clock::time_point>>();
  std::function<void()> on_dispatched = [t, dispatched_at] {
    // Marked at the moment of dispatch and not after click_prep returns, because click_prep can
    // still fail later and the click has by then reached the page.
    t.mark_performed();
    *dispatched_at = rt::Clock::now();
  };
  // Every pass works on its own copy of the options, since the act receives them by value from the
  // loop's lambda.
  auto clicked = co_await click_prep(t.element, page, options, std::move(on_dispatched));
  if (!clicked) co_return std::unexpected(by_rule(std::move(clicked.error())));
  // A trial leaves before the mark and the navigation wait, so it never counts as a performed
  // click here.
  if (options.trial.value_or(false)) co_return ActResult();
  // Covers a click_prep that succeeded without running the hook; the fallback to the current time
  // on the next line serves the same case.
  t.mark_performed();
  // The time already spent since the dispatch is taken off. If click_prep returned 300 ms after
  // the dispatch, 1700 ms are left; if it returned 2500 ms after, the rest is negative.
  const auto bound = dispatched_at->value_or(rt::Clock::now()) + std::chrono::milliseconds(kClickNavigationWaitMs);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - rt::Clock::now()).count();
  // The test also protects the cast: a negative rest turned into an unsigned number would become
  // an enormous wait. A rest below one millisecond truncates to 0 and skips the wait too.
  if (left > 0) co_await page.wait_navigation_settled(started, navigated, static_cast<std::uint64_t>(left));
  co_return ActResult();
}

// Turns a double click into a click with a count of 2, so that both run through click_act. A field
// added to the double-click options has to be copied here as well, or it is silently dropped.
ClickActionOptions click_of(DblClickActionOptions o) {
  ClickActionOptions c;
  c.delay = o.delay;
  c.position = o.position;
  c.timeout = o.timeout;
  c.modifiers = std::move(o.modifiers);
  c.click_count = 2;
  c.steps = o.steps;
  c.force = o.force;
  c.no_wait_after = o.no_wait_after;
  c.trial = o.trial;
  c.button = o.button;
  return c;
}

// ---- fill, type, press -----------------------------------------------------------------

// "done", or the engine's "error:not…" answer as a retryable failure.
rt::Task<ActResult> check_states(const ActionTarget& t, std::string_view states) {
  // The engine handle is script text, spliced in as the object whose method is called. `states` is
  // spliced in too, as the inside of an array literal, so callers pass names already quoted and
  // separated by commas.
  auto engine = co_await t.page.backend().engine_handle();
  if (!engine) co_return std::unexpected(by_rule(std::move(engine.error())));
  auto answer = co_await t.element.call_js_fn_value(
      fmt::format("function() {{ return {}.checkElementStates(this, [{}]); }}", *engine, states));
  if (!answer) co_return std::unexpected(by_rule(std::move(answer.error())));
  // No answer, or one that is not text, is reported as a disconnected element, in the same form
  // the engine uses for its own answers.
  if (!*answer || !(*answer)->is_string())
    co_return std::unexpected(by_rule(CoreError::backend("error:notconnected")));
  const auto& text = (*answer)->get_ref<const std::string&>();
  if (text != "done") co_return std::unexpected(by_rule(CoreError::backend(text)));
  co_return ActResult();
}

// Checks the states first unless forced, then lets the engine set the value. Each pass sends the
// whole value again, so unlike typing it needs no record of progress.
rt::Task<ActResult> fill_act(std::string value, bool force, ActionTarget t) {
  if (!force) {
    auto ready = co_await check_states(t, "'visible', 'enabled', 'editable'");
    if (!ready) co_return ready;
  }
  auto engine = co_await t.page.backend().engine_handle();
  if (!engine) co_return std::unexpected(by_rule(std::move(engine.error())));
  // The value sits between single quotes in the script, so it has to go through escape_js_string;
  // a raw quote or line break would end the literal early.
  std::string script =
      fmt::format("function() {{ {}.fillValue(this, '{}'); }}", *engine, escape_js_string(value));
  auto filled = co_await t.element.call_js_fn(std::move(script));
  if (!filled) {
    // An exception thrown by the page's script ends the action at once; any other failure of the
    // call is left to the loop's rule. The kind is read before wrapping, because the wrapped error
    // is a backend error whatever it was before.
    const bool thrown_by_page = filled.error().is<CoreError::Evaluation>();
    CoreError wrapped = CoreError::backend(fmt::format("Fill: {}", filled.error().text()));
    co_return std::unexpected(thrown_by_page ? not_retried(std::move(wrapped)) : by_rule(std::move(wrapped)));
  }
  co_return ActResult();
}

// Characters of `text` (Unicode scalar values, as UTF-8 pieces).
std::vector<std::string> characters_of(std::string_view text) {
  // The lead byte gives the length of each piece. "é" is C3 A9: C3 shifted right by 5 is 6, so two
  // bytes are taken, and "aé" yields "a" and "é". A byte that cannot start a character is taken
  // alone, and a sequence cut off by the end of the text is shortened to what is left, so the loop
  // always advances and never reads past the end.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    n = std::min(n, text.size() - i);
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// What a typing action has sent so far: a retried pass goes on from there.
struct TypeProgress {
  std::vector<std::string> characters;
  // Index of the next character to press. It grows only after a press succeeded and never exceeds
  // the number of characters.
  std::size_t sent = 0;
};

// Waits for the element, then either inserts the whole text in one call or focuses the element and
// presses one character after another. Only the second way uses `progress`.
rt::Task<ActResult> type_act(std::string text, std::uint64_t delay_ms, std::shared_ptr<TypeProgress> progress,
                             ActionTarget t) {
  const AnyPage& page = t.page.backend();
  auto ready = co_await wait_for_actionable(t.element, page, t.deadline);
  if (!ready) co_return std::unexpected(state_wait_failure(std::move(ready.error())));
  if (delay_ms == 0) co_return act_result(co_await t.element.type_text(std::move(text)));
  // Keys go to whatever has the focus, so the element is focused again in every pass, also in one
  // that resumes in the middle of the text.
  auto focused = co_await t.element.call_js_fn("function() { this.focus(); }");
  if (!focused) co_return std::unexpected(by_rule(std::move(focused.error())));
  // Resumes where the last pass stopped. If "abc" failed at "c", `sent` is 2 and the next pass
  // presses only "c"; starting from 0 would enter "a" and "b" twice.
  while (progress->sent < progress->characters.size()) {
    auto pressed = co_await page.press_key(progress->characters[progress->sent]);
    if (!pressed) co_return std::unexpected(by_rule(std::move(pressed.error())));
    // Counted before the pause, so that a pass ended during the sleep does not leave a pressed
    // character marked as unsent. The pause follows the last character as well.
    ++progress->sent;
    co_await rt::sleep(std::chrono::milliseconds(delay_ms));
  }
  co_return ActResult();
}

// Focuses the element and sends the key through the page. Without a delay that is one call; with
// one, the delay is the time the key is held between down and up.
rt::Task<ActResult> press_act(std::string key, std::uint64_t delay_ms, ActionTarget t) {
  const AnyPage& page = t.page.backend();
  auto ready = co_await wait_for_actionable(t.element, page, t.deadline);
  if (!ready) co_return std::unexpected(state_wait_failure(std::move(ready.error())));
  auto focused = co_await t.element.call_js_fn("function() { this.focus(); }");
  if (!focused) co_return std::unexpected(by_rule(std::move(focused.error())));
  if (delay_ms == 0) co_return act_result(co_await page.press_key(std::move(key)));
  // Passed without a move, because key_up still needs the same key after the pause.
  auto down = co_await page.key_down(key);
  if (!down) co_return std::unexpected(by_rule(std::move(down.error())));
  co_await rt::sleep(std::chrono::milliseconds(delay_ms));
  co_return act_result(co_await page.key_up(std::move(key)));
}

// ---- hover and tap ---------------------------------------------------------------------

rt::Task<ActResult> pointer_act(bool tap, ActionOptions options, ActionTarget t) {
  const AnyPage& page = t.page.backend();
  if (!options.force.value_or(false)) {
    // Only a tap asks for "enabled"; a disabled element can still be hovered.
    std::vector<std::string> states = tap ? std::vector<std::string>{"visible", "enabled", "stable"}
                                          : std::vector<std::string>{"visible", "stable"};
    auto ready = co_await await_states(t.element, page, std::move(states), t.deadline);
    if (!ready) co_return std::unexpected(state_wait_failure(std::move(ready.error())));
  }
  auto pressed = co_await page.press_modifiers(options.modifiers);
  // Collects the outcome instead of returning early, so that each path from here on reaches the
  // release of the modifiers below. An early return would leave keys such as Shift held down for
  // later actions.
  Result<void> done = pressed;
  // A trial presses and releases the modifiers but neither computes a point nor sends pointer
  // input.
  if (pressed && !options.trial.value_or(false)) {
    auto point = co_await click_point(t.element, page, options.position);
    if (!point) done = std::unexpected(std::move(point.error()));
    else if (tap) done = co_await page.tap(point->x, point->y, options.modifiers);
    else done = co_await page.hover_move(point->x, point->y, options.modifiers);
  }
  (void)co_await page.release_modifiers(options.modifiers);
  // The outcome is that of the press, the point or the pointer call; a failed release does not
  // change it.
  co_return act_result(std::move(done));
}

// ---- check and select ------------------------------------------------------------------

struct CheckedState {
  // None when the script gave no boolean, which check_act reads as an element that cannot be
  // checked.
  std::optional<bool> state;
  bool is_radio = false;
};

// Asks the engine for the checked state and the page for the radio type in one call, so both
// describe the same moment. The references stay valid because check_act awaits the call directly
// while it holds the element and the engine text.
rt::Task<Result<CheckedState>> read_checked(const AnyElement& element, const std::string& engine) {
  auto answer = co_await element.call_js_fn_value(fmt::format(
      "function() {{ var r = {0}.getChecked(this); var isRadio = this.nodeName === 'INPUT' && this.type === 'radio'; "
      "return {0}.json({{ state: r, isRadio: isRadio }}); }}",
      engine));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  CheckedState out;
  if (!*answer || !(*answer)->is_string()) co_return out;
  // Parsed with exceptions off: malformed text gives a discarded value instead of throwing out of
  // the coroutine.
  Json parsed = Json::parse((*answer)->get_ref<const std::string&>(), nullptr, false);
  const Json& state = json::member(parsed, "state");
  if (state.is_boolean()) out.state = state.get<bool>();
  const Json& radio = json::member(parsed, "isRadio");
  out.is_radio = radio.is_boolean() && radio.get<bool>();
  co_return out;
}

// Reads the state, clicks only if it differs from the wanted one, and reads it again to confirm.
// Since the first read is repeated in every pass, a retry after a click that did take effect finds
// the wanted state and does not toggle it back.
rt::Task<ActResult> check_act(bool wanted, CheckOptions options, ActionTarget t) {
  const AnyPage& page = t.page.backend();
  auto engine = co_await page.engine_handle();
  if (!engine) co_return std::unexpected(by_rule(std::move(engine.error())));
  auto before = co_await read_checked(t.element, *engine);
  if (!before) co_return std::unexpected(by_rule(std::move(before.error())));
  // Another pass would not turn the element into a checkbox, so this fails at once instead of
  // running until the time-out.
  if (!before->state)
    co_return std::unexpected(
        not_retried(CoreError::invalid_argument("element", "not a checkbox, radio button, or ARIA-checkable element")));
  // Asking for the state the element already has succeeds without any input. It also comes before
  // the radio test, so "unchecking" a radio button that is not selected is no error.
  if (*before->state == wanted) co_return ActResult();
  if (!wanted && before->is_radio)
    co_return std::unexpected(not_retried(CoreError::invalid_argument(
        "element",
        "Cannot uncheck radio button. Radio buttons can only be unchecked by selecting another radio button in the "
        "same group.")));
  // Modifiers, button and click count are not among the check options and keep the defaults of a
  // click.
  ClickActionOptions click;
  click.position = options.position;
  click.timeout = options.timeout;
  click.force = options.force;
  click.no_wait_after = options.no_wait_after;
  click.trial = options.trial;
  std::function<void()> no_hook;
  auto clicked = co_await click_prep(t.element, page, click, std::move(no_hook));
  if (!clicked) co_return std::unexpected(by_rule(std::move(clicked.error())));
  // A trial must leave before the second read: the state is not expected to have changed, and the
  // comparison below would report a failure.
  if (options.trial.value_or(false)) co_return ActResult();
  auto after = co_await read_checked(t.element, *engine);
  if (!after) co_return std::unexpected(by_rule(std::move(after.error())));
  // An empty state also compares unequal, so an element that stopped being checkable after the
  // click fails here too. The failure is final, because another pass would click again.
  if (after->state != std::optional<bool>(wanted))
    co_return std::unexpected(not_retried(CoreError::backend("clicking the checkbox did not change its state")));
  co_return ActResult();
}

// Writes only the fields that are set, so the engine sees which criteria count. An option given by
// label "Red" becomes {"label":"Red"}, with no value or index beside it.
Json select_descriptors(const std::vector<SelectOptionValue>& values) {
  Json list = Json::array();
  for (const auto& v : values) {
    Json o = Json::object();
    if (v.value) o["value"] = *v.value;
    if (v.label) o["label"] = *v.label;
    if (v.index) o["index"] = *v.index;
    list.push_back(std::move(o));
  }
  return list;
}

// Reads the select script's answer into `out`: the selected values, or its
// error text.
Result<void> read_selected(const std::string& answer, std::vector<std::string>& out) {
  // Emptied first, so that neither an error nor a shorter answer leaves values of an earlier call
  // behind.
  out.clear();
  const Json parsed = Json::parse(answer, nullptr, false);
  const Json& error = json::member(parsed, "error");
  if (error.is_string()) return std::unexpected(CoreError::backend(error.get<std::string>()));
  const Json& selected = json::member(parsed, "selected");
  // Entries that are not text are skipped, and an answer with neither "error" nor "selected"
  // counts as an empty selection.
  if (selected.is_array())
    for (const auto& v : selected)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return {};
}

// Checks the states unless forced, lets the engine select, and hands the values back through
// `out`, since an act's own result carries only success or failure.
rt::Task<ActResult> select_act(std::string descriptors, bool force, std::shared_ptr<std::vector<std::string>> out,
                               ActionTarget t) {
  if (!force) {
    auto ready = co_await check_states(t, "'visible', 'enabled'");
    if (!ready) co_return ready;
  }
  auto engine = co_await t.page.backend().engine_handle();
  if (!engine) co_return std::unexpected(by_rule(std::move(engine.error())));
  // The descriptors as arguments of their own, written into the call: no
  // Function.prototype.apply or Array method of the page's is involved.
  std::string_view items = descriptors;
  // Strips the brackets of the JSON array. [{"value":"a"},{"value":"b"}] ends up as
  // selectOptions(this, {"value":"a"},{"value":"b"}), while [] leaves nothing, the separator is
  // dropped as well and the call is selectOptions(this). The view points into `descriptors`, which
  // lives as long as this coroutine.
  if (items.size() >= 2 && items.front() == '[' && items.back() == ']') items = items.substr(1, items.size() - 2);
  auto answer = co_await t.element.call_js_fn_value(fmt::format(
      "function() {{ var result = {1}.selectOptions(this{2}{0}); "
      "if (typeof result === 'string') return {1}.json({{ error: result }}); return {1}.json({{ selected: result }}); "
      "}}",
      items, *engine, items.empty() ? "" : ", "));
  if (!answer) co_return std::unexpected(by_rule(std::move(answer.error())));
  out->clear();
  // An answer that is not text counts as success with no values.
  if (!*answer || !(*answer)->is_string()) co_return ActResult();
  auto read = read_selected((*answer)->get_ref<const std::string&>(), *out);
  if (!read) co_return std::unexpected(by_rule(std::move(read.error())));
  co_return ActResult();
}

// ---- events, files, clear, right click -------------------------------------------------

rt::Task<ActResult> script_act(std::string script, ActionTarget t) {
  co_return act_result(co_await t.element.call_js_fn(std::move(script)));
}

rt::Task<ActResult> files_act(std::vector<std::string> paths, ActionTarget t) {
  co_return act_result(co_await t.element.set_input_files(std::move(paths)));
}

// Scrolls the element to the view, takes the centre of its rectangle and clicks there with the
// right button. A rectangle at x 100 with a width of 40 gives x 120, which the script and
// to_page_point then carry from the element's frame to the page.
rt::Task<ActResult> right_click_act(ActionTarget t) {
  auto answer = co_await t.element.call_js_fn_value(fmt::format(
      "function() {{ this.scrollIntoViewIfNeeded ? this.scrollIntoViewIfNeeded() : this.scrollIntoView({{block: "
      "'center', inline: 'center'}}); var r = {}; var x = r.x + r.width/2; var y = r.y + "
      "r.height/2; {} return {{x: x, y: y, cut: __cut}}; }}",
      element_rect_script("this"), to_top_level_script("x", "y")));
  if (!answer) co_return std::unexpected(by_rule(std::move(answer.error())));
  const FramePoint point = (*answer ? frame_point_of(**answer) : std::nullopt).value_or(FramePoint());
  auto placing = to_page_point(t.page.backend(), t.element, point);
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(by_rule(std::move(placed.error())));
  co_return act_result(co_await t.page.backend().click_at(placed->x, placed->y, "right", 1));
}

// The loop with an act that takes its target by value.
template <class F>
rt::Task<Result<void>> loop(const Locator& locator, std::optional<std::uint64_t> timeout, std::string context, F act) {
  return run_action_loop(locator, timeout, std::move(context),
                         [act = std::move(act)](const ActionTarget& t) { return act(t); });
}

// A coroutine of its own, because the selected values have to be picked up after the loop has
// ended. It takes the locator by value and so does not depend on the caller's object once
// suspended.
rt::Task<Result<std::vector<std::string>>> select_option_task(Locator locator, std::vector<SelectOptionValue> values,
                                                              SelectOptionOptions options) {
  // Shared with the act of every pass; it is emptied on each reading, so only the last pass's
  // values remain.
  auto out = std::make_shared<std::vector<std::string>>();
  std::string descriptors = select_descriptors(values).dump();
  const bool force = options.force.value_or(false);
  // The loop is built outside the awaited expression: a temporary with
  // captures inside a co_await expression is not safe with this compiler.
  auto select = loop(locator, options.timeout, "selectOption", [descriptors, force, out](ActionTarget t) {
    return select_act(descriptors, force, out, std::move(t));
  });
  auto done = co_await std::move(select);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Moved out only after the loop succeeded; a failed loop returns its error and drops the values.
  co_return std::move(*out);
}

// Builds the function once; it is called with the element as `this`. The backslash put into "</"
// makes it "<\/", which a script string reads as the same text. In JSON that pair can occur only
// inside a string, so the escape never lands on syntax.
std::string event_script(const std::string& type, const std::optional<Json>& init) {
  std::string init_text = init ? init->dump() : std::string("{}");
  // A closing tag inside the init must not end a script block it may be written into.
  for (std::size_t at = init_text.find("</"); at != std::string::npos; at = init_text.find("</", at + 3))
    init_text.insert(at + 1, "\\");
  // Object.assign lets later sources win: an init of {"bubbles":false} turns bubbling off and
  // keeps the other two defaults. The type picks the constructor, since fields such as clientX or
  // key are only taken over by the matching event class. Unlisted types, and touch types where
  // TouchEvent does not exist, become a plain Event.
  return fmt::format(
      "function() {{ var type = '{}'; var init = Object.assign({{bubbles: true, cancelable: true, composed: true}}, "
      "{}); var ev; if (['click','dblclick','mousedown','mouseup','mouseenter','mouseleave','mousemove','mouseover','"
      "mouseout','contextmenu','auxclick'].includes(type)) {{ ev = new MouseEvent(type, init); }} else if "
      "(['keydown','keyup','keypress'].includes(type)) {{ ev = new KeyboardEvent(type, init); }} else if "
      "(['touchstart','touchend','touchmove','touchcancel'].includes(type) && typeof TouchEvent !== 'undefined') {{ ev "
      "= new TouchEvent(type, init); }} else if "
      "(['pointerdown','pointerup','pointermove','pointerover','pointerout','pointerenter','pointerleave','"
      "pointercancel','gotpointercapture','lostpointercapture'].includes(type)) {{ ev = new PointerEvent(type, init); "
      "}} else if (['dragstart','drag','dragenter','dragleave','dragover','drop','dragend'].includes(type)) {{ ev = new "
      "DragEvent(type, init); }} else if (['focus','blur','focusin','focusout'].includes(type)) {{ ev = new "
      "FocusEvent(type, init); }} else if (['input','beforeinput'].includes(type)) {{ ev = new InputEvent(type, init); "
      "}} else if (type === 'wheel') {{ ev = new WheelEvent(type, init); }} else if "
      "(['deviceorientation','deviceorientationabsolute'].includes(type)) {{ ev = new DeviceOrientationEvent(type, "
      "init); }} else {{ ev = new Event(type, init); }} this.dispatchEvent(ev); }}",
      escape_js_string(type), init_text);
}

// ---- drag and drop ---------------------------------------------------------------------

rt::Task<Result<Json>> element_box(AnyElement element, AnyPage page, std::string_view missing) {
  auto box = co_await element.call_js_fn_value(fmt::format(
      "function() {{ try {{ this.scrollIntoViewIfNeeded(); }} catch (e) {{ this.scrollIntoView(); }} var r = "
      "{}; var x = r.x; var y = r.y; {} return {{x: x, y: y, width: r.width, height: "
      "r.height, cut: __cut}}; }}",
      element_rect_script("this"), to_top_level_script("x", "y")));
  if (!box) co_return std::unexpected(std::move(box.error()));
  if (!*box) co_return std::unexpected(CoreError::backend(std::string(missing)));
  Json out = std::move(**box);
  // The page-side walk to the top level can report that it was cut short. Only then is the corner
  // placed by to_page_point; width and height stay as measured.
  if (auto corner = frame_point_of(out); corner && corner->cut) {
    auto placed = co_await to_page_point(std::move(page), std::move(element), *corner);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    out["x"] = placed->x;
    out["y"] = placed->y;
  }
  co_return out;
}

// The element resolved once, several matches of a strict locator reported as a strict-mode
// violation naming the locator's selector.
rt::Task<Result<AnyElement>> resolve_once(Locator locator) {
  auto element = co_await locator.resolve_element();
  // Errors other than several matches are passed on unchanged.
  if (!element) {
    if (auto count = strict_mode_violation(element.error()))
      co_return std::unexpected(CoreError::strict_mode_violation(locator.selector(), *count));
  }
  co_return element;
}

rt::Task<Result<void>> blur_task(Locator locator) {
  auto element = co_await resolve_once(locator);
  if (!element) co_return std::unexpected(std::move(element.error()));
  (void)co_await element->call_js_fn("function() { this.blur(); }");
  co_return Result<void>{};
}

// Fields with select() use it, others fall back to a range over the whole value. An element with
// neither is only focused. The outcome of the script is ignored, so only a failed look-up is
// reported.
rt::Task<Result<void>> select_text_task(Locator locator) {
  auto element = co_await resolve_once(locator);
  if (!element) co_return std::unexpected(std::move(element.error()));
  (void)co_await element->call_js_fn(
      "function() { this.focus(); if (this.select) { this.select(); } else if (this.setSelectionRange) { "
      "this.setSelectionRange(0, this.value ? this.value.length : 0); } }");
  co_return Result<void>{};
}

rt::Task<Result<void>> scroll_task(Locator locator) {
  auto element = co_await resolve_once(locator);
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return co_await element->scroll_into_view();
}

// Finds both elements and boxes before any mouse input, so a missing target fails while nothing
// has been pressed yet.
rt::Task<Result<void>> drag_steps(Locator source, Locator target, DragAndDropOptions options,
                                  rt::Clock::time_point deadline, std::uint64_t timeout) {
  auto from = co_await resolve_once(source);
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = co_await resolve_once(target);
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto from_box = co_await element_box(*from, source.page().backend(), "no source bounding box");
  if (!from_box) co_return std::unexpected(std::move(from_box.error()));
  auto to_box = co_await element_box(*to, target.page().backend(), "no target bounding box");
  if (!to_box) co_return std::unexpected(std::move(to_box.error()));
  const Point a = box_point(*from_box, options.source_position);
  const Point b = box_point(*to_box, options.target_position);
  // A trial ends here, after both elements were found and measured, so it still reports a missing
  // or ambiguous one.
  if (options.trial.value_or(false)) co_return Result<void>();
  // No input leaves once the deadline has passed: a page that answered late gets no drag.
  if (rt::Clock::now() >= deadline) co_return std::unexpected(CoreError::timeout(timeout, "dragTo"));
  // Without a step count the drag is asked for in a single step.
  co_return co_await source.page().backend().drag_and_drop(a.x, a.y, b.x, b.y, options.steps.value_or(1));
}

// The drag ends by its own time-out, else the page's default: on a page too busy to answer,
// the element look-ups are cut off there, before any input was sent.
rt::Task<Result<void>> drag_to_task(Locator source, Locator target, DragAndDropOptions options) {
  // Read before `source` is moved into the steps below.
  const std::uint64_t timeout = options.timeout.value_or(source.page().default_timeout());
  const auto deadline = navigation_deadline(timeout);
  auto steps = drag_steps(std::move(source), std::move(target), std::move(options), deadline, timeout);
  auto bounded = co_await rt::with_deadline(deadline, std::move(steps));
  // Two layers of failure: the outer one means that the deadline cut the steps off, the inner one
  // is the steps' own result and is returned as it is. Both time-outs carry the same number and
  // text, so callers cannot tell them apart.
  if (!bounded) co_return std::unexpected(CoreError::timeout(timeout, "dragTo"));
  co_return std::move(*bounded);
}

// ---- files -----------------------------------------------------------------------------

rt::Task<Result<void>> set_input_files_task(Locator locator, InputFiles files, SetInputFilesOptions options) {
  Result<std::vector<std::string>> paths;
  if (const auto* payloads = std::get_if<InputFiles::Payloads>(&files.value)) {
    auto folder = locator.page().backend().upload_folder();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    // The lambda owns copies of the folder path and the payloads, because it runs as a blocking
    // task apart from this coroutine. Writing files here directly would hold up the other tasks of
    // the runtime.
    auto writer = [dir = folder->path(), list = payloads->payloads] { return write_upload_payloads(dir, list); };
    paths = co_await rt::spawn_blocking(std::move(writer));
  } else {
    // Anything that is not payloads must hold paths: std::get throws on any other alternative.
    auto checker = [list = std::get<InputFiles::Paths>(files.value).paths] { return checked_upload_paths(list); };
    paths = co_await rt::spawn_blocking(std::move(checker));
  }
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  auto set = loop(locator, options.timeout, "setInputFiles",
                  [list = std::move(*paths)](ActionTarget t) { return files_act(list, std::move(t)); });
  co_return co_await std::move(set);
}

// Prepares everything that can fail without the page first, meaning the files, the data and their
// serialisation. It then resolves the element once and plays the whole drop in a single script
// call.
rt::Task<Result<void>> drop_task(Locator locator, std::optional<InputFiles> files,
                                 std::map<std::string, std::string> data, DropOptions options) {
  Json payloads = Json::array();
  if (files) {
    auto reader = [files = std::move(*files)] { return drop_payloads(files); };
    auto read = co_await rt::spawn_blocking(std::move(reader));
    if (!read) co_return std::unexpected(std::move(read.error()));
    payloads = std::move(*read);
  }
  Json entries = Json::array();
  // The map keeps the types sorted and each one once, so no setData call replaces the value of an
  // earlier one.
  for (auto& [type, value] : data) entries.push_back({{"mimeType", type}, {"value", value}});
  bool alt = false, ctrl = false, meta = false, shift = false;
  for (Modifier m : options.modifiers) {
    switch (m.value()) {
      case Modifier::Alt: alt = true; break;
      case Modifier::Control:
      // "ControlOrMeta" counts as Control here, whatever the platform.
      case Modifier::ControlOrMeta: ctrl = true; break;
      case Modifier::Meta: meta = true; break;
      case Modifier::Shift: shift = true; break;
    }
  }
  // Null tells the script to use the centre. With a box at x 50 and a width of 200, null gives
  // clientX 150, while a position with x 10 gives 60.
  Json position = nullptr;
  if (options.position) {
    position = {{"x", finite_or_null(options.position->x)}, {"y", finite_or_null(options.position->y)}};
  }
  Json arg{{"payloads", std::move(payloads)},
           {"data", std::move(entries)},
           {"modifiers", {{"alt", alt}, {"ctrl", ctrl}, {"meta", meta}, {"shift", shift}}},
           {"position", std::move(position)}};
  std::string arg_text;
  try {
    // The strict handler throws on text that is not valid UTF-8, for example a data value with a
    // lone byte FF. The exception becomes an error result here, before the element is resolved or
    // any event is fired.
    arg_text = arg.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    co_return std::unexpected(CoreError::backend(fmt::format("failed to serialise drop payload: {}", e.what())));
  }
  auto element = co_await resolve_once(locator);
  if (!element) co_return std::unexpected(std::move(element.error()));
  // The events share one DataTransfer, as in a real drag. dispatchEvent returns false when a
  // handler called preventDefault, which is how a target accepts a drop; a true result for
  // dragover therefore ends with dragleave and no drop. The argument is inserted as a format
  // value, so its braces are not read as placeholders.
  auto answer = co_await element->call_js_fn_value(fmt::format(
      "function() {{ const arg = {}; "
      "if (!this.isConnected || this.nodeType !== 1) return 'error:notconnected'; "
      "if (typeof this.scrollIntoViewIfNeeded === 'function') this.scrollIntoViewIfNeeded(); else "
      "this.scrollIntoView(); "
      "const r = this.getBoundingClientRect(); "
      "const x = arg.position ? r.x + arg.position.x : r.x + r.width / 2; "
      "const y = arg.position ? r.y + arg.position.y : r.y + r.height / 2; "
      "const dt = new DataTransfer(); "
      "for (const p of arg.payloads) {{ const bin = atob(p.buffer); const bytes = new Uint8Array(bin.length); "
      "for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i); "
      "dt.items.add(new File([bytes], p.name, {{ type: p.mimeType }})); }} "
      "for (const d of arg.data) dt.setData(d.mimeType, d.value); "
      "const fire = (type) => {{ const ev = new DragEvent(type, {{ bubbles: true, cancelable: true, composed: true, "
      "clientX: x, clientY: y, altKey: arg.modifiers.alt, ctrlKey: arg.modifiers.ctrl, metaKey: arg.modifiers.meta, "
      "shiftKey: arg.modifiers.shift, dataTransfer: dt }}); return this.dispatchEvent(ev); }}; "
      "fire('dragenter'); "
      "if (fire('dragover')) {{ fire('dragleave'); return 'not-accepted'; }} "
      "fire('drop'); return 'accepted'; }}",
      arg_text));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Each status the script can return is mapped to a result; an answer of another kind or text
  // falls through to the last error.
  if (*answer && (*answer)->is_string()) {
    const auto& status = (*answer)->get_ref<const std::string&>();
    if (status == "accepted") co_return Result<void>();
    if (status == "not-accepted")
      co_return std::unexpected(CoreError::backend(
          "Drop target did not accept the drop -- its dragover handler did not call preventDefault()"));
    if (status == "error:notconnected")
      co_return std::unexpected(CoreError::backend("Drop target element is not connected to the document"));
  }
  co_return std::unexpected(CoreError::backend("drop did not return a recognised status"));
}

}  // namespace

rt::Task<Result<void>> Locator::click(ClickActionOptions options) const {
  // Copied out first: the order in which the arguments below are evaluated is not fixed, so
  // reading options.timeout beside the move of `options` could read a moved-from object.
  const auto timeout = options.timeout;
  return loop(*this, timeout, "click", [options = std::move(options)](ActionTarget t) {
    return click_act(options, std::move(t));
  });
}

rt::Task<Result<void>> Locator::dblclick(DblClickActionOptions options) const {
  const auto timeout = options.timeout;
  // The conversion happens once, when the lambda is built; each pass then gets a copy of the
  // finished click options.
  return loop(*this, timeout, "dblclick", [options = click_of(std::move(options))](ActionTarget t) {
    return click_act(options, std::move(t));
  });
}

rt::Task<Result<void>> Locator::fill(std::string value, FillOptions options) const {
  return loop(*this, options.timeout, "fill", [value = std::move(value), force = options.force.value_or(false)](
                                                  ActionTarget t) { return fill_act(value, force, std::move(t)); });
}

rt::Task<Result<void>> Locator::type_text(std::string text, TypeOptions options) const {
  // Created outside the act, so that it outlasts a single pass; inside, every retry would type
  // from the beginning.
  auto progress = std::make_shared<TypeProgress>();
  // Split before `text` is moved into the lambda. The lambda keeps both forms, because the delay
  // decides which of them is sent.
  progress->characters = characters_of(text);
  return loop(*this, options.timeout, "type",
              [text = std::move(text), delay = options.delay.value_or(0), progress](ActionTarget t) {
                return type_act(text, delay, progress, std::move(t));
              });
}

rt::Task<Result<void>> Locator::press(std::string key, PressOptions options) const {
  return loop(*this, options.timeout, "press", [key = std::move(key), delay = options.delay.value_or(0)](
                                                   ActionTarget t) { return press_act(key, delay, std::move(t)); });
}

rt::Task<Result<void>> Locator::hover(ActionOptions options) const {
  const auto timeout = options.timeout;
  return loop(*this, timeout, "hover",
              [options = std::move(options)](ActionTarget t) { return pointer_act(false, options, std::move(t)); });
}

rt::Task<Result<void>> Locator::tap(ActionOptions options) const {
  const auto timeout = options.timeout;
  return loop(*this, timeout, "tap",
              [options = std::move(options)](ActionTarget t) { return pointer_act(true, options, std::move(t)); });
}

rt::Task<Result<void>> Locator::set_checked(bool checked, CheckOptions options) const {
  const auto timeout = options.timeout;
  // The context text is "check" for unchecking as well.
  return loop(*this, timeout, "check", [checked, options = std::move(options)](ActionTarget t) {
    return check_act(checked, options, std::move(t));
  });
}

rt::Task<Result<std::vector<std::string>>> Locator::select_option(std::vector<SelectOptionValue> values,
                                                                  SelectOptionOptions options) const {
  return select_option_task(*this, std::move(values), std::move(options));
}

rt::Task<Result<void>> Locator::dispatch_event(std::string type, std::optional<Json> init,
                                               DispatchEventOptions options) const {
  // The script is built once, before the loop starts, so each pass dispatches the same event type
  // and init.
  return loop(*this, options.timeout, "dispatchEvent", [script = event_script(type, init)](ActionTarget t) {
    return script_act(script, std::move(t));
  });
}

rt::Task<Result<void>> Locator::drag_to(Locator target, DragAndDropOptions options) const {
  return drag_to_task(*this, std::move(target), std::move(options));
}

rt::Task<Result<void>> Locator::set_input_files(InputFiles files, SetInputFilesOptions options) const {
  return set_input_files_task(*this, std::move(files), std::move(options));
}

rt::Task<Result<void>> Locator::drop(std::optional<InputFiles> files, std::map<std::string, std::string> data,
                                     DropOptions options) const {
  return drop_task(*this, std::move(files), std::move(data), std::move(options));
}

rt::Task<Result<void>> Locator::clear() const {
  return loop(*this, std::nullopt, "clear", [](ActionTarget t) {
    // Without the page-side helper the value is set directly, and setting a value from script
    // fires no input or change event by itself.
    return script_act("function() { if (window.__zq) window.__zq.clearAndDispatch(this); else { this.value = ''; } }",
                      std::move(t));
  });
}

rt::Task<Result<void>> Locator::right_click() const {
  return loop(*this, std::nullopt, "right_click", [](ActionTarget t) { return right_click_act(std::move(t)); });
}

// These three run outside the action loop. Each passes a copy of the locator into its coroutine,
// so the task stays valid if this object is destroyed before it ends.
rt::Task<Result<void>> Locator::blur() const { return blur_task(*this); }
rt::Task<Result<void>> Locator::select_text() const { return select_text_task(*this); }
rt::Task<Result<void>> Locator::scroll_into_view_if_needed() const { return scroll_task(*this); }

}  // namespace kestrune
