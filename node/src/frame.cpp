// The JavaScript class Frame: one frame of a page. The frame-tree methods answer from the
// page's frame cache without asking the browser.
#include <node_api.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_args.hpp"
#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/registry.hpp"
#include "binding/rehydrate.hpp"
#include "classes.hpp"
#include "events/frame_cache.hpp"
#include "locator_builders.hpp"
#include "network/network.hpp"
#include "values/script_text.hpp"

namespace kestrune::binding {

namespace {

// One copy of what the cache knows of a frame, taken under its lock.
struct CachedFrame {
  bool known = false;
  FrameInfo info;
  bool detached = true;
};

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

napi_value frame_is_detached(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_boolean(call.env, cached(self).detached); });
}

napi_value frame_is_main_frame(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_boolean(call.env, self.is_main_frame()); });
}

napi_value frame_page(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) { return page_to_js(call.env, self.page()); });
}

napi_value frame_parent_frame(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) {
    std::optional<Frame> parent;
    {
      FrameCache& cache = *self.page().frame_cache();
      std::lock_guard lock(cache.mutex);
      auto it = cache.frames.find(self.frame_id());
      if (it != cache.frames.end() && it->second.info.parent_frame_id) {
        // The parent's shared id when the cache holds it, else a copy of the text.
        auto parent_id = *it->second.info.parent_frame_id;
        auto at = cache.frames.find(parent_id);
        FrameCache::Id id = at != cache.frames.end() && at->second.id ? at->second.id
                                                                      : std::make_shared<const std::string>(parent_id);
        parent.emplace(self.page(), std::move(id));
      }
    }
    return frame_to_js(call.env, std::move(parent));
  });
}

napi_value frame_child_frames(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) {
    std::vector<Frame> children;
    {
      FrameCache& cache = *self.page().frame_cache();
      std::lock_guard lock(cache.mutex);
      for (const auto& id : cache.order) {
        auto it = cache.frames.find(*id);
        if (it == cache.frames.end() || it->second.detached) continue;
        const auto& parent = it->second.info.parent_frame_id;
        if (parent && *parent == self.frame_id()) children.emplace_back(self.page(), id);
      }
    }
    return frames_to_js(call.env, std::move(children));
  });
}

// ---- navigation, content, evaluation and waits ----------------------------------------------

JsResult<napi_value> string_or_empty(napi_env env, nlohmann::json value) {
  return js_string(env, value.is_string() ? value.get_ref<const std::string&>() : std::string());
}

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
        return [frame = *self, url = std::move(*url)]() { return goto_task(frame, url); };
      },
      [](napi_env env, FrameResponse r) { return response_to_js(env, std::move(r.response), std::move(r.page)); });
}

// The value of an expression in the frame, as a string ("" for any other value).
napi_value expression_text(napi_env env, napi_callback_info info, std::string_view expression) {
  return async_method<Frame>(
      env, info, 0,
      [expression](Call&, std::shared_ptr<Frame> self) -> JsResult<Factory<nlohmann::json>> {
        return [frame = *self, expression = std::string(expression)]() { return frame.evaluate_expression(expression); };
      },
      string_or_empty);
}

napi_value frame_title(napi_env env, napi_callback_info info) { return expression_text(env, info, "document.title"); }

napi_value frame_content(napi_env env, napi_callback_info info) {
  return expression_text(env, info, "document.documentElement.outerHTML");
}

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

rt::Task<Result<void>> evaluate_discarding(Frame frame, std::string expression) {
  auto value = co_await frame.evaluate_expression(std::move(expression));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return Result<void>{};
}

CoreError url_or_content_missing() {
  return CoreError::invalid_argument("url-or-content", "Provide either 'url' or 'content'");
}

// A link (url) or style (content) element in the head; a link's load is awaited and its
// failure rejects with "Failed".
rt::Task<Result<void>> add_style_tag_task(Frame frame, std::optional<std::string> url,
                                          std::optional<std::string> content) {
  if (url) {
    co_return co_await evaluate_discarding(
        frame, fmt::format("(function(){{return new Promise(function(r,j){{var l=document.createElement('link');"
                           "l.rel='stylesheet';l.href='{}';l.onload=r;l.onerror=function(){{j(new Error('Failed'))}};"
                           "document.head.appendChild(l)}})}})();",
                           escape_js_string(*url)));
  }
  if (content) {
    co_return co_await evaluate_discarding(
        frame, fmt::format("(function(){{var s=document.createElement('style');s.textContent='{}';"
                           "document.head.appendChild(s)}})()",
                           escape_js_string(*content)));
  }
  co_return std::unexpected(url_or_content_missing());
}

