// The JavaScript class ElementHandle: a page element held by the library. Reads, queries
// and evaluations run script with the element as first argument; actions run as locator
// actions on a marker the element carries meanwhile.
#include <node_api.h>

#include <functional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_args.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/frame_cache.hpp"
#include "handle_calls.hpp"
#include "util/debug_text.hpp"
#include "values/capture.hpp"

namespace kestrune::binding {

namespace {

// ---- method shapes -------------------------------------------------------------------------

// A method without arguments (any given are ignored): `op(handle)` is its task.
template <class Op, class Convert>
napi_value element_no_args(napi_env env, napi_callback_info info, Op op, Convert convert) {
  // The body keeps the shared wrapper, so `*self` is still there when `op` starts. The task type
  // is deduced from `op` itself, which lets this one shape serve operations that yield text,
  // flags, frames or nothing. The coroutines used with it take the handle by value, so their
  // frames own a copy across every suspension.
  return async_method<ElementHandle>(
      env, info, 0,
      [op](Call&, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<decltype(op(*self))()>> {
        return [self, op]() { return op(*self); };
      },
      convert);
}

// A method of one value read by `Read` and options of record O.
template <auto Read, class O, class Op, class Convert>
napi_value element_value_and_options(napi_env env, napi_callback_info info, Op op, Convert convert) {
  // The calls to `Read` and `op` inside decltype are not evaluated; they just name the task type.
  // What `Read` yields must therefore be acceptable to `op` as its second argument.
  return async_method<ElementHandle>(
      env, info, 2,
      [op](Call& call, std::shared_ptr<ElementHandle> self)
          -> JsResult<std::function<decltype(op(*self, *Read(call.env, call.arg(0)), std::optional<O>()))()>> {
        // Arguments are read from left to right, so when both are bad the error is about the
        // value, not the options.
        auto value = Read(call.env, call.arg(0));
        if (!value) return std::unexpected(std::move(value.error()));
        auto options = read_optional_record<O>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // The lambda is not mutable, so its captures are const while it runs. An `op` that takes
        // them by value gets copies it can move from, and the captures stay intact.
        return [self, value = std::move(*value), options = std::move(*options), op]() { return op(*self, value, options); };
      },
      convert);
}

// A method of options of record O alone.
template <class O, class Op, class Convert>
napi_value element_options_only(napi_env env, napi_callback_info info, Op op, Convert convert) {
  return async_method<ElementHandle>(
      env, info, 1,
      [op](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<decltype(op(*self, std::optional<O>()))()>> {
        // With no value in front, the options are argument 0 here, not 1 as in the shape above.
        auto options = read_optional_record<O>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        return [self, options = std::move(*options), op]() { return op(*self, options); };
      },
      convert);
}

// A method of one string (a selector or a name): `op(handle, text)` is its task.
template <class Op, class Convert>
napi_value element_text_arg(napi_env env, napi_callback_info info, Op op, Convert convert) {
  return async_method<ElementHandle>(
      env, info, 1,
      [op](Call& call, std::shared_ptr<ElementHandle> self)
          -> JsResult<std::function<decltype(op(*self, std::string()))()>> {
        // The string is required: a failed read returns its error before any script is built.
        auto text = read_string(call.env, call.arg(0));
        if (!text) return std::unexpected(std::move(text.error()));
        return [self, text = std::move(*text), op]() { return op(*self, text); };
      },
      convert);
}

// Has the two-parameter form, environment and value, in which the `Read` template parameter is
// called.
JsResult<std::string> read_element_text(napi_env env, napi_value value) { return read_string(env, value); }
// Brings read_input_files into the two-parameter form `Read` needs by fixing its third argument,
// the method name.
JsResult<InputFiles> read_element_files(napi_env env, napi_value value) { return read_input_files(env, value, "setInputFiles"); }

// Converter for querySelector: no match becomes null instead of an error.
JsResult<napi_value> element_to_js_or_null(napi_env env, std::optional<ElementHandle> handle) {
  if (!handle) return js_null(env);
  return element_handle_to_js(env, std::move(*handle));
}

JsResult<napi_value> handle_to_js(napi_env env, JSHandle handle) { return js_handle_to_js(env, std::move(handle)); }

// Quotes text as a JSON string, which JavaScript reads as a string literal. A selector such as
// a[name="q"] becomes "a[name=\"q\"]", so its quotes cannot end the literal early. The text must
// be valid UTF-8, because dump() throws on anything else by default.
std::string json_literal(const std::string& text) { return nlohmann::json(text).dump(); }

// ---- reads -------------------------------------------------------------------------------

// The value of a fixed function of the element.
rt::Task<Result<SerializedValue>> element_read(ElementHandle self, std::string script) {
  // `true` marks the script as a function, so it is called with the element rather than just
  // evaluated. These scripts need no second input, hence the undefined argument.
  auto read = self.handle().evaluate(std::move(script), true, JSHandle::undefined_argument());
  co_return co_await std::move(read);
}

bool is_null_or_undefined(const SerializedValue& value) {
  // Both values arrive as the Special kind, which can hold other values too, so the kind is tested
  // first and the value after it.
  const auto* special = value.get_if<SerializedValue::Special>();
  return special != nullptr && (special->value == SpecialValue::Null || special->value == SpecialValue::Undefined);
}

// A string, or none for any other value.
rt::Task<Result<std::optional<std::string>>> element_optional_text(ElementHandle self, std::string script) {
  auto value = co_await element_read(std::move(self), std::move(script));
  // An error from the page stays an error; it is not turned into "none".
  if (!value) co_return std::unexpected(std::move(value.error()));
  // An attribute that is missing reads as null in the page and ends as none, while one written as
  // disabled="" is a string and comes back as "".
  if (const auto* text = value->get_if<SerializedValue::Str>()) co_return std::optional<std::string>(text->value);
  co_return std::optional<std::string>();
}

// A string; null and undefined read as ""; anything else is refused naming `name`.
rt::Task<Result<std::string>> element_text(ElementHandle self, std::string script, std::string name) {
  auto value = co_await element_read(std::move(self), std::move(script));
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (const auto* text = value->get_if<SerializedValue::Str>()) co_return text->value;
  // Some elements lack the property altogether. An SVG element has no innerText, for instance, so
  // the script yields undefined and the caller gets "".
  if (is_null_or_undefined(*value)) co_return std::string();
  co_return std::unexpected(CoreError::evaluation(fmt::format("{}: expected string, got {}", name, debug_text(*value))));
}

// The kind of element is checked in the page, so a wrong one shows up as an error thrown by the
// script, and element_text passes it on. Element names are upper case in HTML documents, which is
// why the comparisons are too. An empty value falls through `||` to ''.
constexpr std::string_view kInputValueScript =
    "el => {if (el.nodeName === 'INPUT' || el.nodeName === 'TEXTAREA' || el.nodeName === 'SELECT') return el.value || "
    "'';throw new Error('Node is not an HTMLInputElement or HTMLTextAreaElement or HTMLSelectElement');}";

// Four zeros count as "no box", which is what an element that is not rendered reports. An empty
// element that is laid out elsewhere still has one: x 10, y 20, width 0, height 0 is returned as a
// box.
constexpr std::string_view kBoundingBoxScript =
    "el => {const r = el.getBoundingClientRect();if (r.width === 0 && r.height === 0 && r.x === 0 && r.y === 0) "
    "return null;return {x: r.x, y: r.y, width: r.width, height: r.height};}";

// The fields match the keys of the object the script above returns. The zeros remain for a key
// that is absent or does not hold a plain number.
struct ElementBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

rt::Task<Result<std::optional<ElementBox>>> bounding_box_of(ElementHandle self) {
  auto value = co_await element_read(std::move(self), std::string(kBoundingBoxScript));
  if (!value) co_return std::unexpected(std::move(value.error()));
  // The script's null becomes none. This test must come before the object test below, which would
  // report null as an unexpected type.
  if (is_null_or_undefined(*value)) co_return std::optional<ElementBox>();
  const auto* object = value->get_if<SerializedValue::Object>();
  if (object == nullptr)
    co_return std::unexpected(CoreError::evaluation(fmt::format("boundingBox: expected object, got {}", debug_text(*value))));
  ElementBox box;
  // Entries are matched by key, so their order does not matter and unknown keys are ignored.
  for (const auto& entry : object->entries) {
    const auto* number = entry.v.get_if<SerializedValue::Number>();
    if (number == nullptr) continue;
    if (entry.k == "x") box.x = number->value;
    if (entry.k == "y") box.y = number->value;
    if (entry.k == "width") box.width = number->value;
    if (entry.k == "height") box.height = number->value;
  }
  co_return std::optional<ElementBox>(box);
}

// The frame whose document holds a connected element; none for a detached one.
rt::Task<Result<std::optional<Frame>>> owner_frame_of(ElementHandle self) {
  // `self` is copied, not moved, because it is needed again for owner_frame. The `!!` turns
  // whatever the chain yields into a plain boolean, so the Bool test below covers a null element
  // as well.
  auto connected = co_await element_read(self, "el => !!(el && el.isConnected && el.ownerDocument)");
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  const auto* flag = connected->get_if<SerializedValue::Bool>();
  // A value that is not a boolean is treated like false: the element counts as detached and there
  // is no frame.
  if (flag == nullptr || !flag->value) co_return std::optional<Frame>();
  // A second trip to the page, made for a connected element. If it fails, for example because
  // things changed in between, its error is returned and not "none".
  auto frame = co_await self.owner_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return std::optional<Frame>(std::move(*frame));
}

// ---- queries -----------------------------------------------------------------------------

std::string query_all_script(const std::string& selector) {
  // Array.from makes a real array, so a `$$eval` function can use map or filter on it, and
  // element_query_all can take it apart by its properties. No match gives an empty array, not an
  // error.
  return fmt::format("el => Array.from(el.querySelectorAll({}))", json_literal(selector));
}

rt::Task<Result<std::optional<ElementHandle>>> element_query(ElementHandle self, std::string selector) {
  std::string script = fmt::format("el => el.querySelector({})", json_literal(selector));
  // Asks for a handle and not a value, because an element has to stay in the page and be referred
  // to from here.
  auto found = co_await self.handle().evaluate_handle(std::move(script), true, JSHandle::undefined_argument());
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A selector without a match yields null, from which no element can be made. The handle that
  // holds this null is then released and the answer is none. On a match it is left undisposed for
  // the element that is returned.
  if (auto element = element_from_remote(*found)) co_return std::optional<ElementHandle>(std::move(*element));
  (void)co_await found->dispose();
  co_return std::optional<ElementHandle>();
}

rt::Task<Result<std::vector<ElementHandle>>> element_query_all(ElementHandle self, std::string selector) {
  // One handle for the whole array comes first; its properties then give a handle for each member.
  auto array = co_await self.handle().evaluate_handle(query_all_script(selector), true, JSHandle::undefined_argument());
  if (!array) co_return std::unexpected(std::move(array.error()));
  // The result is not checked yet. The array handle must be released first, and an early return
  // here would leave it held in the page.
  auto properties = co_await array->get_properties();
  std::vector<ElementHandle> out;
  if (properties) {
    // The elements are collected in the order the properties arrive. A property that is not an
    // element, such as an array's length, has a handle of its own, which is released at once
    // because nobody else will do it.
    for (auto& [key, handle] : *properties) {
      if (auto element = element_from_remote(handle)) {
        out.push_back(std::move(*element));
      } else {
        (void)co_await handle.dispose();
      }
    }
  }
  (void)co_await array->dispose();
  // Reported at this point because the array is released by now. With failed properties the loop
  // did not run, so no element handles are lost.
  if (!properties) co_return std::unexpected(std::move(properties.error()));
  co_return out;
}

// Runs the caller's function on what `script` found (a function given as text is called);
// the found handle is released whatever the outcome.
rt::Task<Result<SerializedValue>> element_eval_on(ElementHandle self, std::string script, HandleEvaluation call) {
  // When the finding script throws, as for `$eval` without a match, there is no handle yet, so
  // returning straight away leaks nothing.
  auto found = co_await self.handle().evaluate_handle(std::move(script), true, JSHandle::undefined_argument());
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Left empty, so evaluate is told neither that the text is a function nor that it is not.
  // Element evaluation, in contrast, passes on the flag it read.
  std::optional<bool> open;
  // The outcome is kept in a variable instead of being returned, so that the found handle can be
  // released first. `call` is this coroutine's own copy, which is why its parts can be moved out.
  auto value = co_await found->evaluate(std::move(call.function.text), open, std::move(call.arg));
  (void)co_await found->dispose();
  // Carries either the value or the error of the caller's function; a failed release does not
  // replace it.
  co_return value;
}

// ---- capture -----------------------------------------------------------------------------

std::optional<ImageFormat> screenshot_format(const std::optional<std::string>& word) {
  // No word means PNG. The comparison is exact: "jpg" is accepted as another spelling of "jpeg",
  // but "PNG" in capitals is not recognised and gives none.
  if (!word || *word == "png") return ImageFormat::Png;
  if (*word == "jpeg" || *word == "jpg") return ImageFormat::Jpeg;
  if (*word == "webp") return ImageFormat::Webp;
  return std::nullopt;
}

// Fails with a BindingError, not a CoreError, since the refusal of a format word arises here in
// the binding. Core errors are converted on the way out so that both kinds leave in one type.
rt::Task<std::expected<Bytes, BindingError>> screenshot_of(ElementHandle self, std::optional<std::string> word) {
  auto format = screenshot_format(word);
  // Reading `*word` is valid here: a missing word was mapped to PNG, so none can come only from a
  // word that was given. The format is judged before the handle, so a bad word is reported even on
  // a disposed one.
  if (!format) co_return std::unexpected(BindingError(napi_generic_failure, fmt::format("invalid screenshot format: {}", *word)));
  // Both checks come before element() is used. A disposed handle in a detached frame is reported
  // as disposed, because that test is first.
  if (self.is_disposed()) co_return std::unexpected(js_error_from_core(disposed_handle_error()));
  if (self.handle().in_detached_frame()) co_return std::unexpected(js_error_from_core(frame_detached_error()));
  auto bytes = co_await self.element().screenshot(*format);
  if (!bytes) co_return std::unexpected(js_error_from_core(bytes.error()));
  co_return std::move(*bytes);
}

rt::Task<Result<void>> element_scroll_into_view(ElementHandle self) {
  // The same two checks in the same order as for a screenshot, so both methods report a dead
  // handle alike. Here core errors are returned unconverted.
  if (self.is_disposed()) co_return std::unexpected(disposed_handle_error());
  if (self.handle().in_detached_frame()) co_return std::unexpected(frame_detached_error());
  co_return co_await self.element().scroll_into_view();
}

// A fixed function run for its effect.
rt::Task<Result<void>> element_run(ElementHandle self, std::string script) {
  // The value the script returns is dropped; just its failure matters. This turns a read into a
  // task without a result, which js_undefined can convert.
  auto done = co_await element_read(std::move(self), std::move(script));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>{};
}

// Focus comes first, then one of three ways to select. Editable content has no select(), so it
// gets a range over its contents, after old ranges are removed because a browser may ignore a
// second one. Fields use select(), or setSelectionRange from 0 to the length of the value. An
// element that offers none of these is just focused.
constexpr std::string_view kSelectTextScript =
    "el => { if (!el) return; el.focus(); if (el.isContentEditable) { const sel = document.getSelection(); if (sel) { "
    "sel.removeAllRanges(); const r = document.createRange(); r.selectNodeContents(el); sel.addRange(r); } } else if "
    "(typeof el.select === 'function') { el.select(); } else if (typeof el.setSelectionRange === 'function') { "
    "el.setSelectionRange(0, el.value ? el.value.length : 0); } }";

// ---- members -----------------------------------------------------------------------------

napi_value element_click(napi_env env, napi_callback_info info) {
  return element_options_only<ClickOptions>(
      env, info,
      [](const ElementHandle& h, std::optional<ClickOptions> o) {
        // `act` copies the handle instead of keeping the reference `h`, so it does not rely on the
        // wrapper when act_converted runs it with the core options.
        auto act = [h](ClickActionOptions core) { return h.click(std::move(core)); };
        return act_converted<ClickActionOptions>(ClickOptions::to_core(std::move(o)), std::move(act));
      },
      js_undefined);
}
napi_value element_dblclick(napi_env env, napi_callback_info info) {
  return element_options_only<DblClickOptions>(
      env, info,
      [](const ElementHandle& h, std::optional<DblClickOptions> o) {
        // Takes the same route as click, but with a core options record of its own.
        auto act = [h](DblClickActionOptions core) { return h.dblclick(std::move(core)); };
        return act_converted<DblClickActionOptions>(DblClickOptions::to_core(std::move(o)), std::move(act));
      },
      js_undefined);
}
napi_value element_hover(napi_env env, napi_callback_info info) {
  return element_options_only<HoverOptions>(
      env, info,
      [](const ElementHandle& h, std::optional<HoverOptions> o) {
        // The core side is the plain ActionOptions record, which tap uses as well.
        auto act = [h](ActionOptions core) { return h.hover(std::move(core)); };
        return act_converted<ActionOptions>(HoverOptions::to_core(std::move(o)), std::move(act));
      },
      js_undefined);
}
napi_value element_tap(napi_env env, napi_callback_info info) {
  return element_options_only<TapOptions>(
      env, info,
      [](const ElementHandle& h, std::optional<TapOptions> o) {
        auto act = [h](ActionOptions core) { return h.tap(std::move(core)); };
        // Tap has no conversion of its own here. Its options are cast to HoverOptions and go
        // through that conversion; options that were not given stay absent instead of becoming an
        // empty record.
        std::optional<HoverOptions> hover;
        if (o) hover = static_cast<HoverOptions>(*o);
        return act_converted<ActionOptions>(HoverOptions::to_core(std::move(hover)), std::move(act));
      },
      js_undefined);
}
// The second argument is the options record. `value` is the operation's own copy, so moving it on
// leaves the captured text untouched.
napi_value element_fill(napi_env env, napi_callback_info info) {
  return element_value_and_options<read_element_text, FillOptions>(
      env, info,
      [](const ElementHandle& h, std::string value, std::optional<FillOptions> o) { return h.fill(std::move(value), to_core(std::move(o))); },
      js_undefined);
}
napi_value element_type_str(napi_env env, napi_callback_info info) {
  return element_value_and_options<read_element_text, TypeOptions>(
      env, info,
      [](const ElementHandle& h, std::string text, std::optional<TypeOptions> o) { return h.type_str(std::move(text), to_core(std::move(o))); },
      js_undefined);
}
napi_value element_press(napi_env env, napi_callback_info info) {
  return element_value_and_options<read_element_text, PressOptions>(
      env, info,
      [](const ElementHandle& h, std::string key, std::optional<PressOptions> o) { return h.press(std::move(key), to_core(std::move(o))); },
      js_undefined);
}
// The wanted state is the first argument and options the second, as in setChecked(true, options).
// check and uncheck have the state in their name and take options first.
napi_value element_set_checked(napi_env env, napi_callback_info info) {
  return element_value_and_options<read_bool, CheckOptions>(
      env, info,
      [](const ElementHandle& h, bool checked, std::optional<CheckOptions> o) { return h.set_checked(checked, to_core(std::move(o))); },
      js_undefined);
}
napi_value element_check(napi_env env, napi_callback_info info) {
  return element_options_only<CheckOptions>(
      env, info, [](const ElementHandle& h, std::optional<CheckOptions> o) { return h.check(to_core(std::move(o))); }, js_undefined);
}
napi_value element_uncheck(napi_env env, napi_callback_info info) {
  return element_options_only<CheckOptions>(
      env, info, [](const ElementHandle& h, std::optional<CheckOptions> o) { return h.uncheck(to_core(std::move(o))); }, js_undefined);
}
// Both the values and the options are converted to core types when the task starts. The result is
// a list of strings handed to script, while fill or press resolve with undefined.
napi_value element_select_option(napi_env env, napi_callback_info info) {
  return element_value_and_options<read_select_option_values, SelectOptionOptions>(
      env, info,
      [](const ElementHandle& h, std::vector<SelectOptionValue> values, std::optional<SelectOptionOptions> o) {
        return h.select_option(to_core(std::move(values)), to_core(std::move(o)));
      },
      strings_to_js);
}
// The files are read by read_element_files during the call, so bad input is refused before the
// page is involved.
napi_value element_set_input_files(napi_env env, napi_callback_info info) {
  return element_value_and_options<read_element_files, SetInputFilesOptions>(
      env, info,
      [](const ElementHandle& h, InputFiles files, std::optional<SetInputFilesOptions> o) {
        return h.set_input_files(std::move(files), to_core(std::move(o)));
      },
      js_undefined);
}
// Three arguments fit none of the shapes above, so this method reads them itself: the event type,
// optional JSON for the event and the options. The first bad one ends the call.
napi_value element_dispatch_event(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 3,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto type = read_string(call.env, call.arg(0));
        if (!type) return std::unexpected(std::move(type.error()));
        auto init = read_optional_json(call.env, call.arg(1));
        if (!init) return std::unexpected(std::move(init.error()));
        auto options = read_optional_record<DispatchEventOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        // The options are converted once, as the body is built, so the body just passes on
        // finished core values. It calls through `self`, which keeps the wrapper alive until then.
        return [self, type = std::move(*type), init = std::move(*init), options = to_core(std::move(*options))]() {
          return self->dispatch_event(type, init, options);
        };
      },
      js_undefined);
}
napi_value element_focus(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return element_run(h, "el => { el.focus(); }"); }, js_undefined);
}
// The script has to be turned into a std::string because the constant is a string view.
napi_value element_select_text(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return element_run(h, std::string(kSelectTextScript)); },
                         js_undefined);
}
napi_value element_scroll_into_view_if_needed(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return element_scroll_into_view(h); }, js_undefined);
}
napi_value element_screenshot(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 1,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<std::expected<Bytes, BindingError>>()>> {
        // The argument is the format word itself, as in screenshot("jpeg"), not an options record.
        // It is judged later, in screenshot_of, so an unknown word fails the task and not this
        // read.
        auto format = read_optional_string(call.env, call.arg(0));
        if (!format) return std::unexpected(std::move(format.error()));
        return [self, format = std::move(*format)]() { return screenshot_of(*self, format); };
      },
      [](napi_env env, Bytes bytes) { return bytes_to_js(env, bytes); });
}
// Goes straight to the handle's dispose without testing whether it was disposed before.
napi_value element_dispose(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return h.dispose(); }, js_undefined);
}

