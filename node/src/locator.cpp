// The JavaScript class Locator: a selector, the frame it runs in and the strict flag.
// Builders answer at once with new instances; the other methods return promises.
#include <node_api.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_args.hpp"
#include "action_methods.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/rehydrate.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"
#include "locator_builders.hpp"
#include "page/bounded_read.hpp"

namespace kestrune::binding {

namespace {

// A named function so that it can serve as template argument of GetByMethods below. It leaves the
// strict flag as locator() returns it, which with_part does not.
Locator append_part(const Locator& self, std::string_view part) { return self.locator(part); }

// A new instance of `self` with one more part and the given strict flag.
Locator with_part(const Locator& self, std::string_view part, bool strict) {
  Locator out = self.locator(part);
  // Set on the new object only, so the locator the caller started from keeps its own flag.
  out.set_strict(strict);
  return out;
}

napi_value locator_selector(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) { return js_string(call.env, self.selector()); });
}

napi_value locator_is_strict(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) { return js_boolean(call.env, self.strict()); });
}

// Registered as a method, so JavaScript writes page(), while `selector` and `isStrict` are getters
// read without a call.
napi_value locator_page(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) { return page_to_js(call.env, self.page()); });
}

// The index goes into the selector as it is, with no range check: 2 gives "nth=2", 0 the same part
// as first(), and -1 the same part as last(). Strict is turned off on the result.
napi_value locator_nth(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto index = read_i32(call.env, call.arg(0));
    if (!index) return std::unexpected(std::move(index.error()));
    return locator_to_js(call.env, with_part(self, fmt::format("nth={}", *index), false));
  });
}

napi_value locator_first(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0,
                              [](Call& call, Locator& self) { return locator_to_js(call.env, with_part(self, "nth=0", false)); });
}

napi_value locator_last(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0,
                              [](Call& call, Locator& self) { return locator_to_js(call.env, with_part(self, "nth=-1", false)); });
}

// The options are required here, unlike in locator_locator. The true given to to_core_filter is
// the other difference: that method passes false, which leaves `visible` unapplied.
napi_value locator_filter(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto options = read_record<FilterOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    return locator_to_js(call.env, self.filter(to_core_filter(std::move(*options), true)));
  });
}

// `visible` is read and its type checked, but not applied.
napi_value locator_locator(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 2, [](Call& call, Locator& self) -> JsResult<napi_value> {
    // Accepts a selector text or another locator; both arrive here as one selector.
    auto selector = read_selector_or_locator_ref(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    Locator out = self.locator(*selector);
    // filter() returns a new locator, so its result has to be assigned back. Without options the
    // selector part alone is the result.
    if (*options) out = out.filter(to_core_filter(std::move(**options), false));
    return locator_to_js(call.env, std::move(out));
  });
}

// Serves both `or` and `orLocator`. The argument has to be a Locator instance; anything
// locator_from_js cannot read ends the call with its error.
napi_value locator_or(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto other = locator_from_js(call.env, call.arg(0));
    if (!other) return std::unexpected(std::move(other.error()));
    return locator_to_js(call.env, self.or_(**other));
  });
}

// Serves both `and` and `andLocator`, with the same argument rule as locator_or.
napi_value locator_and(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto other = locator_from_js(call.env, call.arg(0));
    if (!other) return std::unexpected(std::move(other.error()));
    return locator_to_js(call.env, self.and_(**other));
  });
}

napi_value locator_set_strict(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto strict = read_bool(call.env, call.arg(0));
    if (!strict) return std::unexpected(std::move(strict.error()));
    // Works on a copy: the instance the method was called on keeps its flag, so a caller who drops
    // the returned locator has changed nothing.
    Locator out = self;
    out.set_strict(*strict);
    return locator_to_js(call.env, std::move(out));
  });
}

napi_value locator_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 1, [](Call& call, Locator& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    // The inner selector is first appended to this locator, and the text of the whole chain then
    // names the frame element. The search still starts in this locator's own frame.
    return frame_locator_to_js(call.env, FrameLocator(self.locator(*selector).selector(), self.frame()));
  });
}

