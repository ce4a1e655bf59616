// Page methods that send raw input by page coordinates and key names, without the Mouse and
// Keyboard objects, and typing into the element a selector finds in the main frame.
#include <node_api.h>

#include <functional>
#include <optional>
#include <string>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "input_args.hpp"
#include "page/keyboard.hpp"
#include "page/mouse.hpp"

namespace kestrune::binding {

namespace {

// Turns JavaScript calls into mouse and keyboard operations on a page. Each handler reads its
// arguments during the call, so a bad one is reported before any input is requested, and then
// returns a closure that starts the operation later. Closures hold copies of the page and the
// arguments, since they outlive the call. All of them except the one for typing go through
// input_in_order with the page. Where a count is optional, act_with_count takes the signed number,
// a default and the message for a negative one.
rt::Task<Result<void>> click_at_point(Page page, double x, double y) { return page.click_at(x, y); }
rt::Task<Result<void>> move_to_point(Page page, double x, double y) { return Mouse(page).move_to(x, y); }
rt::Task<Result<void>> wheel_by(Page page, double delta_x, double delta_y) { return Mouse(page).wheel(delta_x, delta_y); }

// clickAt, moveMouse and mouseWheel: two numbers handed to the operation.
template <rt::Task<Result<void>> (*Operation)(Page, double, double)>
napi_value page_two_number_method(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto numbers = read_input_numbers<2>(call);
        if (!numbers) return std::unexpected(std::move(numbers.error()));
        // Operation is a template argument, so the closure captures only the page and the two
        // numbers.
        return input_in_order(self->page, [page = self->page, n = *numbers]() { return Operation(page, n[0], n[1]); });
      },
      js_undefined);
}

napi_value page_click_at_opts(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 4, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<JsFactory<void>> {
        // Takes the first two arguments as x and y; the button and the count therefore start at
        // index 2.
        auto point = read_input_numbers<2>(call);
        if (!point) return std::unexpected(std::move(point.error()));
        auto button = read_string(call.env, call.arg(2));
        if (!button) return std::unexpected(std::move(button.error()));
        // Read as signed so that a negative count can be told apart. Read as unsigned 32-bit, -1
        // would wrap to 4294967295 and pass for a huge click count.
        auto count = read_optional<read_i32>(call.env, call.arg(3));
        if (!count) return std::unexpected(std::move(count.error()));
        return input_in_order(self->page, [page = self->page, p = *point, button = std::move(*button), count = *count]() {
          // The std::function type is written out to give the closure the form handed to
          // act_with_count, which supplies the count as an optional unsigned number.
          std::function<rt::Task<Result<void>>(std::optional<std::uint32_t>)> click =
              [page, p, button](std::optional<std::uint32_t> n) { return page.click_at_opts(p[0], p[1], button, n.value_or(1)); };
          // The default of 1 stands here and in value_or above; a change to one needs the same
          // change to the other.
          return act_with_count(count, 1, "click_count must be non-negative", std::move(click));
        });
      },
      js_undefined);
}

// Takes its parameters by value, so the coroutine owns the mouse and the button name across its
// suspensions.
rt::Task<Result<void>> press_button_at(Mouse mouse, double x, double y, std::optional<std::string> button, bool down) {
  auto moved = co_await mouse.move_to(x, y);
  // A failed move ends the operation with its error, so no button is pressed or released at a
  // point the mouse did not reach.
  if (!moved) co_return moved;
  if (down) co_return co_await mouse.down(std::move(button));
  co_return co_await mouse.up(std::move(button));
}

