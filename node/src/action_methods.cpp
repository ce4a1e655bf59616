/*
 * Runs the element operations on a locator that has already been found. Pointer actions hand their
 * converted options, or the refusal, to act_converted; the other actions convert with to_core and
 * wrap the core's task in settled; reads go through read_op, which adds a time limit before
 * settled. On these paths a core error becomes a BindingError that rejects the promise. Dragging
 * stands apart because it needs two locators, either of which may have failed to resolve.
 */
#include "action_methods.hpp"

#include <nlohmann/json.hpp>

#include "page/bounded_read.hpp"

namespace kestrune::binding {

namespace {

// The core's outcome as the promise's: its errors carry their kind prefix.
template <class V>
OpTask<V> settled(rt::Task<Result<V>> task) {
  auto done = co_await std::move(task);
  if (!done) co_return std::unexpected(js_error_from_core(done.error()));
  // A void result has no value to move out, so the two cases need separate returns.
  if constexpr (std::is_void_v<V>) {
    co_return std::expected<void, BindingError>{};
  } else {
    co_return std::move(*done);
  }
}

// Turns a missing text into "" for the reads whose result is a plain string. An error stays in the
// core's form, because settled converts it later.
rt::Task<Result<std::string>> or_empty(rt::Task<Result<std::optional<std::string>>> text) {
  auto value = co_await std::move(text);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return value->value_or(std::string());
}

// Lets Tap use the same option conversion as Hover. Absent options stay absent.
std::optional<HoverOptions> as_hover(std::optional<TapOptions> options) {
  if (!options) return std::nullopt;
  return static_cast<HoverOptions>(*options);
}

}  // namespace

// Reads calls a reader with just the environment and the value, so these two wrappers give it that
// signature; the second also supplies the method name.
JsResult<std::string> read_text_arg(napi_env env, napi_value value) { return read_string(env, value); }
JsResult<InputFiles> read_files_arg(napi_env env, napi_value value) {
  return read_input_files(env, value, "setInputFiles");
}

namespace ops {

// The pointer actions convert their options in the task: an unknown button or modifier
// rejects before anything reaches the page.
OpTask<void> Click::run(Locator locator, Args args) {
  // The lambda holds its own copy of the locator and is moved into act_converted's task, so the
  // locator is still there while the click is awaited. If the options were refused, the lambda is
  // never called.
  auto act = [locator](ClickActionOptions core) { return locator.click(std::move(core)); };
  return act_converted<ClickActionOptions>(ClickOptions::to_core(std::move(std::get<0>(args))), std::move(act));
}
OpTask<void> DblClick::run(Locator locator, Args args) {
  auto act = [locator](DblClickActionOptions core) { return locator.dblclick(std::move(core)); };
  return act_converted<DblClickActionOptions>(DblClickOptions::to_core(std::move(std::get<0>(args))), std::move(act));
}
OpTask<void> Hover::run(Locator locator, Args args) {
  auto act = [locator](ActionOptions core) { return locator.hover(std::move(core)); };
  return act_converted<ActionOptions>(HoverOptions::to_core(std::move(std::get<0>(args))), std::move(act));
}
OpTask<void> Tap::run(Locator locator, Args args) {
  auto act = [locator](ActionOptions core) { return locator.tap(std::move(core)); };
  return act_converted<ActionOptions>(HoverOptions::to_core(as_hover(std::move(std::get<0>(args)))), std::move(act));
}
OpTask<void> Focus::run(Locator locator, Args) { return settled(locator.focus()); }
OpTask<void> Fill::run(Locator locator, Args args) {
  // The bindings refer into args, which is this call's own copy, so moving from them leaves the
  // caller's arguments intact.
  auto& [value, options] = args;
  return settled(locator.fill(std::move(value), to_core(std::move(options))));
}
OpTask<void> Type::run(Locator locator, Args args) {
  auto& [text, options] = args;
  return settled(locator.type_text(std::move(text), to_core(std::move(options))));
}
OpTask<void> Press::run(Locator locator, Args args) {
  auto& [key, options] = args;
  return settled(locator.press(std::move(key), to_core(std::move(options))));
}
OpTask<void> Check::run(Locator locator, Args args) {
  // Check and Uncheck are SetChecked with the wanted state fixed; all three take the same options.
  return settled(locator.set_checked(true, to_core(std::move(std::get<0>(args)))));
}
OpTask<void> Uncheck::run(Locator locator, Args args) {
  return settled(locator.set_checked(false, to_core(std::move(std::get<0>(args)))));
}
OpTask<void> SetChecked::run(Locator locator, Args args) {
  auto& [checked, options] = args;
  return settled(locator.set_checked(checked, to_core(std::move(options))));
}
OpTask<std::vector<std::string>> SelectOption::run(Locator locator, Args args) {
  auto& [values, options] = args;
  // The two conversions may be evaluated in either order; they move from different tuple elements,
  // so neither affects the other.
  return settled(locator.select_option(to_core(std::move(values)), to_core(std::move(options))));
}
OpTask<void> SetInputFiles::run(Locator locator, Args args) {
  auto& [files, options] = args;
  return settled(locator.set_input_files(std::move(files), to_core(std::move(options))));
}
OpTask<void> DispatchEvent::run(Locator locator, Args args) {
  auto& [type, init, options] = args;
  return settled(locator.dispatch_event(std::move(type), std::move(init), to_core(std::move(options))));
}

// A read ended by the options' time-out, else the page's default; the time-out names the method.
template <class V>
OpTask<V> read_op(const Locator& locator, const std::optional<TimeoutOptions>& options, const char* doing,
                  rt::Task<Result<V>> read) {
  std::optional<std::uint64_t> own;
  // Missing options and options without a timeout both leave this empty, which selects the page's
  // default.
  if (options) own = optional_millis(options->timeout);
  return settled(read_within(locator.page(), own, doing, std::move(read)));
}

OpTask<std::optional<std::string>> TextContent::run(Locator locator, Args args) {
  // Does not pass through or_empty, so a null textContent reaches JavaScript as null, whereas
  // InnerText below gives "".
  return read_op(locator, std::get<0>(args), "textContent", locator.eval_property("textContent"));
}
OpTask<std::string> InnerText::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "innerText", or_empty(locator.eval_property("innerText")));
}
OpTask<std::string> InnerHtml::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "innerHTML", or_empty(locator.eval_property("innerHTML")));
}
OpTask<std::string> InputValue::run(Locator locator, Args args) {
  // The property read is `value`, but the time-out text carries the method's name, inputValue.
  return read_op(locator, std::get<0>(args), "inputValue", or_empty(locator.eval_property("value")));
}
OpTask<std::optional<std::string>> GetAttribute::run(Locator locator, Args args) {
  auto& [name, options] = args;
  // A missing attribute stays distinct from one set to "": the first becomes null, the second an
  // empty string.
  return read_op(locator, options, "getAttribute", locator.get_attribute(std::move(name)));
}
OpTask<bool> IsChecked::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "isChecked", locator.is_checked());
}
OpTask<bool> IsDisabled::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "isDisabled", locator.is_disabled());
}
OpTask<bool> IsEditable::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "isEditable", locator.is_editable());
}
OpTask<bool> IsEnabled::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "isEnabled", locator.is_enabled());
}
OpTask<bool> IsHidden::run(Locator locator, Args args) {
  // Asks the locator directly instead of negating IsVisible, as IsEnabled does beside IsDisabled.
  return read_op(locator, std::get<0>(args), "isHidden", locator.is_hidden());
}
OpTask<bool> IsVisible::run(Locator locator, Args args) {
  return read_op(locator, std::get<0>(args), "isVisible", locator.is_visible());
}

}  // namespace ops

// Takes both lookups as results, so a failed one rejects the promise. When both failed, the
// source's error is the one reported, and no drag is started.
OpTask<void> drag_between(Result<Locator> source, Result<Locator> target, std::optional<DragAndDropOptions> options) {
  if (!source) co_return std::unexpected(js_error_from_core(source.error()));
  if (!target) co_return std::unexpected(js_error_from_core(target.error()));
  // Tests whether `strict` was given, not whether it is true: `strict: false` enters the branch
  // and turns strictness off on both locators, while leaving it out keeps the strictness they came
  // with.
  if (options && options->strict) {
    source->set_strict(*options->strict);
    target->set_strict(*options->strict);
  }
  // Strictness has to be set before this call, since it moves both the target and the options
  // away. The source lives in this coroutine's frame and so lasts until the drag has finished.
  auto dragged = co_await source->drag_to(std::move(*target), to_core(std::move(options)));
  if (!dragged) co_return std::unexpected(js_error_from_core(dragged.error()));
  co_return std::expected<void, BindingError>{};
}

}  // namespace kestrune::binding