// Treats this locator's own match as the frame element, so the selector is passed on without
// another part.
napi_value locator_content_frame(napi_env env, napi_callback_info info) {
  return sync_method<Locator>(env, info, 0, [](Call& call, Locator& self) {
    return frame_locator_to_js(call.env, FrameLocator(self.selector(), self.frame()));
  });
}

using LocatorGetBy = GetByMethods<Locator, append_part>;

// ---- promise methods -----------------------------------------------------------------------

// A method without arguments (any given are ignored): `op(locator)` is its task.
template <class R, class Op, class Convert>
napi_value no_args(napi_env env, napi_callback_info info, Op op, Convert convert) {
  // The callable's type is worked out from what `op` returns for a Locator, so `op` may yield a
  // core task or, as count_task does, one with a binding error.
  return async_method<Locator>(
      env, info, 0,
      [op](Call&, std::shared_ptr<Locator> self) -> JsResult<std::function<decltype(op(*self))()>> {
        // The Locator is copied into the callable, which then no longer depends on the JavaScript
        // instance or on `self`.
        return [locator = *self, op]() { return op(locator); };
      },
      convert);
}

// A method of options of record O alone.
template <class O, class Op, class Convert>
napi_value options_only(napi_env env, napi_callback_info info, Op op, Convert convert) {
  // Like no_args with one optional record in front. The empty optional in the return type is never
  // evaluated; it only lets the compiler find out what `op` returns.
  return async_method<Locator>(
      env, info, 1,
      [op](Call& call, std::shared_ptr<Locator> self)
          -> JsResult<std::function<decltype(op(*self, std::optional<O>()))()>> {
        auto options = read_optional_record<O>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // The captured options are const inside this lambda, so an `op` that takes them by value
        // gets a copy and may move out of it, as the two users below do.
        return [locator = *self, options = std::move(*options), op]() { return op(locator, options); };
      },
      convert);
}

// ---- pointer actions

napi_value locator_right_click(napi_env env, napi_callback_info info) {
  return no_args<void>(env, info, [](const Locator& l) { return l.right_click(); }, js_undefined);
}
napi_value locator_blur(napi_env env, napi_callback_info info) {
  return no_args<void>(env, info, [](const Locator& l) { return l.blur(); }, js_undefined);
}

napi_value locator_drag_to(napi_env env, napi_callback_info info) {
  return async_method<Locator>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Locator> self) -> JsResult<Factory<void>> {
        // The drop target is a required Locator instance and is read before the options.
        auto target = locator_from_js(call.env, call.arg(0));
        if (!target) return std::unexpected(std::move(target.error()));
        auto options = read_optional_record<DragAndDropOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        // Both locators are copied, so neither JavaScript instance has to outlive the call. The
        // options are converted to the core form here, while locator_drop leaves that to its task.
        return [locator = *self, target = **target, options = to_core(std::move(*options))]() {
          return locator.drag_to(target, options);
        };
      },
      js_undefined);
}

// The options of drop() as JavaScript gives them. Modifiers are still plain names at this point:
// reading checks that they are strings, and drop_task later checks which names exist.
struct DropOptionsJs {
  std::optional<std::vector<std::string>> modifiers;
  std::optional<Point> position;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "DropOptions";
  static constexpr auto fields() {
    using R = DropOptionsJs;
    // `position` is a nested record with a reader of its own, so an error inside it fails the
    // reading of the whole options object.
    return std::tuple{field("modifiers", &R::modifiers, read_string_list),
                      field("position", &R::position, read_record<Point>), field("timeout", &R::timeout, read_f64)};
  }
};

// What is dropped. An empty `files` means none were given, which differs from a given but empty
// set. `data` maps each format name to its text, sorted by name and with one text per format.
struct DropPayload {
  std::optional<InputFiles> files;
  std::map<std::string, std::string> data;
};