napi_value element_text_content(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return element_optional_text(h, "el => el.textContent"); },
                         optional_text_to_js);
}
napi_value element_get_attribute(napi_env env, napi_callback_info info) {
  return element_text_arg(
      env, info,
      [](const ElementHandle& h, const std::string& name) {
        // The name is built into the script as a literal: for data-id the page runs el =>
        // el.getAttribute("data-id"). A missing attribute reaches script as null.
        return element_optional_text(h, fmt::format("el => el.getAttribute({})", json_literal(name)));
      },
      optional_text_to_js);
}
napi_value element_inner_html(napi_env env, napi_callback_info info) {
  // The last string is the name used in the error text, so a wrong type reads "innerHTML: expected
  // string, got ...".
  return element_no_args(env, info, [](const ElementHandle& h) { return element_text(h, "el => el.innerHTML", "innerHTML"); },
                         text_to_js);
}
napi_value element_inner_text(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return element_text(h, "el => el.innerText", "innerText"); },
                         text_to_js);
}
napi_value element_input_value(napi_env env, napi_callback_info info) {
  // The script throws for anything but an input, textarea or select, so "" means an empty field
  // and not a wrong element.
  return element_no_args(
      env, info, [](const ElementHandle& h) { return element_text(h, std::string(kInputValueScript), "inputValue"); }, text_to_js);
}
napi_value element_bounding_box(napi_env env, napi_callback_info info) {
  return element_no_args(env, info, [](const ElementHandle& h) { return bounding_box_of(h); },
                         [](napi_env env, std::optional<ElementBox> box) { return bounding_box_to_js(env, box); });
}