// mouseDown and mouseUp: a move to the point, then the press or release there.
template <bool Down>
napi_value page_mouse_button(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 3, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto point = read_input_numbers<2>(call);
        if (!point) return std::unexpected(std::move(point.error()));
        // The button may be left out here, unlike in clickAtOpts. An absent one is passed down as
        // an empty optional, and no default is chosen in this file.
        auto button = read_optional<read_string>(call.env, call.arg(2));
        if (!button) return std::unexpected(std::move(button.error()));
        // The closure is not mutable, so each run copies the button name out of it and leaves the
        // captured one intact.
        return input_in_order(self->page, [page = self->page, p = *point, button = std::move(*button)]() {
          return press_button_at(Mouse(page), p[0], p[1], button, Down);
        });
      },
      js_undefined);
}

napi_value page_move_mouse_smooth(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 5, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<JsFactory<void>> {
        // Four numbers make two points: e[0] and e[1] are the first, e[2] and e[3] the second. The
        // step count follows at index 4.
        auto ends = read_input_numbers<4>(call);
        if (!ends) return std::unexpected(std::move(ends.error()));
        auto steps = read_optional<read_i32>(call.env, call.arg(4));
        if (!steps) return std::unexpected(std::move(steps.error()));
        return input_in_order(self->page, [page = self->page, e = *ends, steps = *steps]() {
          // For moveMouseSmooth(0, 0, 100, 50) without steps, an empty optional reaching this
          // closure gives 10 steps through value_or.
          std::function<rt::Task<Result<void>>(std::optional<std::uint32_t>)> move =
              [page, e](std::optional<std::uint32_t> n) { return page.move_mouse_smooth(e[0], e[1], e[2], e[3], n.value_or(10)); };
          // As with the click count, the 10 here and the one in value_or must stay equal, and a
          // negative number is what the message is for.
          return act_with_count(steps, 10, "steps must be non-negative", std::move(move));
        });
      },
      js_undefined);
}

napi_value page_press_key(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto key = read_string(call.env, call.arg(0));
        if (!key) return std::unexpected(std::move(key.error()));
        // The Keyboard is made when the closure runs, not during the JavaScript call; until then
        // only the page and the key name are kept.
        return input_in_order(self->page, [page = self->page, key = std::move(*key)]() { return Keyboard(page).press(key); });
      },
      js_undefined);
}

rt::Task<Result<void>> type_into_main_frame(Page page, std::string selector, std::string text,
                                            kestrune::TypeOptions options) {
  // The main frame is looked up when the task runs, so typing goes to the frame the page has then,
  // not the one it had when JavaScript made the call. A failed lookup ends the task before any
  // text is typed.
  auto frame = page.main_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await frame->type_text(std::move(selector), std::move(text), std::move(options));
}

napi_value page_type_text(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 3, [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto text = read_string(call.env, call.arg(1));
        if (!text) return std::unexpected(std::move(text.error()));
        // Reads the binding's own option record; to_core below turns it, left out or not, into the
        // core type that type_into_main_frame takes.
        auto options = read_optional_record<TypeOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        // This closure is returned without input_in_order, so typing by selector is not placed in
        // the sequence the other methods here ask for.
        return [page = self->page, selector = std::move(*selector), text = std::move(*text),
                options = to_core(std::move(*options))]() { return type_into_main_frame(page, selector, text, options); };
      },
      js_undefined);
}

// The paired entries share code: clickAt, mouseWheel and moveMouse differ only in the operation
// given to the template, mouseDown and mouseUp only in its flag. An operation added to the first
// group must have the same signature.
const ClassDeclaration<PageRecord> page_input_methods("Page", {
                                                                  method("clickAt", page_two_number_method<click_at_point>),
                                                                  method("clickAtOpts", page_click_at_opts),
                                                                  method("mouseDown", page_mouse_button<true>),
                                                                  method("mouseUp", page_mouse_button<false>),
                                                                  method("mouseWheel", page_two_number_method<wheel_by>),
                                                                  method("moveMouse", page_two_number_method<move_to_point>),
                                                                  method("moveMouseSmooth", page_move_mouse_smooth),
                                                                  method("pressKey", page_press_key),
                                                                  method("typeText", page_type_text),
                                                              });

}  // namespace

}  // namespace kestrune::binding