rt::Task<Result<void>> add_script_tag_task(Frame frame, std::optional<std::string> url,
                                           std::optional<std::string> content, std::optional<std::string> type) {
  const std::string kind = escape_js_string(type.value_or("text/javascript"));
  if (url) {
    co_return co_await evaluate_discarding(
        frame, fmt::format("(function(){{return new Promise(function(r,j){{var s=document.createElement('script');"
                           "s.type='{}';s.src='{}';s.onload=r;s.onerror=function(){{j(new Error('Failed'))}};"
                           "document.head.appendChild(s)}})}})();",
                           kind, escape_js_string(*url)));
  }
  if (content) {
    co_return co_await evaluate_discarding(
        frame, fmt::format("(function(){{var s=document.createElement('script');s.type='{}';s.text='{}';"
                           "document.head.appendChild(s)}})()",
                           kind, escape_js_string(*content)));
  }
  co_return std::unexpected(url_or_content_missing());
}

napi_value frame_add_style_tag(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        auto url = read_optional_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        auto content = read_optional_string(call.env, call.arg(1));
        if (!content) return std::unexpected(std::move(content.error()));
        return [frame = *self, url = std::move(*url), content = std::move(*content)]() {
          return add_style_tag_task(frame, url, content);
        };
      },
      js_undefined);
}

napi_value frame_add_script_tag(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 3,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        auto url = read_optional_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        auto content = read_optional_string(call.env, call.arg(1));
        if (!content) return std::unexpected(std::move(content.error()));
        auto type = read_optional_string(call.env, call.arg(2));
        if (!type) return std::unexpected(std::move(type.error()));
        return [frame = *self, url = std::move(*url), content = std::move(*content), type = std::move(*type)]() {
          return add_script_tag_task(frame, url, content, type);
        };
      },
      js_undefined);
}

napi_value frame_evaluate(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<SerializedValue>> {
        auto function = read_page_function(call.env, call.arg(0));
        if (!function) return std::unexpected(std::move(function.error()));
        auto arg = read_evaluate_arg(call.env, call.arg(1));
        if (!arg) return std::unexpected(std::move(arg.error()));
        SerializedArgument core = *arg ? std::move(**arg) : SerializedArgument{};
        return [frame = *self, function = std::move(*function), core = std::move(core)]() {
          return frame.evaluate(function.text, core, function.is_function);
        };
      },
      [](napi_env env, SerializedValue value) { return rehydrate(env, value); });
}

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
  const bool gone = options.state == "detached" || options.state == "hidden";
  auto waited = co_await locator.wait_for(std::move(options));
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  if (gone) co_return std::optional<ElementHandle>();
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
        if (*options) core = WaitForOptions{std::move((*options)->state), optional_millis((*options)->timeout)};
        return [frame = *self, selector = std::move(*selector), core = std::move(core)]() {
          return wait_for_selector_task(frame, selector, core);
        };
      },
      [](napi_env env, std::optional<ElementHandle> handle) -> JsResult<napi_value> {
        if (!handle) return js_null(env);
        return element_handle_to_js(env, std::move(*handle));
      });
}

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

// ---- actions and queries by selector ---------------------------------------------------------

// A method of (selector): `op(frame, selector)` is its task.
template <class R, class Op, class Convert>
napi_value by_selector(napi_env env, napi_callback_info info, Op op, Convert convert) {
  return async_method<Frame>(
      env, info, 1,
      [op](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<R>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        return [frame = *self, selector = std::move(*selector), op]() { return op(frame, selector); };
      },
      convert);
}

// A method of (selector, a second value read by `Read`, options of record O): `op(frame,
// selector, value, options)` is its task.
template <class R, auto Read, class O, class Op, class Convert>
napi_value by_selector_with(napi_env env, napi_callback_info info, Op op, Convert convert) {
  return async_method<Frame>(
      env, info, 3,
      [op](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<R>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto value = Read(call.env, call.arg(1));
        if (!value) return std::unexpected(std::move(value.error()));
        auto options = read_optional_record<O>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        return [frame = *self, selector = std::move(*selector), value = std::move(*value),
                options = std::move(*options), op]() { return op(frame, selector, value, options); };
      },
      convert);
}

