// The JavaScript class Frame: one frame of a page. The frame-tree methods answer from the
// page's frame cache without asking the browser.
#include <node_api.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_args.hpp"
#include "action_methods.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/registry.hpp"
#include "binding/rehydrate.hpp"
#include "classes.hpp"
#include "tag_scripts.hpp"
#include "events/frame_cache.hpp"
#include "locator_builders.hpp"
#include "network/network.hpp"
#include "page/bounded_read.hpp"
#include "values/script_text.hpp"

namespace kestrune::binding {

namespace {

// One copy of what the cache knows of a frame, taken under its lock.
struct CachedFrame {
  bool known = false;
  FrameInfo info;
  // Defaults to true so that a frame the cache does not hold reads as detached.
  bool detached = true;
};

// Copies the entry out so that callers build their JavaScript values after the lock is released. A
// frame missing from the cache gives the defaults of the struct: empty info and detached.
CachedFrame cached(const Frame& frame) {
  FrameCache& cache = *frame.page().frame_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.frames.find(frame.frame_id());
  if (it == cache.frames.end()) return {};
  return CachedFrame{true, it->second.info, it->second.detached};
}

napi_value frame_url(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_string(call.env, cached(self).info.url); });
}

napi_value frame_name(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_string(call.env, cached(self).info.name); });
}

// True in two cases: the cache entry is marked detached, or there is no entry for this frame id.
napi_value frame_is_detached(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_boolean(call.env, cached(self).detached); });
}

// Asks the frame itself and not the cache, so it takes no lock and does not depend on an entry
// being present.
napi_value frame_is_main_frame(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_boolean(call.env, self.is_main_frame()); });
}

napi_value frame_page(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) { return page_to_js(call.env, self.page()); });
}

// Answers null when the cache has no entry for this frame or the entry names no parent. The
// detached mark is not checked, so a detached frame that is still cached keeps answering its
// parent.
napi_value frame_parent_frame(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) {
    // Declared outside the inner block so that the lock ends before the JavaScript object is made.
    std::optional<Frame> parent;
    {
      FrameCache& cache = *self.page().frame_cache();
      std::lock_guard lock(cache.mutex);
      auto it = cache.frames.find(self.frame_id());
      if (it != cache.frames.end() && it->second.info.parent_frame_id) {
        // The parent's shared id when the cache holds it, else a copy of the text.
        auto parent_id = *it->second.info.parent_frame_id;
        // The parent may have no entry of its own even though the child names it. The answer is
        // then still a frame, built from the id text alone, and not null.
        auto at = cache.frames.find(parent_id);
        FrameCache::Id id = at != cache.frames.end() && at->second.id ? at->second.id
                                                                      : std::make_shared<const std::string>(parent_id);
        parent.emplace(self.page(), std::move(id));
      }
    }
    return frame_to_js(call.env, std::move(parent));
  });
}

// Filters the whole cached frame list by parent id, so only direct children are answered, in the
// order the cache keeps. With the order main, a, a1, b, where a1 sits inside a, the main frame
// answers a and b, and a answers a1.
napi_value frame_child_frames(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) {
    std::vector<Frame> children;
    {
      FrameCache& cache = *self.page().frame_cache();
      std::lock_guard lock(cache.mutex);
      for (const auto& id : cache.order) {
        auto it = cache.frames.find(*id);
        // An id can stand in the order list without a matching entry, so the lookup is checked
        // before use. Detached frames may still have entries and are left out here.
        if (it == cache.frames.end() || it->second.detached) continue;
        const auto& parent = it->second.info.parent_frame_id;
        // The id from the order list is a shared pointer, so each child frame shares that string
        // instead of copying it.
        if (parent && *parent == self.frame_id()) children.emplace_back(self.page(), id);
      }
    }
    return frames_to_js(call.env, std::move(children));
  });
}

// ---- navigation, content, evaluation and waits ----------------------------------------------

JsResult<napi_value> string_or_empty(napi_env env, nlohmann::json value) {
  // The type is tested first because get_ref throws on a JSON value that is not a string. A null
  // or a number such as 5 becomes "".
  return js_string(env, value.is_string() ? value.get_ref<const std::string&>() : std::string());
}

// What a navigation hands to the JavaScript thread. The page travels along because response_to_js
// needs it as well as the response; a null response stands for a child frame's navigation.
struct FrameResponse {
  std::shared_ptr<Response> response;
  Page page;
};