// Reads the payload property by property during the call, so that the task holds C++ data only.
// The first failure ends the reading and nothing read so far is returned.
JsResult<DropPayload> read_drop_payload(napi_env env, napi_value payload) {
  DropPayload out;
  napi_value files = nullptr;
  // A payload that cannot be treated as an object, such as undefined, already fails at this first
  // property access.
  if (auto s = napi_get_named_property(env, payload, "files", &files); s != napi_ok)
    return fail(s, "get_named_property_unchecked error");
  // Both null and undefined count as "no files".
  if (!is_nullish(env, files)) {
    auto read = read_input_files(env, files, "drop payload files");
    if (!read) return std::unexpected(std::move(read.error()));
    out.files = std::move(*read);
  }
  napi_value data = nullptr;
  if (auto s = napi_get_named_property(env, payload, "data", &data); s != napi_ok)
    return fail(s, "get_named_property_unchecked error");
  auto type = type_of(env, data);
  if (!type) return std::unexpected(std::move(type.error()));
  // Only undefined counts as absent here; a null `data` goes on to the listing of names, unlike a
  // null `files` above.
  if (*type != napi_undefined) {
    napi_value names = nullptr;
    // Node-API lists the enumerable string keys, inherited ones included, and gives number-like
    // keys as strings, so read_string can take each name.
    if (auto s = napi_get_property_names(env, data, &names); s != napi_ok) return fail(s, "Failed to get property names");
    auto count = array_length(env, names);
    if (!count) return std::unexpected(std::move(count.error()));
    for (uint32_t i = 0; i < *count; ++i) {
      auto name = array_element(env, names, i);
      if (!name) return std::unexpected(std::move(name.error()));
      auto format = read_string(env, *name);
      if (!format) return std::unexpected(std::move(format.error()));
      napi_value value = nullptr;
      // Looks the value up with the original key and not with the C++ copy. For {"text/plain":
      // "hi"} the loop runs once and stores the text "hi" under "text/plain".
      if (auto s = napi_get_property(env, data, *name, &value); s != napi_ok) return fail(s, "Failed to get property");
      auto text = read_string(env, value);
      // One value that cannot be read as a string fails the whole payload; entries are not
      // skipped.
      if (!text) return std::unexpected(std::move(text.error()));
      out.data[std::move(*format)] = std::move(*text);
    }
  }
  return out;
}

// A coroutine whose parameters are taken by value, so that they live in its frame across the
// await; references could outlast the callable they came from. It reports binding errors because
// it can fail on its own, before the core is involved.
rt::Task<std::expected<void, BindingError>> drop_task(Locator locator, DropPayload payload,
                                                      std::optional<DropOptionsJs> options) {
  kestrune::DropOptions core;
  if (options) {
    // Absent modifiers count as an empty list. The order and any repeated names are passed on as
    // given.
    for (const auto& name : options->modifiers.value_or(std::vector<std::string>{})) {
      auto modifier = Modifier::from_name(name);
      // The first unknown name ends the task before the drop is started, so nothing has reached
      // the page by then.
      if (!modifier) co_return std::unexpected(BindingError(napi_generic_failure, fmt::format("Unknown modifier: {}", name)));
      core.modifiers.push_back(*modifier);
    }
    if (options->position) core.position = kestrune::Point{options->position->x, options->position->y};
    // Reached only when options were given; otherwise `core` keeps its defaults for all three
    // fields.
    core.timeout = optional_millis(options->timeout);
  }
  // The payload can be moved out because these are the frame's own copies and are not used again.
  auto dropped = co_await locator.drop(std::move(payload.files), std::move(payload.data), std::move(core));
  // Core errors are translated here, since this task's error type is already the JavaScript one.
  if (!dropped) co_return std::unexpected(js_error_from_core(dropped.error()));
  co_return std::expected<void, BindingError>{};
}

napi_value locator_drop(napi_env env, napi_callback_info info) {
  // Uses JsFactory where most promise methods use Factory, because drop_task returns binding
  // errors and not core errors.
  return async_method<Locator>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Locator> self) -> JsResult<JsFactory<void>> {
        auto payload = read_drop_payload(call.env, call.arg(0));
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto options = read_optional_record<DropOptionsJs>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        return [locator = *self, payload = std::move(*payload), options = std::move(*options)]() {
          // Passes copies of the captured payload and options to the coroutine, which may then
          // consume them.
          return drop_task(locator, payload, options);
        };
      },
      js_undefined);
}