// A method of (selector, options of record O).
template <class R, class O, class Op, class Convert>
napi_value by_selector_options(napi_env env, napi_callback_info info, Op op, Convert convert) {
  return async_method<Frame>(
      env, info, 2,
      [op](Call& call, std::shared_ptr<Frame> self) -> JsResult<std::function<decltype(op(*self, std::string(), std::optional<O>()))()>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto options = read_optional_record<O>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        return [frame = *self, selector = std::move(*selector), options = std::move(*options), op]() {
          return op(frame, selector, options);
        };
      },
      convert);
}

JsResult<std::string> read_text(napi_env env, napi_value value) { return read_string(env, value); }
JsResult<InputFiles> read_files(napi_env env, napi_value value) { return read_input_files(env, value, "setInputFiles"); }

napi_value frame_text_content(napi_env env, napi_callback_info info) {
  return by_selector<std::optional<std::string>>(
      env, info, [](const Frame& f, std::string s) { return f.text_content(std::move(s)); }, optional_text_to_js);
}
napi_value frame_inner_html(napi_env env, napi_callback_info info) {
  return by_selector<std::string>(
      env, info, [](const Frame& f, std::string s) { return f.inner_html(std::move(s)); }, text_to_js);
}
napi_value frame_inner_text(napi_env env, napi_callback_info info) {
  return by_selector<std::string>(
      env, info, [](const Frame& f, std::string s) { return f.inner_text(std::move(s)); }, text_to_js);
}
napi_value frame_input_value(napi_env env, napi_callback_info info) {
  return by_selector<std::string>(
      env, info, [](const Frame& f, std::string s) { return f.input_value(std::move(s)); }, text_to_js);
}
napi_value frame_is_checked(napi_env env, napi_callback_info info) {
  return by_selector<bool>(env, info, [](const Frame& f, std::string s) { return f.is_checked(std::move(s)); }, bool_to_js);
}
napi_value frame_is_disabled(napi_env env, napi_callback_info info) {
  return by_selector<bool>(env, info, [](const Frame& f, std::string s) { return f.is_disabled(std::move(s)); }, bool_to_js);
}
napi_value frame_is_enabled(napi_env env, napi_callback_info info) {
  return by_selector<bool>(env, info, [](const Frame& f, std::string s) { return f.is_enabled(std::move(s)); }, bool_to_js);
}
napi_value frame_is_hidden(napi_env env, napi_callback_info info) {
  return by_selector<bool>(env, info, [](const Frame& f, std::string s) { return f.is_hidden(std::move(s)); }, bool_to_js);
}
napi_value frame_is_visible(napi_env env, napi_callback_info info) {
  return by_selector<bool>(env, info, [](const Frame& f, std::string s) { return f.is_visible(std::move(s)); }, bool_to_js);
}
napi_value frame_is_editable(napi_env env, napi_callback_info info) {
  return by_selector<bool>(
      env, info,
      [](const Frame& f, std::string s) {
        return f.locator(s).eval_predicate("function() { return !this.disabled && !this.readOnly; }");
      },
      bool_to_js);
}
napi_value frame_focus(napi_env env, napi_callback_info info) {
  return by_selector<void>(env, info, [](const Frame& f, std::string s) { return f.locator(s).focus(); }, js_undefined);
}

napi_value frame_get_attribute(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<std::optional<std::string>>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto name = read_string(call.env, call.arg(1));
        if (!name) return std::unexpected(std::move(name.error()));
        return [frame = *self, selector = std::move(*selector), name = std::move(*name)]() {
          return frame.get_attribute(selector, name);
        };
      },
      optional_text_to_js);
}