// The main frame navigates with the page's defaults and answers its response; a child frame
// only gets its new location (the URL as a JSON string literal, never spliced into script)
// and answers null at once.
rt::Task<Result<FrameResponse>> goto_task(Frame frame, std::string url) {
  if (frame.is_main_frame()) {
    auto response = co_await frame.page().goto_url(std::move(url));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return FrameResponse{std::move(*response), frame.page()};
  }
  // Quoting keeps the URL a single string literal: a"b is sent as "a\"b", so its quote cannot end
  // the literal. Only a failure of the assignment itself is reported, since the load that follows
  // is not awaited.
  auto assigned = co_await frame.evaluate_expression(fmt::format("window.location.href = {}", json_quote(url)));
  if (!assigned) co_return std::unexpected(std::move(assigned.error()));
  co_return FrameResponse{nullptr, frame.page()};
}

napi_value frame_goto(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<FrameResponse>> {
        auto url = read_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        // The factory owns copies of the frame and the URL, because the task can run after this
        // callback has returned. Each call passes fresh copies on, so the captures stay intact.
        return [frame = *self, url = std::move(*url)]() { return goto_task(frame, url); };
      },
      [](napi_env env, FrameResponse r) { return response_to_js(env, std::move(r.response), std::move(r.page)); });
}

// The value of an expression in the frame, as a string ("" for any other value).
// Read within the page's default time-out; the time-out names the method.
napi_value expression_text(napi_env env, napi_callback_info info, std::string_view expression, const char* doing) {
  // Shared by title and content, which differ only in the expression and in the name given to the
  // time-out. Both the expression view and the name pointer must stay valid until the factory is
  // made, and the name beyond that, since only the expression is copied; the callers pass string
  // literals.
  return async_method<Frame>(
      env, info, 0,
      [expression, doing](Call&, std::shared_ptr<Frame> self) -> JsResult<Factory<nlohmann::json>> {
        return [frame = *self, expression = std::string(expression), doing]() {
          std::optional<std::uint64_t> own;
          return read_within(frame.page(), own, doing, frame.evaluate_expression(expression));
        };
      },
      string_or_empty);
}

napi_value frame_title(napi_env env, napi_callback_info info) { return expression_text(env, info, "document.title", "title"); }

// The markup starts at the root element, so a doctype or a comment before the html tag is not part
// of the answer.
napi_value frame_content(napi_env env, napi_callback_info info) {
  return expression_text(env, info, "document.documentElement.outerHTML", "content");
}

// The HTML is read from the JavaScript value here, while the call's environment is at hand. The
// factory then works only with its own string, and the promise resolves to undefined.
napi_value frame_set_content(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        auto html = read_string(call.env, call.arg(0));
        if (!html) return std::unexpected(std::move(html.error()));
        return [frame = *self, html = std::move(*html)]() { return frame.set_content(html); };
      },
      js_undefined);
}

// Awaits the expression to its end but drops its value, so a caller learns only whether it
// succeeded. This turns an evaluation into the void result that the tag methods need.
rt::Task<Result<void>> evaluate_discarding(Frame frame, std::string expression) {
  auto value = co_await frame.evaluate_expression(std::move(expression));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return Result<void>{};
}

// Adds the element the expression makes; a link or script that fails to load rejects with "Failed".
rt::Task<Result<void>> add_tag_task(Frame frame, Result<std::string> expression) {
  // Building the expression can fail too. The failed result is accepted as a parameter so that the
  // error comes out of the task, by the same path as an evaluation error.
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  co_return co_await evaluate_discarding(std::move(frame), std::move(*expression));
}

// Reads the tag arguments up front but builds the expression only when the factory runs. A failure
// to read them ends the call before any task exists, while a failure to build the expression is
// reported by add_tag_task.
napi_value frame_add_style_tag(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        auto args = read_tag_args(call, false);
        if (!args) return std::unexpected(std::move(args.error()));
        return [frame = *self, args = std::move(*args)]() {
          return add_tag_task(frame, style_tag_expression(args, "Failed"));
        };
      },
      js_undefined);
}

// Works like frame_add_style_tag, but takes one argument more and passes true to read_tag_args.
// Keep that flag and the argument count in step when either changes.
napi_value frame_add_script_tag(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 3,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        auto args = read_tag_args(call, true);
        if (!args) return std::unexpected(std::move(args.error()));
        return [frame = *self, args = std::move(*args)]() {
          return add_tag_task(frame, script_tag_expression(args, "Failed"));
        };
      },
      js_undefined);
}

