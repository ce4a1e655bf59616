// The JavaScript class Mouse: the pointer of one page. Every instance drives the page's
// one mouse position, kept by the core page, so two instances of a page share it. The
// page's `mouse` getter makes a new instance on every read.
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
#include "page/mouse.hpp"

namespace kestrune::binding {

namespace {

// A negative click count counts as none given.
std::optional<std::uint32_t> mouse_click_count(const MouseClickOptions& options) {
  // The sign is tested before the cast because an unsigned count cannot hold a negative value: -1
  // becomes nullopt, while 0 and 2 pass through as given.
  if (!options.click_count || *options.click_count < 0) return std::nullopt;
  return static_cast<std::uint32_t>(*options.click_count);
}

// click and dblclick: a point and the optional options.
template <bool Double>
napi_value mouse_click_method(napi_env env, napi_callback_info info) {
  // The arguments are x, y and the options at index 2. All are read before the input is queued,
  // and the queued lambda holds copies of the mouse, point and options, so it needs no JavaScript
  // value when it runs.
  return async_method<Mouse>(
      env, info, 3, [](Call& call, std::shared_ptr<Mouse> self) -> JsResult<Factory<void>> {
        auto point = read_input_numbers<2>(call);
        if (!point) return std::unexpected(std::move(point.error()));
        auto options = read_optional_record<MouseClickOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        const MouseClickOptions given = options->value_or(MouseClickOptions{});
        return input_in_order(self->page(), [mouse = *self, point = *point, given]() {
          // A double click has no count parameter, so a click count in the options is read but has
          // no effect there; button and delay apply to both forms.
          if constexpr (Double) return mouse.dblclick(point[0], point[1], given.button, optional_millis(given.delay));
          else return mouse.click(point[0], point[1], given.button, mouse_click_count(given), optional_millis(given.delay));
        });
      },
      js_undefined);
}

// down and up: the button of the optional options, at the page's mouse position; sent
// from this thread at once where it can be.
template <bool Down>
napi_value mouse_button_method(napi_env env, napi_callback_info info) {
  // Holds what both ways of sending the button need, so the arguments are read only once.
  struct Input {
    Mouse mouse;
    std::optional<std::string> button;
  };
  // The first lambda reads the arguments into an Input. The second tries the immediate start and
  // only borrows that Input, which leaves it whole for the third, which consumes it to build the
  // ordered task.
  return startable_method<void, Mouse>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Mouse> self) -> JsResult<Input> {
        auto options = read_optional_record<MouseClickOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        std::optional<std::string> button = *options ? (*options)->button : std::nullopt;
        return Input{*self, std::move(button)};
      },
      [](Input& input, const auto& make_settle) {
        return input.mouse.start_button(Down, input.button, [&] { return make_settle(); });
      },
      [](Input&& input) -> Factory<void> {
        // The page is taken in a statement of its own because the next one moves the mouse into
        // the lambda, and C++ does not fix the order in which call arguments are evaluated.
        Page page = input.mouse.page();
        return input_in_order(std::move(page), [mouse = std::move(input.mouse), button = std::move(input.button)]() {
          if constexpr (Down) return mouse.down(button);
          else return mouse.up(button);
        });
      },
      js_undefined);
}

napi_value mouse_move(napi_env env, napi_callback_info info) {
  return async_method<Mouse>(
      env, info, 3, [](Call& call, std::shared_ptr<Mouse> self) -> JsResult<JsFactory<void>> {
        auto point = read_input_numbers<2>(call);
        if (!point) return std::unexpected(std::move(point.error()));
        auto steps = read_optional<read_i32>(call.env, call.arg(2));
        if (!steps) return std::unexpected(std::move(steps.error()));
        // The step count travels on still signed, so that act_with_count can answer a negative one
        // with the message given below. Converting it here would lose the sign.
        return input_in_order(self->page(), [mouse = *self, point = *point, steps = *steps]() {
          // Receives the count already unsigned, or nullopt. Mouse and point are captured by value
          // because the move may run after the enclosing lambda has returned.
          std::function<rt::Task<Result<void>>(std::optional<std::uint32_t>)> move =
              [mouse, point](std::optional<std::uint32_t> count) { return mouse.move_to(point[0], point[1], count); };
          return act_with_count(steps, std::nullopt, "steps must be non-negative", std::move(move));
        });
      },
      js_undefined);
}

// Both numbers are scroll distances, not a position, and are required; no options are read. The
// wheel goes through the same per-page ordering as the clicks and moves.
napi_value mouse_wheel(napi_env env, napi_callback_info info) {
  return async_method<Mouse>(
      env, info, 2, [](Call& call, std::shared_ptr<Mouse> self) -> JsResult<Factory<void>> {
        auto delta = read_input_numbers<2>(call);
        if (!delta) return std::unexpected(std::move(delta.error()));
        return input_in_order(self->page(), [mouse = *self, delta = *delta]() { return mouse.wheel(delta[0], delta[1]); });
      },
      js_undefined);
}

// The template flags pick the variant: true means dblclick for the click method and down for the
// button method, so swapping them would compile and exchange the behaviour.
const ClassDeclaration<Mouse> mouse_class("Mouse", {
                                                      method("click", mouse_click_method<false>),
                                                      method("dblclick", mouse_click_method<true>),
                                                      method("down", mouse_button_method<true>),
                                                      method("move", mouse_move),
                                                      method("up", mouse_button_method<false>),
                                                      method("wheel", mouse_wheel),
                                                  });

// Adds the getter to the class named "Page", whose main method table is declared in page.cpp; the
// name string and the PageRecord type have to agree with that table.
const ClassDeclaration<PageRecord> page_mouse_getter("Page", {getter("mouse", page_device<Mouse>)});

}  // namespace

}  // namespace kestrune::binding