napi_value frame_fill(napi_env env, napi_callback_info info) {
  return by_selector_with<void, read_text, FillOptions>(
      env, info,
      [](const Frame& f, std::string s, std::string v, std::optional<FillOptions> o) {
        return f.fill(std::move(s), std::move(v), to_core(std::move(o)));
      },
      js_undefined);
}
napi_value frame_press(napi_env env, napi_callback_info info) {
  return by_selector_with<void, read_text, PressOptions>(
      env, info,
      [](const Frame& f, std::string s, std::string key, std::optional<PressOptions> o) {
        return f.press(std::move(s), std::move(key), to_core(std::move(o)));
      },
      js_undefined);
}
napi_value frame_type(napi_env env, napi_callback_info info) {
  return by_selector_with<void, read_text, TypeOptions>(
      env, info,
      [](const Frame& f, std::string s, std::string text, std::optional<TypeOptions> o) {
        return f.type_text(std::move(s), std::move(text), to_core(std::move(o)));
      },
      js_undefined);
}
napi_value frame_set_checked(napi_env env, napi_callback_info info) {
  return by_selector_with<void, read_bool, CheckOptions>(
      env, info,
      [](const Frame& f, std::string s, bool checked, std::optional<CheckOptions> o) {
        return f.set_checked(std::move(s), checked, to_core(std::move(o)));
      },
      js_undefined);
}
napi_value frame_select_option(napi_env env, napi_callback_info info) {
  return by_selector_with<std::vector<std::string>, read_select_option_values, SelectOptionOptions>(
      env, info,
      [](const Frame& f, std::string s, std::vector<SelectOptionValue> values, std::optional<SelectOptionOptions> o) {
        return f.select_option(std::move(s), to_core(std::move(values)), to_core(std::move(o)));
      },
      strings_to_js);
}
napi_value frame_set_input_files(napi_env env, napi_callback_info info) {
  return by_selector_with<void, read_files, SetInputFilesOptions>(
      env, info,
      [](const Frame& f, std::string s, InputFiles files, std::optional<SetInputFilesOptions> o) {
        return f.set_input_files(std::move(s), std::move(files), to_core(std::move(o)));
      },
      js_undefined);
}

napi_value frame_check(napi_env env, napi_callback_info info) {
  return by_selector_options<void, CheckOptions>(
      env, info,
      [](const Frame& f, std::string s, std::optional<CheckOptions> o) { return f.check(std::move(s), to_core(std::move(o))); },
      js_undefined);
}
napi_value frame_uncheck(napi_env env, napi_callback_info info) {
  return by_selector_options<void, CheckOptions>(
      env, info,
      [](const Frame& f, std::string s, std::optional<CheckOptions> o) { return f.uncheck(std::move(s), to_core(std::move(o))); },
      js_undefined);
}

// The pointer actions convert their options in the task: an unknown button or modifier
// rejects before anything reaches the page.
napi_value frame_click(napi_env env, napi_callback_info info) {
  return by_selector_options<void, ClickOptions>(
      env, info,
      [](const Frame& f, std::string s, std::optional<ClickOptions> o) {
        auto act = [f, s](ClickActionOptions core) { return f.click(s, std::move(core)); };
        return act_converted<ClickActionOptions>(ClickOptions::to_core(std::move(o)), std::move(act));
      },
      js_undefined);
}
napi_value frame_dblclick(napi_env env, napi_callback_info info) {
  return by_selector_options<void, DblClickOptions>(
      env, info,
      [](const Frame& f, std::string s, std::optional<DblClickOptions> o) {
        auto act = [f, s](DblClickActionOptions core) { return f.dblclick(s, std::move(core)); };
        return act_converted<DblClickActionOptions>(DblClickOptions::to_core(std::move(o)), std::move(act));
      },
      js_undefined);
}
napi_value frame_hover(napi_env env, napi_callback_info info) {
  return by_selector_options<void, HoverOptions>(
      env, info,
      [](const Frame& f, std::string s, std::optional<HoverOptions> o) {
        auto act = [f, s](ActionOptions core) { return f.hover(s, std::move(core)); };
        return act_converted<ActionOptions>(HoverOptions::to_core(std::move(o)), std::move(act));
      },
      js_undefined);
}
napi_value frame_tap(napi_env env, napi_callback_info info) {
  return by_selector_options<void, TapOptions>(
      env, info,
      [](const Frame& f, std::string s, std::optional<TapOptions> o) {
        auto act = [f, s](ActionOptions core) { return f.tap(s, std::move(core)); };
        std::optional<HoverOptions> hover;
        if (o) hover = static_cast<HoverOptions>(*o);
        return act_converted<ActionOptions>(HoverOptions::to_core(std::move(hover)), std::move(act));
      },
      js_undefined);
}

