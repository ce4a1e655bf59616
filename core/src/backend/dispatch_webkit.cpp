/*
 * Carries page, element and input operations to WebKit, either by awaiting a method of WebKitPage
 * or WebKitElement or by sending protocol messages and mouse or key events over the session that
 * page.current_route() gives. Failures travel back as the unexpected side of Result; a raw send
 * reports its own error type, which into_core_error() converts first. The webkit_ functions are
 * coroutines that take their arguments by value, so the data lives in the coroutine frame across
 * suspensions, where a reference could dangle. Gestures made of several mouse or key events keep
 * one session throughout and stop at the first event that fails.
 */
#include "backend/dispatch_webkit.hpp"

#include <algorithm>
#include <cmath>

#include "backend/webkit/connection.hpp"
#include "backend/webkit/input.hpp"
#include "values/keys.hpp"
#include "util/json.hpp"

namespace kestrune {

// Three outcomes are kept apart: a failed evaluation is an error, a value that is not a string is
// an empty optional, and an empty title is an optional that holds an empty string.
rt::Task<Result<std::optional<std::string>>> webkit_title(WebKitPage page) {
  auto value = co_await page.evaluate_value("document.title");
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (auto text = json::as_str(*value)) co_return std::optional<std::string>(std::string(*text));
  co_return std::optional<std::string>();
}

rt::Task<Result<void>> webkit_ensure_engine(WebKitPage page) { co_return co_await page.ensure_engine(); }

// The engine is started before its name is handed out, so an expression that splices the name in
// finds the object defined. The text must stay equal to kEngineHandle and to the property the
// start-up script returns.
rt::Task<Result<std::string>> webkit_engine_handle(WebKitPage page) {
  auto engine = co_await page.ensure_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return std::string("window.__zq");
}

rt::Task<Result<nlohmann::json>> webkit_evaluate(WebKitPage page, std::string expression) {
  co_return co_await page.evaluate_value(std::move(expression));
}

rt::Task<Result<nlohmann::json>> webkit_evaluate_in_frame(WebKitPage page, std::string expression, std::string frame_id) {
  co_return co_await page.evaluate_value_in_frame(std::move(expression), std::move(frame_id));
}

rt::Task<Result<AnyElement>> webkit_evaluate_to_element(WebKitPage page, std::string expression,
                                                        std::optional<std::string> frame_id) {
  auto element = co_await page.evaluate_to_element(std::move(expression), std::move(frame_id));
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return AnyElement(AnyElement::WebKit{std::move(*element)});
}

// The order of arguments changes on the way: page.call_utility takes the two flags before args and
// handles. An unset is_function is passed on unset.
rt::Task<Result<UtilityResult>> webkit_call_utility(WebKitPage page, std::optional<std::string> frame_id,
                                                    std::string expression, std::vector<SerializedValue> args,
                                                    std::vector<UtilityHandle> handles,
                                                    std::optional<bool> is_function, bool return_by_value) {
  co_return co_await page.call_utility(std::move(frame_id), std::move(expression), is_function, return_by_value,
                                       std::move(args), std::move(handles));
}

rt::Task<Result<void>> webkit_release_object(WebKitPage page, std::string object_id) {
  // The double braces make an object with one member, since nlohmann::json reads a list of
  // string-keyed pairs as an object.
  nlohmann::json params = {{"objectId", std::move(object_id)}};
  auto released = co_await page.current_route().send("Runtime.releaseObject", std::move(params));
  if (!released) co_return std::unexpected(released.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<std::vector<AxNode>>> webkit_accessibility_tree(WebKitPage page, std::int32_t max_depth) {
  co_return co_await page.accessibility_tree(max_depth);
}

// Runs the function for its effect: what it returns is dropped, and only success or the error
// comes back. webkit_element_call_value hands the value on instead.
rt::Task<Result<void>> webkit_element_call(WebKitElement element, std::string function_declaration) {
  auto called = co_await element.call_function(std::move(function_declaration), false);
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return Result<void>{};
}

rt::Task<Result<std::optional<nlohmann::json>>> webkit_element_call_value(WebKitElement element,
                                                                          std::string function_declaration) {
  co_return co_await element.call_function_value(std::move(function_declaration));
}

rt::Task<Result<void>> webkit_element_scroll_into_view(WebKitElement element) {
  co_return co_await webkit_element_call(std::move(element),
                                         "(el) => el.scrollIntoView({block: 'center', inline: 'center'})");
}

// ---- Settings.

rt::Task<Result<void>> webkit_emulate_media(WebKitPage page, MediaRecord media) {
  co_return co_await page.emulate_media(std::move(media));
}

rt::Task<Result<void>> webkit_set_extra_http_headers(WebKitPage page, std::map<std::string, std::string> headers) {
  co_return co_await page.set_extra_http_headers(std::move(headers));
}

rt::Task<Result<std::string>> webkit_add_init_script(WebKitPage page, std::string source) {
  co_return co_await page.add_init_script(std::move(source));
}

rt::Task<Result<void>> webkit_remove_init_script(WebKitPage page, std::string id) {
  co_return co_await page.remove_init_script(std::move(id));
}

// ---- Input.

namespace {

// A button that is neither right nor middle counts as left.
std::string click_button_name(MouseButton button) {
  if (button == MouseButton::Right) return "right";
  if (button == MouseButton::Middle) return "middle";
  return "left";
}

// JSON has no NaN or infinity, so a coordinate or delta that is not finite goes out as null.
nlohmann::json finite_or_null_json(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

// An unknown button name falls back to "left" here, whereas webkit_pointer_button passes the name
// on as it is. Delay and modifiers keep the defaults of WebKitClick.
rt::Task<Result<void>> webkit_click_at(WebKitPage page, double x, double y, std::string button, uint32_t click_count) {
  WebKitClick click;
  click.button = button == "right" || button == "middle" ? button : "left";
  click.click_count = click_count;
  co_return co_await webkit_click(page.current_route(), x, y, std::move(click));
}

rt::Task<Result<void>> webkit_action_click(WebKitPage page, double x, double y, ActionClick action) {
  WebKitClick click;
  click.button = click_button_name(action.button);
  click.click_count = action.click_count;
  click.delay_ms = action.delay_ms;
  click.modifiers = webkit_modifier_bits(action.modifiers);
  co_return co_await webkit_click(page.current_route(), x, y, std::move(click));
}

rt::Task<Result<void>> webkit_pointer_move(WebKitPage page, double x, double y, std::vector<Modifier> modifiers) {
  // The two zeros are the button mask and the click count, which come before the modifiers in this
  // call.
  co_return co_await webkit_mouse_event(page.current_route(), "move", "none", x, y, 0, 0,
                                        webkit_modifier_bits(modifiers));
}

rt::Task<Result<void>> webkit_tap(WebKitPage page, double x, double y, std::vector<Modifier> modifiers) {
  nlohmann::json params = {{"x", finite_or_null_json(x)}, {"y", finite_or_null_json(y)},
                           {"modifiers", webkit_modifier_bits(modifiers)}};
  auto sent = co_await page.current_route().send("Input.dispatchTapEvent", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

// Moves to the source, presses the left button, moves to the target in equal steps and releases.
// With 4 steps from x 0 to x 100, the moves after the press go to 25, 50, 75 and 100.
rt::Task<Result<void>> webkit_drag_and_drop(WebKitPage page, double source_x, double source_y, double target_x,
                                            double target_y, uint32_t steps) {
  const WebKitSession session = page.current_route();
  auto r = co_await webkit_mouse_event(session, "move", "none", source_x, source_y, 0, 0, 0);
  if (!r) co_return r;
  r = co_await webkit_mouse_event(session, "down", "left", source_x, source_y, 1, 1, 0);
  if (!r) co_return r;
  // At least one move must run: with 0 steps the loop would be skipped and the button released at
  // the target without a drag towards it.
  const uint32_t n = steps < 1 ? 1 : steps;
  for (uint32_t i = 1; i <= n; ++i) {
    // t runs from 1/n to 1; 0 is left out because the pointer is already at the source. The cast
    // is needed, as integer division would give 0 for each step but the last.
    const double t = static_cast<double>(i) / n;
    r = co_await webkit_mouse_event(session, "move", "left", source_x + (target_x - source_x) * t,
                                    source_y + (target_y - source_y) * t, 1, 0, 0);
    if (!r) co_return r;
  }
  // The release takes the target itself rather than the interpolated point, so rounding cannot
  // shift it. The mask is back to 0, while the click count is 1 as at the press.
  co_return co_await webkit_mouse_event(session, "up", "left", target_x, target_y, 0, 1, 0);
}

rt::Task<Result<void>> webkit_pointer_button(WebKitPage page, PointerButtonEvent event, std::string button, double x,
                                             double y, uint32_t click_count) {
  const bool press = event == PointerButtonEvent::Press;
  // The mask tells which button is down after the event: 2, 4 or 1 for a press of right, middle or
  // left, 0 for other names and for a release. It is worked out before button is moved into the
  // call.
  uint32_t mask = 0;
  if (press) mask = button == "right" ? 2 : button == "middle" ? 4 : button == "left" ? 1 : 0;
  co_return co_await webkit_mouse_event(page.current_route(), press ? "down" : "up", std::move(button), x, y, mask,
                                        click_count, 0);
}

rt::Task<Result<void>> webkit_mouse_wheel(WebKitPage page, double delta_x, double delta_y) {
  const WebKitSession session = page.current_route();
  // The scrolling tree is brought up to date first; its failure does not stop the wheel.
  auto updated = co_await session.send("Page.updateScrollingState", nlohmann::json::object());
  (void)updated;
  nlohmann::json params = {{"x", 0}, {"y", 0}, {"deltaX", finite_or_null_json(delta_x)},
                           {"deltaY", finite_or_null_json(delta_y)}, {"modifiers", 0}};
  auto sent = co_await session.send("Input.dispatchWheelEvent", std::move(params));
  // Only the wheel message decides the result.
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_insert_text(WebKitPage page, std::string text) {
  nlohmann::json params = {{"text", std::move(text)}};
  auto sent = co_await page.current_route().send("Page.insertText", std::move(params));
  if (!sent) co_return std::unexpected(sent.error().into_core_error());
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_press_modifiers(WebKitPage page, std::vector<Modifier> modifiers, bool press) {
  const WebKitSession session = page.current_route();
  // Keys are released in the opposite order to the press, so they nest: Control then Shift going
  // down, Shift then Control coming up.
  if (!press) std::reverse(modifiers.begin(), modifiers.end());
  for (const auto& m : modifiers) {
    // webkit_modifier_bits takes a sequence, hence the array of one. Each keyDown carries its own
    // modifier's bit alone, and each keyUp carries 0.
    const Modifier one[] = {m};
    auto r = co_await webkit_key_event(session, press ? "keyDown" : "keyUp", std::string(m.key()),
                                       press ? webkit_modifier_bits(one) : 0);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> webkit_send_key(WebKitPage page, std::string type, std::string key) {
  co_return co_await webkit_key_event(page.current_route(), std::move(type), std::move(key), 0);
}

// Presses the leading keys in order, then the last key down and up, then releases the leading keys
// in reverse. "Control+Shift+A" gives Control, Shift and A down, then A, Shift and Control up.
rt::Task<Result<void>> webkit_press_key(WebKitPage page, std::string key_text) {
  // Held keys and the main key, joined by "+"; a single character is always one key.
  std::vector<std::string> parts;
  if (is_single_character(key_text)) {
    parts.push_back(key_text);
  } else {
    std::size_t start = 0;
    for (;;) {
      auto plus = key_text.find('+', start);
      // A "+" at the very end belongs to the key instead of separating. "Control++" splits at its
      // first "+" into "Control", and the rest, "+", is the main key. This branch also takes an
      // empty text, so parts has at least one entry and parts.back() is valid.
      if (plus == std::string::npos || plus + 1 == key_text.size()) {
        parts.push_back(key_text.substr(start));
        break;
      }
      parts.push_back(key_text.substr(start, plus - start));
      start = plus + 1;
    }
  }
  const WebKitSession session = page.current_route();
  uint32_t held = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // The bit is set before the event goes out, so a modifier's own keyDown already reports it as
    // held, and later keys see all bits gathered so far.
    held |= modifier_bit(parts[i]);
    auto r = co_await webkit_key_event(session, "keyDown", parts[i], held);
    if (!r) co_return r;
  }
  auto down = co_await webkit_key_event(session, "keyDown", parts.back(), held);
  if (!down) co_return down;
  auto up = co_await webkit_key_event(session, "keyUp", parts.back(), held);
  if (!up) co_return up;
  // Starts at the key just before the main one. The test compares before it decrements, so the
  // unsigned index stops at 0 and a lone key releases nothing here. Each bit is cleared first, so
  // the keyUp reports only what is still held.
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    held &= ~modifier_bit(parts[i]);
    auto r = co_await webkit_key_event(session, "keyUp", parts[i], held);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace kestrune