// Turns the function and its argument into plain C++ data before the task starts, because
// JavaScript value handles are valid only within their scope. The result makes the opposite trip
// in the last callback, where rehydrate builds a JavaScript value from the serialized one.
napi_value frame_evaluate(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<SerializedValue>> {
        auto function = read_page_function(call.env, call.arg(0));
        if (!function) return std::unexpected(std::move(function.error()));
        auto arg = read_evaluate_arg(call.env, call.arg(1));
        if (!arg) return std::unexpected(std::move(arg.error()));
        // Two levels are unwrapped: the outer one held a read error, checked above, and the inner
        // one is empty when no argument was given. An empty one becomes a default
        // SerializedArgument.
        SerializedArgument core = *arg ? std::move(**arg) : SerializedArgument{};
        return [frame = *self, function = std::move(*function), core = std::move(core)]() {
          // The flag goes along with the text so that the frame can tell a function, which has to
          // be called, from a plain expression.
          return frame.evaluate(function.text, core, function.is_function);
        };
      },
      [](napi_env env, SerializedValue value) { return rehydrate(env, value); });
}

// Reads its input exactly as frame_evaluate does, but answers a handle to the result instead of a
// serialized copy. A change to how arguments are read belongs in both methods.
napi_value frame_evaluate_handle(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<JSHandle>> {
        auto function = read_page_function(call.env, call.arg(0));
        if (!function) return std::unexpected(std::move(function.error()));
        auto arg = read_evaluate_arg(call.env, call.arg(1));
        if (!arg) return std::unexpected(std::move(arg.error()));
        SerializedArgument core = *arg ? std::move(**arg) : SerializedArgument{};
        return [frame = *self, function = std::move(*function), core = std::move(core)]() {
          return frame.evaluate_handle(function.text, core, function.is_function);
        };
      },
      [](napi_env env, JSHandle handle) { return js_handle_to_js(env, std::move(handle)); });
}

// Waits for the state, then answers the element, or null for the states "detached" and
// "hidden".
rt::Task<Result<std::optional<ElementHandle>>> wait_for_selector_task(Frame frame, std::string selector,
                                                                      WaitForOptions options) {
  Locator locator = frame.locator(selector);
  // Has to be worked out before the next line, which moves the options away. Any other state, or
  // none, leaves this false, and the element is then looked up.
  const bool gone = options.state == "detached" || options.state == "hidden";
  auto waited = co_await locator.wait_for(std::move(options));
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  if (gone) co_return std::optional<ElementHandle>();
  // The wait itself yields no element, so the locator is resolved a second time. That lookup can
  // fail on its own even after a successful wait, and its error is passed on.
  auto element = co_await locator.element_handle();
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return std::optional<ElementHandle>(std::move(*element));
}

napi_value frame_wait_for_selector(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<std::optional<ElementHandle>>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto options = read_optional_record<WaitOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        WaitForOptions core;
        // Without an options object the default WaitForOptions stands. With one, the state is
        // moved over and the time-out goes through optional_millis.
        if (*options) core = WaitForOptions{std::move((*options)->state), optional_millis((*options)->timeout)};
        return [frame = *self, selector = std::move(*selector), core = std::move(core)]() {
          return wait_for_selector_task(frame, selector, core);
        };
      },
      [](napi_env env, std::optional<ElementHandle> handle) -> JsResult<napi_value> {
        // An empty optional is a success, not an error: the awaited state was "detached" or
        // "hidden", so the promise resolves to null.
        if (!handle) return js_null(env);
        return element_handle_to_js(env, std::move(*handle));
      });
}

// Both branches end in the same void result, so an error from either wait reaches the caller
// unchanged.
rt::Task<Result<void>> load_state_task(Frame frame) {
  if (frame.is_main_frame()) co_return co_await frame.page().wait_for_load_state();
  co_return co_await frame.wait_for_frame_load();
}

// No state is read: the main frame waits for "load", a child frame for the ready state
// "complete".
napi_value frame_wait_for_load_state(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 0,
      [](Call&, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        return [frame = *self]() { return load_state_task(frame); };
      },
      js_undefined);
}

// ---- builders ----------------------------------------------------------------------------

Locator start_part(const Frame& self, std::string_view part) { return self.locator(part); }

// Only a string: no LocatorRef.
napi_value frame_locator(napi_env env, napi_callback_info info) {
  // A synchronous builder: errors in the selector or the options are reported at once, not through
  // a promise. Without options the plain locator is returned, and no filter is built.
  return sync_method<Frame>(env, info, 2, [](Call& call, Frame& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    if (!*options) return locator_to_js(call.env, self.locator(*selector));
    return locator_to_js(call.env, self.locator(*selector, to_core_filter(std::move(**options), true)));
  });
}