napi_value frame_dispatch_event(napi_env env, napi_callback_info info) {
  return async_method<Frame>(
      env, info, 4,
      [](Call& call, std::shared_ptr<Frame> self) -> JsResult<Factory<void>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        auto type = read_string(call.env, call.arg(1));
        if (!type) return std::unexpected(std::move(type.error()));
        auto init = read_optional_json(call.env, call.arg(2));
        if (!init) return std::unexpected(std::move(init.error()));
        auto options = read_optional_record<DispatchEventOptions>(call.env, call.arg(3));
        if (!options) return std::unexpected(std::move(options.error()));
        return [frame = *self, selector = std::move(*selector), type = std::move(*type), init = std::move(*init),
                options = to_core(std::move(*options))]() {
          return frame.locator(selector).dispatch_event(type, init, options);
        };
      },
      js_undefined);
}

// Both locators are strict unless the options' `strict` says otherwise.
napi_value frame_drag_and_drop(napi_env env, napi_callback_info info) {
  return by_selector_with<void, read_text, DragAndDropOptions>(
      env, info,
      [](const Frame& f, std::string source, std::string target, std::optional<DragAndDropOptions> o) {
        Locator from = f.locator(source);
        Locator to = f.locator(target);
        if (o && o->strict) {
          from.set_strict(*o->strict);
          to.set_strict(*o->strict);
        }
        return from.drag_to(std::move(to), to_core(std::move(o)));
      },
      js_undefined);
}

// ---- builders ----------------------------------------------------------------------------

Locator start_part(const Frame& self, std::string_view part) { return self.locator(part); }

// Only a string: no LocatorRef.
napi_value frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 2, [](Call& call, Frame& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    if (!*options) return locator_to_js(call.env, self.locator(*selector));
    return locator_to_js(call.env, self.locator(*selector, to_core_filter(std::move(**options), true)));
  });
}

napi_value frame_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 1, [](Call& call, Frame& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    return frame_locator_to_js(call.env, FrameLocator(std::move(*selector), self));
  });
}

using FrameGetBy = GetByMethods<Frame, start_part>;

std::vector<PropertyRecord> frame_records() {
  std::vector<PropertyRecord> records = {
      method("addScriptTag", frame_add_script_tag),
      method("addStyleTag", frame_add_style_tag),
      method("check", frame_check),
      method("childFrames", frame_child_frames),
      method("click", frame_click),
      method("content", frame_content),
      method("dblclick", frame_dblclick),
      method("dispatchEvent", frame_dispatch_event),
      method("dragAndDrop", frame_drag_and_drop),
      method("evaluate", frame_evaluate),
      method("evaluateHandle", frame_evaluate_handle),
      method("fill", frame_fill),
      method("focus", frame_focus),
      method("frameLocator", frame_frame_locator),
      method("getAttribute", frame_get_attribute),
      method("goto", frame_goto),
      method("hover", frame_hover),
      method("innerHTML", frame_inner_html),
      method("innerText", frame_inner_text),
      method("inputValue", frame_input_value),
      method("isChecked", frame_is_checked),
      method("isDetached", frame_is_detached),
      method("isDisabled", frame_is_disabled),
      method("isEditable", frame_is_editable),
      method("isEnabled", frame_is_enabled),
      method("isHidden", frame_is_hidden),
      method("isMainFrame", frame_is_main_frame),
      method("isVisible", frame_is_visible),
      method("locator", frame_locator),
      method("name", frame_name),
      method("page", frame_page),
      method("parentFrame", frame_parent_frame),
      method("press", frame_press),
      method("selectOption", frame_select_option),
      method("setChecked", frame_set_checked),
      method("setContent", frame_set_content),
      method("setInputFiles", frame_set_input_files),
      method("tap", frame_tap),
      method("textContent", frame_text_content),
      method("title", frame_title),
      method("type", frame_type),
      method("uncheck", frame_uncheck),
      method("url", frame_url),
      method("waitForLoadState", frame_wait_for_load_state),
      method("waitForSelector", frame_wait_for_selector),
  };
  for (auto& record : FrameGetBy::records()) records.push_back(std::move(record));
  return records;
}

const ClassDeclaration<Frame> frame_class("Frame", frame_records());

}  // namespace

JsResult<napi_value> frame_to_js(napi_env env, Frame frame) { return to_js(env, std::move(frame)); }

JsResult<napi_value> frame_to_js(napi_env env, std::optional<Frame> frame) {
  if (!frame) return js_null(env);
  return frame_to_js(env, std::move(*frame));
}

JsResult<napi_value> frames_to_js(napi_env env, std::vector<Frame> frames) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, frames.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < frames.size(); ++i) {
    auto instance = frame_to_js(env, std::move(frames[i]));
    if (!instance) return instance;
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
