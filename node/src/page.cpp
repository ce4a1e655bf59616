// The JavaScript class Page: one tab of a browser context. The class table lists every
// method this file defines.
#include <node_api.h>

#include <functional>

#include <fmt/format.h>

#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/rehydrate.hpp"
#include "binding/values.hpp"
#include "action_methods.hpp"
#include "classes.hpp"
#include "page_members.hpp"
#include "page_methods.hpp"
#include "network/network.hpp"
#include "page/frame.hpp"

namespace kestrune::binding {

namespace {

// The options record of `close`. Both members are optional so that a value the caller left out
// stays distinct from one given as false or as an empty string. A new option needs a member, an
// entry in `fields`, and a place in the CloseOptions that page_close builds, because nothing is
// forwarded automatically.
struct PageCloseOptions {
  std::optional<bool> run_before_unload;
  std::optional<std::string> reason;
  static constexpr std::string_view kName = "PageCloseOptions";
  // Ties each JavaScript key to its member and to the reader that converts it. The key strings are
  // what callers write, so `runBeforeUnload` must keep its spelling even if the C++ member is
  // renamed.
  static constexpr auto fields() {
    return std::tuple{field("runBeforeUnload", &PageCloseOptions::run_before_unload, read_bool),
                      field("reason", &PageCloseOptions::reason, read_string)};
  }
};

// Runs the close and turns a core failure into a binding error. Page and options are taken by
// value because a coroutine keeps its parameters in its own frame; references could dangle once it
// suspends in the close and the caller's objects are gone.
rt::Task<std::expected<void, BindingError>> close_page(Page page, std::optional<CloseOptions> options) {
  // Only the chosen side of the conditional is evaluated, so exactly one close is issued. Absent
  // options use the overload without arguments and leave the defaults to the core.
  auto closed = options ? co_await page.close(std::move(*options)) : co_await page.close();
  if (!closed) co_return std::unexpected(js_error_from_core_text(closed.error()));
  // Success carries no value; the JavaScript side receives undefined from the converter that
  // page_close supplies.
  co_return std::expected<void, BindingError>{};
}

// Works in two stages. The options are read while the JavaScript values are at hand, and the
// returned function later starts close_page from plain C++ values alone. An options error returns
// before that function exists, so a badly typed `reason` leaves the page open.
napi_value page_close(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self)
          -> JsResult<std::function<rt::Task<std::expected<void, BindingError>>()>> {
        auto options = read_optional_record<PageCloseOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        // Stays empty unless an options record was read, and close_page picks its overload by
        // that. A record with neither field set still counts as options: it takes the overload
        // with arguments, passing two unset values.
        std::optional<CloseOptions> core;
        // The initialiser is positional, so the order here must follow the member order of the
        // core's CloseOptions. The reason is moved because the record is not used again.
        if (*options) core = CloseOptions{(*options)->run_before_unload, std::move((*options)->reason)};
        // Captures the page itself rather than `self`, so the function does not keep the
        // PageRecord alive. The lambda is not mutable, so its captures are const and close_page
        // gets copies of them; calling the function does not use up what it holds.
        return [page = self->page, core = std::move(core)]() { return close_page(page, core); };
      },
      [](napi_env env) { return js_undefined(env); });
}

// Answers synchronously, without a promise. The core look-up can fail, and that error is converted
// and returned instead of a frame.
napi_value page_main_frame(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto frame = self.page.main_frame();
    if (!frame) return std::unexpected(js_error_from_core(frame.error()));
    // The frame is moved out of the result, which is why the error check has to come first:
    // dereferencing a result that holds an error is undefined behaviour.
    return frame_to_js(call.env, std::move(*frame));
  });
}

// Also synchronous. There is no error to test between the two calls, so whatever the core page
// returns goes straight to video_to_js, which decides the JavaScript value.
napi_value page_video(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    return video_to_js(call.env, self.page.video());
  });
}