// Pairs the selector with a copy of this frame, so the new object does not depend on the lifetime
// of the JavaScript Frame it came from.
napi_value frame_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 1, [](Call& call, Frame& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    return frame_locator_to_js(call.env, FrameLocator(std::move(*selector), self));
  });
}

using FrameGetBy = GetByMethods<Frame, start_part>;

// Ties each JavaScript name to its native callback. The element actions are instances of one
// template, given OnFrame as the target and an operation type, so a new action needs an operation
// and a row here instead of a handwritten callback.
std::vector<PropertyRecord> frame_records() {
  std::vector<PropertyRecord> records = {
      method("addScriptTag", frame_add_script_tag),
      method("addStyleTag", frame_add_style_tag),
      method("check", element_method<OnFrame, ops::Check>),
      method("childFrames", frame_child_frames),
      method("click", element_method<OnFrame, ops::Click>),
      method("content", frame_content),
      method("dblclick", element_method<OnFrame, ops::DblClick>),
      method("dispatchEvent", element_method<OnFrame, ops::DispatchEvent>),
      method("dragAndDrop", drag_and_drop_method<OnFrame>),
      method("evaluate", frame_evaluate),
      method("evaluateHandle", frame_evaluate_handle),
      method("fill", element_method<OnFrame, ops::Fill>),
      method("focus", element_method<OnFrame, ops::Focus>),
      method("frameLocator", frame_frame_locator),
      method("getAttribute", element_method<OnFrame, ops::GetAttribute>),
      method("goto", frame_goto),
      method("hover", element_method<OnFrame, ops::Hover>),
      method("innerHTML", element_method<OnFrame, ops::InnerHtml>),
      method("innerText", element_method<OnFrame, ops::InnerText>),
      method("inputValue", element_method<OnFrame, ops::InputValue>),
      method("isChecked", element_method<OnFrame, ops::IsChecked>),
      method("isDetached", frame_is_detached),
      method("isDisabled", element_method<OnFrame, ops::IsDisabled>),
      method("isEditable", element_method<OnFrame, ops::IsEditable>),
      method("isEnabled", element_method<OnFrame, ops::IsEnabled>),
      method("isHidden", element_method<OnFrame, ops::IsHidden>),
      method("isMainFrame", frame_is_main_frame),
      method("isVisible", element_method<OnFrame, ops::IsVisible>),
      method("locator", frame_locator),
      method("name", frame_name),
      method("page", frame_page),
      method("parentFrame", frame_parent_frame),
      method("press", element_method<OnFrame, ops::Press>),
      method("selectOption", element_method<OnFrame, ops::SelectOption>),
      method("setChecked", element_method<OnFrame, ops::SetChecked>),
      method("setContent", frame_set_content),
      method("setInputFiles", element_method<OnFrame, ops::SetInputFiles>),
      method("tap", element_method<OnFrame, ops::Tap>),
      method("textContent", element_method<OnFrame, ops::TextContent>),
      method("title", frame_title),
      method("type", element_method<OnFrame, ops::Type>),
      method("uncheck", element_method<OnFrame, ops::Uncheck>),
      method("url", frame_url),
      method("waitForLoadState", frame_wait_for_load_state),
      method("waitForSelector", frame_wait_for_selector),
  };
  // The records of GetByMethods are generated with start_part as their starting point, so the
  // locators they build begin at this frame. They are appended here to give the class one complete
  // table.
  for (auto& record : FrameGetBy::records()) records.push_back(std::move(record));
  return records;
}

// Runs frame_records() once, during static initialization. Code reached from there must not rely
// on dynamically initialized globals of other source files, because the order between files is not
// fixed.
const ClassDeclaration<Frame> frame_class("Frame", frame_records());

}  // namespace

JsResult<napi_value> frame_to_js(napi_env env, Frame frame) { return to_js(env, std::move(frame)); }

// Lets callers pass on a frame that may be absent: an empty optional becomes null and not an
// error. frame_parent_frame relies on this for frames without a parent.
JsResult<napi_value> frame_to_js(napi_env env, std::optional<Frame> frame) {
  if (!frame) return js_null(env);
  return frame_to_js(env, std::move(*frame));
}

// Builds the array in the order of the vector, and an empty vector gives an empty array. The first
// failure ends the work and returns its error, so a partly filled array is never answered.
JsResult<napi_value> frames_to_js(napi_env env, std::vector<Frame> frames) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, frames.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < frames.size(); ++i) {
    // Moves each frame out of the vector, which is owned here by value, so the caller's list is
    // affected only if it was moved in.
    auto instance = frame_to_js(env, std::move(frames[i]));
    if (!instance) return instance;
    // The index in the error counts from zero, so a failure on the third frame names index `2`.
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