// ---- keyboard and form actions (the others are the shared element methods)

napi_value locator_clear(napi_env env, napi_callback_info info) {
  return no_args<void>(env, info, [](const Locator& l) { return l.clear(); }, js_undefined);
}
napi_value locator_select_text(napi_env env, napi_callback_info info) {
  return no_args<void>(env, info, [](const Locator& l) { return l.select_text(); }, js_undefined);
}

// ---- waits, scrolling and highlight

napi_value locator_wait_for(napi_env env, napi_callback_info info) {
  return options_only<WaitOptions>(
      env, info,
      [](const Locator& l, std::optional<WaitOptions> o) {
        WaitForOptions core;
        // Given options replace both fields, also with empty values: {timeout: 500} leaves `state`
        // empty. Without options the defaults of WaitForOptions stay.
        if (o) core = WaitForOptions{std::move(o->state), optional_millis(o->timeout)};
        return l.wait_for(std::move(core));
      },
      js_undefined);
}
// Registered under two names, scrollIntoView and scrollIntoViewIfNeeded, which therefore behave
// alike.
napi_value locator_scroll_into_view(napi_env env, napi_callback_info info) {
  return no_args<void>(env, info, [](const Locator& l) { return l.scroll_into_view_if_needed(); }, js_undefined);
}
napi_value locator_hide_highlight(napi_env env, napi_callback_info info) {
  return no_args<void>(env, info, [](const Locator& l) { return l.hide_highlight(); }, js_undefined);
}

// The style of a highlight: the `style` entry of an object, a text as it is, an object's
// string and number entries (in key order) as name and value pairs.
std::optional<HighlightStyle> highlight_style(const std::optional<nlohmann::json>& options) {
  // Unsuitable input is not an error in this function: options that are missing or not an object,
  // no `style` entry, or a style that is neither text nor object all give an empty result, and the
  // highlight runs without a style.
  if (!options || !options->is_object()) return std::nullopt;
  auto style = options->find("style");
  if (style == options->end()) return std::nullopt;
  if (style->is_string()) return HighlightStyle(style->get<std::string>());
  if (!style->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, value] : style->items()) {
    // Entries of other types are skipped. {"color": "red", "opacity": 0.5, "on": true} gives the
    // pairs color/red and opacity/0.5; dump() writes the number as JSON text.
    if (value.is_string()) entries.emplace_back(name, value.get<std::string>());
    else if (value.is_number()) entries.emplace_back(name, value.dump());
  }
  // An object without a usable entry still gives a style, with an empty list, which is different
  // from no style at all.
  return HighlightStyle(std::move(entries));
}

napi_value locator_highlight(napi_env env, napi_callback_info info) {
  return async_method<Locator>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Locator> self) -> JsResult<Factory<Disposable>> {
        // Read as loose JSON and not as a typed record, so unknown entries pass and a wrong type
        // for `style` is ignored, not reported.
        auto options = read_optional_json(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // The style is worked out while the callable is built, so the task no longer needs the
        // JSON.
        return [locator = *self, style = highlight_style(*options)]() { return locator.highlight(style); };
      },
      [](napi_env env, Disposable disposable) { return disposable_to_js(env, std::move(disposable)); });
}

// ---- queries

// The same steps under the second name.
napi_value locator_inner_html_alias(napi_env env, napi_callback_info info) {
  return element_method<OnLocator, ops::InnerHtml>(env, info);
}
// Both are the trimmed textContent of every current match.
napi_value locator_all_text_contents(napi_env env, napi_callback_info info) {
  return no_args<std::vector<std::string>>(env, info, [](const Locator& l) { return l.all_text_contents(); }, strings_to_js);
}
napi_value locator_is_attached(napi_env env, napi_callback_info info) {
  return no_args<bool>(env, info, [](const Locator& l) { return l.is_attached(); }, bool_to_js);
}
napi_value locator_bounding_box(napi_env env, napi_callback_info info) {
  // The box is optional, and an empty one is handed to bounding_box_to_js as it is; having no box
  // is a result here and not a failure.
  return no_args<std::optional<BoundingBox>>(
      env, info, [](const Locator& l) { return l.bounding_box(); },
      [](napi_env env, std::optional<BoundingBox> box) { return bounding_box_to_js(env, box); });
}
napi_value locator_screenshot(napi_env env, napi_callback_info info) {
  return no_args<Bytes>(
      env, info, [](const Locator& l) { return l.screenshot(); }, [](napi_env env, Bytes bytes) { return bytes_to_js(env, bytes); });
}

