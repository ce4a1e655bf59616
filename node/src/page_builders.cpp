// The builders of a page: locators and frame locators on its main frame, made at once
// without asking the browser. A page without a main frame throws.
#include <node_api.h>

#include <string>
#include <string_view>

#include "binding/call.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "locator_builders.hpp"
#include "page_methods.hpp"

namespace kestrune::binding {

namespace {

// Builds a page's locators on its main frame. start_part looks the main frame up and starts a
// locator there from one selector part; GetByMethods takes it as a template argument, so the
// get-by entry points below differ only in the member they forward to. page_frame_locator does the
// same lookup itself, because it wraps the frame and a selector instead of starting a locator. A
// failed lookup comes back as an error result.
Result<Locator> start_part(const PageRecord& self, std::string_view part) {
  auto frame = self.page.main_frame();
  if (!frame) return std::unexpected(std::move(frame.error()));
  return frame->locator(part);
}

using PageGetBy = GetByMethods<PageRecord, start_part>;

}  // namespace

napi_value page_get_by_alt_text(napi_env env, napi_callback_info info) { return PageGetBy::alt_text(env, info); }
napi_value page_get_by_label(napi_env env, napi_callback_info info) { return PageGetBy::label(env, info); }
napi_value page_get_by_placeholder(napi_env env, napi_callback_info info) { return PageGetBy::placeholder(env, info); }
napi_value page_get_by_role(napi_env env, napi_callback_info info) { return PageGetBy::role(env, info); }
napi_value page_get_by_test_id(napi_env env, napi_callback_info info) { return PageGetBy::test_id(env, info); }
napi_value page_get_by_text(napi_env env, napi_callback_info info) { return PageGetBy::text(env, info); }
napi_value page_get_by_title(napi_env env, napi_callback_info info) { return PageGetBy::title(env, info); }

napi_value page_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 1, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    // The selector is read before the frame is looked up, so a bad argument is reported even on a
    // page that has no main frame.
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto frame = self.page.main_frame();
    if (!frame) return std::unexpected(js_error_from_core(frame.error()));
    return frame_locator_to_js(call.env, FrameLocator(std::move(*selector), std::move(*frame)));
  });
}

}  // namespace kestrune::binding