template <auto State>
napi_value element_state(napi_env env, napi_callback_info info) {
  // `State` is a pointer to a member function, so one body serves isVisible, isChecked and the
  // other state methods. It must be callable on a const handle and yield a task of a boolean.
  return element_no_args(env, info, [](const ElementHandle& h) { return (h.*State)(); }, bool_to_js);
}

napi_value element_owner_frame(napi_env env, napi_callback_info info) {
  // Goes through owner_frame_of and not directly to the handle, so a detached element gives no
  // frame instead of an error.
  return element_no_args(env, info, [](const ElementHandle& h) { return owner_frame_of(h); },
                         [](napi_env env, std::optional<Frame> frame) { return frame_to_js(env, std::move(frame)); });
}
napi_value element_content_frame(napi_env env, napi_callback_info info) {
  // Needs no check for a connected element first; the optional frame comes from the handle as it
  // is.
  return element_no_args(env, info, [](const ElementHandle& h) { return h.content_frame(); },
                         [](napi_env env, std::optional<Frame> frame) { return frame_to_js(env, std::move(frame)); });
}

// Finds the first match inside this element and gives null when there is none, unlike `$eval`,
// which fails.
napi_value element_query_selector(napi_env env, napi_callback_info info) {
  return element_text_arg(
      env, info, [](const ElementHandle& h, const std::string& selector) { return element_query(h, selector); },
      element_to_js_or_null);
}
napi_value element_query_selector_all(napi_env env, napi_callback_info info) {
  return element_text_arg(
      env, info, [](const ElementHandle& h, const std::string& selector) { return element_query_all(h, selector); },
      element_handles_to_js);
}