// Counted within the page's default time-out.
rt::Task<std::expected<int32_t, BindingError>> count_task(Locator locator) {
  // Left empty because count() takes no time-out option from the caller.
  std::optional<std::uint64_t> own;
  auto read = read_within(locator.page(), own, "count", locator.count());
  auto count = co_await std::move(read);
  if (!count) co_return std::unexpected(js_error_from_core(count.error()));
  // The core counts in 64 bits but the promise delivers an int32. A count of 2147483647 still
  // passes, while 2147483648 is reported as an error where a cast would give a wrong number.
  if (*count > static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max()))
    co_return std::unexpected(BindingError(napi_generic_failure, fmt::format("element count {} exceeds i32::MAX", *count)));
  co_return static_cast<int32_t>(*count);
}

napi_value locator_count(napi_env env, napi_callback_info info) {
  // The task comes from count_task and not directly from the Locator, which adds the time limit
  // and the range check.
  return no_args<int32_t>(
      env, info, [](const Locator& l) { return count_task(l); },
      [](napi_env env, int32_t count) { return js_number(env, count); });
}

// Builds the array with its final length and fills it in the order of the list. If one instance
// cannot be made or stored, the error is returned and the array is dropped.
JsResult<napi_value> locators_to_js(napi_env env, std::vector<Locator> locators) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, locators.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < locators.size(); ++i) {
    // Each locator is moved into its instance, so the list must not be read again after this loop.
    auto instance = locator_to_js(env, std::move(locators[i]));
    if (!instance) return instance;
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

napi_value locator_all(napi_env env, napi_callback_info info) {
  return no_args<std::vector<Locator>>(env, info, [](const Locator& l) { return l.all(); }, locators_to_js);
}
// Gives a new Locator as the builders do, but through a promise, because normalize() is a task and
// not a plain change of the selector.
napi_value locator_normalize(napi_env env, napi_callback_info info) {
  return no_args<Locator>(env, info, [](const Locator& l) { return l.normalize(); }, locator_to_js);
}

// `mode` stays a plain text: only its type is checked while reading, not whether the value is
// known. `depth` is read as a signed 32-bit integer, with no range check of its own here.
struct AriaSnapshotOptionsJs {
  std::optional<std::string> mode;
  std::optional<int32_t> depth;
  std::optional<double> timeout;
  static constexpr std::string_view kName = "AriaSnapshotOptions";
  static constexpr auto fields() {
    using R = AriaSnapshotOptionsJs;
    return std::tuple{field("mode", &R::mode, read_string), field("depth", &R::depth, read_i32),
                      field("timeout", &R::timeout, read_f64)};
  }
};

napi_value locator_aria_snapshot(napi_env env, napi_callback_info info) {
  return options_only<AriaSnapshotOptionsJs>(
      env, info,
      [](const Locator& l, std::optional<AriaSnapshotOptionsJs> o) {
        AriaSnapshotOptions core;
        // As in locator_wait_for, given options replace every field, including those left empty,
        // and without options the core defaults stay.
        if (o) core = AriaSnapshotOptions{std::move(o->mode), o->depth, optional_millis(o->timeout)};
        return l.aria_snapshot(std::move(core));
      },
      text_to_js);
}

// The page function and its argument (none: undefined).
struct EvaluateCall {
  PageFunction function;
  SerializedArgument arg;
};

// Shared by evaluate, evaluateHandle and evaluateAll, which all take the function first and its
// argument second. The function is read first, so its error wins when both are bad.
JsResult<EvaluateCall> read_evaluate_call(const Call& call) {
  auto function = read_page_function(call.env, call.arg(0));
  if (!function) return std::unexpected(std::move(function.error()));
  auto arg = read_evaluate_arg(call.env, call.arg(1));
  if (!arg) return std::unexpected(std::move(arg.error()));
  // An argument that was not given comes back as an empty optional and is replaced by a default
  // SerializedArgument, so the callers always have one to pass.
  return EvaluateCall{std::move(*function), *arg ? std::move(**arg) : SerializedArgument{}};
}

// Gives rehydrate the by-value form used as converter; evaluate and evaluateAll share it.
JsResult<napi_value> rehydrated(napi_env env, SerializedValue value) { return rehydrate(env, value); }

napi_value locator_evaluate(napi_env env, napi_callback_info info) {
  return async_method<Locator>(
      env, info, 3,
      [](Call& call, std::shared_ptr<Locator> self) -> JsResult<Factory<SerializedValue>> {
        auto read = read_evaluate_call(call);
        if (!read) return std::unexpected(std::move(read.error()));
        // The options are the third argument, so a caller who wants a time-out but no page
        // argument has to fill the second place.
        auto options = read_optional_record<EvaluateOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        // Stays empty without options, and the core call receives that empty value, not a number
        // chosen here.
        std::optional<std::uint64_t> timeout;
        if (*options) timeout = optional_millis((*options)->timeout);
        return [locator = *self, read = std::move(*read), timeout]() {
          return locator.evaluate(read.function.text, read.function.is_function, read.arg, timeout);
        };
      },
      rehydrated);
}

// The same reading steps as locator_evaluate, so a change to the arguments belongs in both. Only
// the core call and the result differ: the value stays in the page and JavaScript gets a JsHandle
// instance.
napi_value locator_evaluate_handle(napi_env env, napi_callback_info info) {
  return async_method<Locator>(
      env, info, 3,
      [](Call& call, std::shared_ptr<Locator> self) -> JsResult<Factory<JSHandle>> {
        auto read = read_evaluate_call(call);
        if (!read) return std::unexpected(std::move(read.error()));
        auto options = read_optional_record<EvaluateOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        std::optional<std::uint64_t> timeout;
        if (*options) timeout = optional_millis((*options)->timeout);
        return [locator = *self, read = std::move(*read), timeout]() {
          return locator.evaluate_handle(read.function.text, read.function.is_function, read.arg, timeout);
        };
      },
      [](napi_env env, JSHandle handle) { return js_handle_to_js(env, std::move(handle)); });
}

napi_value locator_element_handle(napi_env env, napi_callback_info info) {
  return no_args<ElementHandle>(
      env, info, [](const Locator& l) { return l.element_handle(); },
      [](napi_env env, ElementHandle handle) { return element_handle_to_js(env, std::move(handle)); });
}

napi_value locator_element_handles(napi_env env, napi_callback_info info) {
  return no_args<std::vector<ElementHandle>>(env, info, [](const Locator& l) { return l.element_handles(); },
                                             element_handles_to_js);
}

// Reads only the function and its argument. There is no options record here and no time-out is
// passed on, unlike in the two methods above.
napi_value locator_evaluate_all(napi_env env, napi_callback_info info) {
  return async_method<Locator>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Locator> self) -> JsResult<Factory<SerializedValue>> {
        auto read = read_evaluate_call(call);
        if (!read) return std::unexpected(std::move(read.error()));
        return [locator = *self, read = std::move(*read)]() {
          return locator.evaluate_all(read.function.text, read.function.is_function, read.arg);
        };
      },
      rehydrated);
}