// Binds each JavaScript name to its native callback. The strings are the public interface, so
// spellings such as `innerHtml`, `typeStr` and `routeFromHAR` cannot change without breaking
// scripts, whereas the callbacks may be renamed freely. The element_method entries are one
// template instantiated per operation with OnPage, so a change to that template reaches all of
// them, while the page_ callbacks are separate functions. `defaultTimeout` is the one getter here
// and is read without parentheses. The `mouse` getter is declared for the same class in mouse.cpp.
const ClassDeclaration<PageRecord> page_class("Page", {
                                                          method("ariaSnapshot", page_aria_snapshot),
                                                          method("bringToFront", page_bring_to_front),
                                                          method("close", page_close),
                                                          getter("defaultTimeout", page_default_timeout),
                                                          method("emulateMedia", page_emulate_media),
                                                          method("$", page_dollar),
                                                          method("$$", page_dollar_dollar),
                                                          method("addInitScript", page_add_init_script),
                                                          method("addLocatorHandler", page_add_locator_handler),
                                                          method("addScriptTag", page_add_script_tag),
                                                          method("addStyleTag", page_add_style_tag),
                                                          method("check", element_method<OnPage, ops::Check>),
                                                          method("click", element_method<OnPage, ops::Click>),
                                                          method("content", page_content),
                                                          method("context", page_context),
                                                          method("dblclick", element_method<OnPage, ops::DblClick>),
                                                          method("dispatchEvent", element_method<OnPage, ops::DispatchEvent>),
                                                          method("dragAndDrop", drag_and_drop_method<OnPage>),
                                                          method("evaluate", page_evaluate),
                                                          method("evaluateHandle", page_evaluate_handle),
                                                          method("exposeFunction", page_expose_function),
                                                          method("fill", element_method<OnPage, ops::Fill>),
                                                          method("focus", element_method<OnPage, ops::Focus>),
                                                          method("frame", page_frame),
                                                          method("frameLocator", page_frame_locator),
                                                          method("frames", page_frames),
                                                          method("getAttribute", element_method<OnPage, ops::GetAttribute>),
                                                          method("getByAltText", page_get_by_alt_text),
                                                          method("getByLabel", page_get_by_label),
                                                          method("getByPlaceholder", page_get_by_placeholder),
                                                          method("getByRole", page_get_by_role),
                                                          method("getByTestId", page_get_by_test_id),
                                                          method("getByText", page_get_by_text),
                                                          method("getByTitle", page_get_by_title),
                                                          method("goBack", page_go_back),
                                                          method("goForward", page_go_forward),
                                                          method("goto", page_goto),
                                                          method("hideHighlight", page_hide_highlight),
                                                          method("isClosed", page_is_closed),
                                                          method("mainFrame", page_main_frame),
                                                          method("markdown", page_markdown),
                                                          method("pdf", page_pdf),
                                                          method("screenshot", page_screenshot),
                                                          method("screenshotElement", page_screenshot_element),
                                                          method("setContent", page_set_content),
                                                          method("setDefaultNavigationTimeout", page_set_default_navigation_timeout),
                                                          method("setDefaultTimeout", page_set_default_timeout),
                                                          method("setExtraHttpHeaders", page_set_extra_http_headers),
                                                          method("setViewportSize", page_set_viewport_size),
                                                          method("snapshotForAI", page_snapshot_for_ai),
                                                          method("storageState", page_storage_state),
                                                          method("hover", element_method<OnPage, ops::Hover>),
                                                          method("innerHtml", element_method<OnPage, ops::InnerHtml>),
                                                          method("innerText", element_method<OnPage, ops::InnerText>),
                                                          method("inputValue", element_method<OnPage, ops::InputValue>),
                                                          method("isChecked", element_method<OnPage, ops::IsChecked>),
                                                          method("isDisabled", element_method<OnPage, ops::IsDisabled>),
                                                          method("isEditable", element_method<OnPage, ops::IsEditable>),
                                                          method("isEnabled", element_method<OnPage, ops::IsEnabled>),
                                                          method("isHidden", element_method<OnPage, ops::IsHidden>),
                                                          method("isVisible", element_method<OnPage, ops::IsVisible>),
                                                          method("locator", page_locator),
                                                          method("metrics", page_metrics),
                                                          method("press", element_method<OnPage, ops::Press>),
                                                          method("querySelector", page_query_selector),
                                                          method("querySelectorAll", page_query_selector_all),
                                                          method("reload", page_reload),
                                                          method("removeInitScript", page_remove_init_script),
                                                          method("removeLocatorHandler", page_remove_locator_handler),
                                                          method("route", page_route),
                                                          method("routeFromHAR", page_route_from_har),
                                                          method("selectOption", element_method<OnPage, ops::SelectOption>),
                                                          method("setChecked", element_method<OnPage, ops::SetChecked>),
                                                          method("setInputFiles", element_method<OnPage, ops::SetInputFiles>),
                                                          method("tap", element_method<OnPage, ops::Tap>),
                                                          method("textContent", element_method<OnPage, ops::TextContent>),
                                                          method("title", page_title),
                                                          method("typeStr", page_type_str),
                                                          method("uncheck", element_method<OnPage, ops::Uncheck>),
                                                          method("unroute", page_unroute),
                                                          method("unrouteAll", page_unroute_all),
                                                          method("url", page_url),
                                                          method("video", page_video),
                                                          method("viewportSize", page_viewport_size),
                                                      });

}  // namespace

// Wraps a core page for JavaScript. Each call builds a new PageRecord with a RouteRegistry of its
// own, so records made by two calls for the same core page do not share a registry. The registry
// sits behind a shared pointer, so copies of one record do share it. It is created with `env`,
// which ties it to the environment of this call.
JsResult<napi_value> page_to_js(napi_env env, Page page) {
  return to_js(env, PageRecord{std::move(page), std::make_shared<RouteRegistry>(env)});
}

// Builds a JavaScript array of pages in the order of the vector; an empty vector gives an empty
// array. The vector is taken by value so that each page can be moved out of it. The first failure
// ends the work and is returned alone: the partly filled array is never handed out, and the pages
// not yet wrapped are released with the vector.
JsResult<napi_value> pages_to_js(napi_env env, std::vector<Page> pages) {
  napi_value array = nullptr;
  // The array gets its final length at once and the loop then fills the slots, so three pages mean
  // length 3 and writes to indexes 0, 1 and 2. Returning before the loop ends would leave holes,
  // which is why failures below return an error and not the array.
  if (auto s = napi_create_array_with_length(env, pages.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  // The index is a uint32_t because that is the type napi_set_element takes.
  for (uint32_t i = 0; i < pages.size(); ++i) {
    // Going through page_to_js gives every element its own record and route registry, just like a
    // page returned singly. The moved-from entry stays in the vector, so the size tested by the
    // loop does not change.
    auto instance = page_to_js(env, std::move(pages[i]));
    if (!instance) return instance;
    // The index in the message is zero-based: a failure on the second page names index `1`. The
    // Node-API status is passed on unchanged as the error's code.
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