// `$eval` and `$$eval`: `script_of(selector)` finds what the caller's function receives.
template <std::string (*ScriptOf)(const std::string&)>
napi_value element_eval_on_selector(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 3,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<Result<SerializedValue>>()>> {
        // The arguments are the selector, the function and its optional argument. The selector is
        // read first, so its error wins.
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto read = read_handle_evaluation(call.env, call.arg(1), call.arg(2));
        if (!read) return std::unexpected(std::move(read.error()));
        // The finding script is made now, while the selector is at hand. `script` and `read` are
        // const in the body, so element_eval_on receives copies that it may move from.
        return [self, script = ScriptOf(*selector), read = std::move(*read)]() { return element_eval_on(*self, script, read); };
      },
      serialized_to_js);
}

std::string query_one_or_throw_script(const std::string& selector) {
  // The literal is used twice, once to search and once in the error message. Doubled braces are
  // how fmt writes a single brace; the two plain pairs take the literal. Throwing on a missing
  // element keeps null away from the caller's function, which can rely on getting an element.
  std::string literal = json_literal(selector);
  return fmt::format(
      "el => {{ const r = el.querySelector({}); if (!r) throw new Error('failed to find element matching selector ' + "
      "{}); return r; }}",
      literal, literal);
}

napi_value element_evaluate(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 2,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<Result<SerializedValue>>()>> {
        // The function is argument 0 and its own argument is 1, both read during the call because
        // they are JavaScript values.
        auto read = read_handle_evaluation(call.env, call.arg(0), call.arg(1));
        if (!read) return std::unexpected(std::move(read.error()));
        return [self, read = std::move(*read)]() {
          // Passes on whether the caller gave a function or text. The wrapped handle is what the
          // function receives first.
          return self->handle().evaluate(read.function.text, read.function.is_function, read.arg);
        };
      },
      serialized_to_js);
}
napi_value element_evaluate_handle(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 2,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<Result<JSHandle>>()>> {
        auto read = read_handle_evaluation(call.env, call.arg(0), call.arg(1));
        if (!read) return std::unexpected(std::move(read.error()));
        return [self, read = std::move(*read)]() {
          // The same call as evaluate, except that the result stays in the page and script gets a
          // handle to it, which it has to dispose of when done.
          return self->handle().evaluate_handle(read.function.text, read.function.is_function, read.arg);
        };
      },
      handle_to_js);
}