// Builds the list in a function because the getBy methods are appended to it at run time. Several
// names share one callback, such as type, typeText and pressSequentially, so changing that
// callback changes all of its names.
std::vector<PropertyRecord> locator_records() {
  std::vector<PropertyRecord> records = {
      method("all", locator_all),
      method("allInnerTexts", locator_all_text_contents),
      method("allTextContents", locator_all_text_contents),
      method("and", locator_and),
      method("andLocator", locator_and),
      method("ariaSnapshot", locator_aria_snapshot),
      method("blur", locator_blur),
      method("boundingBox", locator_bounding_box),
      method("check", element_method<OnLocator, ops::Check>),
      method("clear", locator_clear),
      method("click", element_method<OnLocator, ops::Click>),
      method("contentFrame", locator_content_frame),
      method("count", locator_count),
      method("dblclick", element_method<OnLocator, ops::DblClick>),
      method("dispatchEvent", element_method<OnLocator, ops::DispatchEvent>),
      method("dragTo", locator_drag_to),
      method("drop", locator_drop),
      method("elementHandle", locator_element_handle),
      method("elementHandles", locator_element_handles),
      method("evaluate", locator_evaluate),
      method("evaluateAll", locator_evaluate_all),
      method("evaluateHandle", locator_evaluate_handle),
      method("fill", element_method<OnLocator, ops::Fill>),
      method("filter", locator_filter),
      method("first", locator_first),
      method("focus", element_method<OnLocator, ops::Focus>),
      method("frameLocator", locator_frame_locator),
      method("getAttribute", element_method<OnLocator, ops::GetAttribute>),
      method("hideHighlight", locator_hide_highlight),
      method("highlight", locator_highlight),
      method("hover", element_method<OnLocator, ops::Hover>),
      method("innerHTML", element_method<OnLocator, ops::InnerHtml>),
      method("innerHtml", locator_inner_html_alias),
      method("innerText", element_method<OnLocator, ops::InnerText>),
      method("inputValue", element_method<OnLocator, ops::InputValue>),
      method("isAttached", locator_is_attached),
      method("isChecked", element_method<OnLocator, ops::IsChecked>),
      method("isDisabled", element_method<OnLocator, ops::IsDisabled>),
      method("isEditable", element_method<OnLocator, ops::IsEditable>),
      method("isEnabled", element_method<OnLocator, ops::IsEnabled>),
      method("isHidden", element_method<OnLocator, ops::IsHidden>),
      getter("isStrict", locator_is_strict),
      method("isVisible", element_method<OnLocator, ops::IsVisible>),
      method("last", locator_last),
      method("locator", locator_locator),
      method("normalize", locator_normalize),
      method("nth", locator_nth),
      method("or", locator_or),
      method("orLocator", locator_or),
      method("page", locator_page),
      method("press", element_method<OnLocator, ops::Press>),
      method("pressSequentially", element_method<OnLocator, ops::Type>),
      method("rightClick", locator_right_click),
      method("screenshot", locator_screenshot),
      method("scrollIntoView", locator_scroll_into_view),
      method("scrollIntoViewIfNeeded", locator_scroll_into_view),
      method("selectOption", element_method<OnLocator, ops::SelectOption>),
      method("selectText", locator_select_text),
      getter("selector", locator_selector),
      method("setChecked", element_method<OnLocator, ops::SetChecked>),
      method("setInputFiles", element_method<OnLocator, ops::SetInputFiles>),
      method("setStrict", locator_set_strict),
      method("tap", element_method<OnLocator, ops::Tap>),
      method("textContent", element_method<OnLocator, ops::TextContent>),
      method("type", element_method<OnLocator, ops::Type>),
      method("typeText", element_method<OnLocator, ops::Type>),
      method("uncheck", element_method<OnLocator, ops::Uncheck>),
      method("waitFor", locator_wait_for),
  };
  // Adds the getBy methods, which create their locators through append_part and so follow its
  // handling of the strict flag.
  for (auto& record : LocatorGetBy::records()) records.push_back(std::move(record));
  return records;
}

// Calls locator_records() during static initialization, so that function must not depend on
// objects from other source files being ready.
const ClassDeclaration<Locator> locator_class("Locator", locator_records());

}  // namespace

// Outside the unnamed namespace, so other source files can link to it. The builders above and the
// array conversion make their instances through it, which keeps the wrapping in one place.
JsResult<napi_value> locator_to_js(napi_env env, Locator locator) { return to_js(env, std::move(locator)); }

}  // namespace kestrune::binding
