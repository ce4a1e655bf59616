// The JavaScript class Keyboard: the keys of one page, sent to whichever element has the
// keyboard focus. The page's `keyboard` getter makes a new instance on every read.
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

namespace kestrune::binding {

namespace {

// An absent `delay` stays empty and is not turned into 0 here.
struct KeyDelayOptions {
  std::optional<double> delay;
  static constexpr std::string_view kName = "KeyDelayOptions";
  // Ties each JavaScript property name to its member and to the reader that checks its type; a new
  // option needs an entry here as well as a member.
  static constexpr auto fields() { return std::tuple{field("delay", &KeyDelayOptions::delay, read_f64)}; }
};

struct KeyTypeOptions {
  std::optional<double> delay;
  std::optional<bool> named_keys;
  static constexpr std::string_view kName = "KeyTypeOptions";
  static constexpr auto fields() {
    return std::tuple{field("delay", &KeyTypeOptions::delay, read_f64),
                      field("namedKeys", &KeyTypeOptions::named_keys, read_bool)};
  }
};

// down, up and insertText: one string argument handed to the keyboard operation.
template <auto Operation>
napi_value keyboard_text_method(napi_env env, napi_callback_info info) {
  // The operation is a template argument, so each instantiation is a plain callback that can be
  // registered without extra state.
  return async_method<Keyboard>(
      env, info, 1, [](Call& call, std::shared_ptr<Keyboard> self) -> JsResult<Factory<void>> {
        auto text = read_string(call.env, call.arg(0));
        if (!text) return std::unexpected(std::move(text.error()));
        // The Keyboard is copied into the task, which therefore does not depend on the JavaScript
        // instance. All five methods of the class hand their work to input_in_order with the page,
        // so a new one should take the same route.
        return input_in_order(self->page(), [keyboard = *self, text = std::move(*text)]() { return (keyboard.*Operation)(text); });
      },
      js_undefined);
}

napi_value keyboard_press(napi_env env, napi_callback_info info) {
  return async_method<Keyboard>(
      env, info, 2, [](Call& call, std::shared_ptr<Keyboard> self) -> JsResult<Factory<void>> {
        auto key = read_string(call.env, call.arg(0));
        if (!key) return std::unexpected(std::move(key.error()));
        auto options = read_optional_record<KeyDelayOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // Missing options and options without `delay` both come out as an empty value here.
        auto delay = optional_millis(*options ? (*options)->delay : std::nullopt);
        return input_in_order(self->page(), [keyboard = *self, key = std::move(*key), delay]() { return keyboard.press(key, delay); });
      },
      js_undefined);
}

napi_value keyboard_type(napi_env env, napi_callback_info info) {
  return async_method<Keyboard>(
      env, info, 2, [](Call& call, std::shared_ptr<Keyboard> self) -> JsResult<Factory<void>> {
        // The text is read before the options, so when both are bad the error for the text is the
        // one returned.
        auto text = read_string(call.env, call.arg(0));
        if (!text) return std::unexpected(std::move(text.error()));
        auto options = read_optional_record<KeyTypeOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // Missing options become a record with both fields empty, so the lines below need no
        // separate case for them.
        const KeyTypeOptions given = options->value_or(KeyTypeOptions{});
        // Only an explicit true turns named keys on.
        const bool named = given.named_keys == std::optional<bool>(true);
        // Everything the task needs is captured by value, since `given` and the argument values
        // end with this call.
        return input_in_order(self->page(), [keyboard = *self, text = std::move(*text), delay = optional_millis(given.delay), named]() {
          return keyboard.type_text(text, delay, named);
        });
      },
      js_undefined);
}

// down, insertText and up are instances of one template; press and type have their own functions
// because they also read options.
const ClassDeclaration<Keyboard> keyboard_class(
    "Keyboard", {
                    method("down", keyboard_text_method<&Keyboard::down>),
                    method("insertText", keyboard_text_method<&Keyboard::insert_text>),
                    method("press", keyboard_press),
                    method("type", keyboard_type),
                    method("up", keyboard_text_method<&Keyboard::up>),
                });

// This record belongs to Page and not to Keyboard: its callback is page_device instantiated for
// Keyboard.
const ClassDeclaration<PageRecord> page_keyboard_getter("Page", {getter("keyboard", page_device<Keyboard>)});

}  // namespace

}  // namespace kestrune::binding