// The waits read their time-out as milliseconds (none: the page's default, 0: no limit).
JsResult<std::optional<std::uint64_t>> read_wait_timeout(napi_env env, napi_value value) {
  // Two levels are in play: the outer result tells whether the argument was readable, the inner
  // optional whether a time-out was given. An unreadable one is an error and does not fall back to
  // the default.
  auto timeout = read_optional_f64(env, value);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  return optional_millis(*timeout);
}

// The second argument is a bare number, as in waitForSelector("li", 500), not an options record.
napi_value element_wait_for_selector(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 2,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<Result<ElementHandle>>()>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto timeout = read_wait_timeout(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        // `*timeout` removes just the outer result, so an absent time-out still reaches the wait
        // as none.
        return [self, selector = std::move(*selector), timeout = *timeout]() { return self->wait_for_selector(selector, timeout); };
      },
      [](napi_env env, ElementHandle handle) { return element_handle_to_js(env, std::move(handle)); });
}
napi_value element_wait_for_element_state(napi_env env, napi_callback_info info) {
  return async_method<ElementHandle>(
      env, info, 2,
      [](Call& call, std::shared_ptr<ElementHandle> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        // Any string is accepted at this point; the state word is handed to wait_for_element_state
        // as it was given.
        auto state = read_string(call.env, call.arg(0));
        if (!state) return std::unexpected(std::move(state.error()));
        auto timeout = read_wait_timeout(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        return [self, state = std::move(*state), timeout = *timeout]() { return self->wait_for_element_state(state, timeout); };
      },
      js_undefined);
}

// Synchronous, so script gets the plain handle at once and not a promise. The ElementHandle is not
// used up by this.
napi_value element_as_js_handle(napi_env env, napi_callback_info info) {
  return sync_method<ElementHandle>(env, info, 0,
                                    [](Call& call, ElementHandle& self) { return js_handle_to_js(call.env, self.handle()); });
}
// Registered with `getter`, so script reads handle.isDisposed without parentheses, unlike
// isVisible and its kin, which are methods.
napi_value element_is_disposed(napi_env env, napi_callback_info info) {
  return sync_method<ElementHandle>(env, info, 0,
                                    [](Call& call, ElementHandle& self) { return js_boolean(call.env, self.is_disposed()); });
}

// Lets an ElementHandle be passed as an argument to an evaluated function. None means "not an
// element handle", which leaves the value to be read in some other way.
std::optional<SerializedArgument> element_handle_argument(napi_env env, napi_value value) {
  // The class is tested before unwrapping, because this reader may be offered any JavaScript
  // value.
  if (!is_instance<ElementHandle>(env, value)) return std::nullopt;
  auto self = unwrap_this<ElementHandle>(env, value);
  // A failed unwrap is also answered with none, so its error is not reported from here.
  if (!self) return std::nullopt;
  return handle_as_argument((*self)->handle());
}

// Ties script names to callbacks. `$eval` and `$$eval` share one template and differ in the
// finding script alone: one throws without a match, the other yields an empty array.
const ClassDeclaration<ElementHandle> element_handle_class(
    "ElementHandle", {
                         method("$", element_query_selector),
                         method("$$", element_query_selector_all),
                         method("$$eval", element_eval_on_selector<query_all_script>),
                         method("$eval", element_eval_on_selector<query_one_or_throw_script>),
                         method("asJsHandle", element_as_js_handle),
                         method("boundingBox", element_bounding_box),
                         method("check", element_check),
                         method("click", element_click),
                         method("contentFrame", element_content_frame),
                         method("dblclick", element_dblclick),
                         method("dispatchEvent", element_dispatch_event),
                         method("dispose", element_dispose),
                         method("evaluate", element_evaluate),
                         method("evaluateHandle", element_evaluate_handle),
                         method("fill", element_fill),
                         method("focus", element_focus),
                         method("getAttribute", element_get_attribute),
                         method("hover", element_hover),
                         method("innerHtml", element_inner_html),
                         method("innerText", element_inner_text),
                         method("inputValue", element_input_value),
                         method("isChecked", element_state<&ElementHandle::is_checked>),
                         method("isDisabled", element_state<&ElementHandle::is_disabled>),
                         getter("isDisposed", element_is_disposed),
                         method("isEditable", element_state<&ElementHandle::is_editable>),
                         method("isEnabled", element_state<&ElementHandle::is_enabled>),
                         method("isHidden", element_state<&ElementHandle::is_hidden>),
                         method("isVisible", element_state<&ElementHandle::is_visible>),
                         method("ownerFrame", element_owner_frame),
                         method("press", element_press),
                         method("screenshot", element_screenshot),
                         method("scrollIntoViewIfNeeded", element_scroll_into_view_if_needed),
                         method("selectOption", element_select_option),
                         method("selectText", element_select_text),
                         method("setChecked", element_set_checked),
                         method("setInputFiles", element_set_input_files),
                         method("tap", element_tap),
                         method("textContent", element_text_content),
                         method("typeStr", element_type_str),
                         method("uncheck", element_uncheck),
                         method("waitForElementState", element_wait_for_element_state),
                         method("waitForSelector", element_wait_for_selector),
                     });

// The comma expression runs the registration and then gives `true`, so that a namespace-scope
// constant can carry the call. It happens during static initialisation, without anyone having to
// call a set-up function.
const bool element_handle_argument_registered = (register_handle_argument_reader(element_handle_argument), true);

}  // namespace

JsResult<napi_value> element_handle_to_js(napi_env env, ElementHandle handle) { return to_js(env, std::move(handle)); }

// Keeps the order of the vector. An empty vector gives an empty array, not null.
JsResult<napi_value> element_handles_to_js(napi_env env, std::vector<ElementHandle> handles) {
  napi_value array = nullptr;
  // The length is set up front, as it is known; the loop then fills each index from 0 to size - 1.
  if (auto s = napi_create_array_with_length(env, handles.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < handles.size(); ++i) {
    // Each handle is moved into its own JavaScript object, so its vector slot is no longer usable
    // afterwards.
    auto instance = element_handle_to_js(env, std::move(handles[i]));
    // The first failure ends the conversion: script gets the error and not a half-filled array,
    // and the handles not yet converted go away with the vector.
    if (!instance) return instance;
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
