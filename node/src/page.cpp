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
#include "classes.hpp"
#include "page_members.hpp"
#include "network/network.hpp"
#include "page/frame.hpp"

namespace kestrune::binding {

namespace {

struct PageCloseOptions {
  std::optional<bool> run_before_unload;
  std::optional<std::string> reason;
  static constexpr std::string_view kName = "PageCloseOptions";
  static constexpr auto fields() {
    return std::tuple{field("runBeforeUnload", &PageCloseOptions::run_before_unload, read_bool),
                      field("reason", &PageCloseOptions::reason, read_string)};
  }
};

rt::Task<std::expected<void, BindingError>> close_page(Page page, std::optional<CloseOptions> options) {
  auto closed = options ? co_await page.close(std::move(*options)) : co_await page.close();
  if (!closed) co_return std::unexpected(js_error_from_core_text(closed.error()));
  co_return std::expected<void, BindingError>{};
}

napi_value page_close(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self)
          -> JsResult<std::function<rt::Task<std::expected<void, BindingError>>()>> {
        auto options = read_optional_record<PageCloseOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        std::optional<CloseOptions> core;
        if (*options) core = CloseOptions{(*options)->run_before_unload, std::move((*options)->reason)};
        return [page = self->page, core = std::move(core)]() { return close_page(page, core); };
      },
      [](napi_env env) { return js_undefined(env); });
}

rt::Task<Result<SerializedValue>> evaluate_in_page(Page page, PageFunction function, SerializedArgument arg) {
  auto frame = page.main_frame();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await frame->evaluate(std::move(function.text), std::move(arg), function.is_function);
}

napi_value page_evaluate(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self)
          -> JsResult<std::function<rt::Task<Result<SerializedValue>>()>> {
        auto function = read_page_function(call.env, call.arg(0));
        if (!function) return std::unexpected(std::move(function.error()));
        auto arg = read_evaluate_arg(call.env, call.arg(1));
        if (!arg) return std::unexpected(std::move(arg.error()));
        SerializedArgument core = *arg ? std::move(**arg) : SerializedArgument{};
        return [page = self->page, function = std::move(*function), core = std::move(core)]() {
          return evaluate_in_page(page, function, core);
        };
      },
      [](napi_env env, SerializedValue value) { return rehydrate(env, value); });
}

struct PageResponse {
  std::shared_ptr<Response> response;
  Page page;
};

rt::Task<Result<PageResponse>> goto_page(Page page, std::string url, kestrune::GotoOptions options) {
  auto response = co_await page.goto_url(std::move(url), std::move(options));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return PageResponse{std::move(*response), std::move(page)};
}

napi_value page_goto(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<std::function<rt::Task<Result<PageResponse>>()>> {
        auto url = read_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        auto options = read_optional_record<binding::GotoOptions>(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        kestrune::GotoOptions core;
        if (*options) {
          if ((*options)->timeout) core.timeout = whole_millis(*(*options)->timeout);
          core.wait_until = std::move((*options)->wait_until);
          core.referer = std::move((*options)->referer);
        }
        return [page = self->page, url = std::move(*url), core = std::move(core)]() {
          return goto_page(page, url, core);
        };
      },
      [](napi_env env, PageResponse r) { return response_to_js(env, std::move(r.response), std::move(r.page)); });
}

napi_value page_main_frame(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto frame = self.page.main_frame();
    if (!frame) return std::unexpected(js_error_from_core(frame.error()));
    return frame_to_js(call.env, std::move(*frame));
  });
}

napi_value page_video(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    return video_to_js(call.env, self.page.video());
  });
}

const ClassDeclaration<PageRecord> page_class("Page", {
                                                          method("ariaSnapshot", page_aria_snapshot),
                                                          method("bringToFront", page_bring_to_front),
                                                          method("close", page_close),
                                                          getter("defaultTimeout", page_default_timeout),
                                                          method("emulateMedia", page_emulate_media),
                                                          method("evaluate", page_evaluate),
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
                                                          method("video", page_video),
                                                          method("viewportSize", page_viewport_size),
                                                      });

}  // namespace

JsResult<napi_value> page_to_js(napi_env env, Page page) {
  return to_js(env, PageRecord{std::move(page), std::make_shared<RouteRegistry>(env)});
}

JsResult<napi_value> pages_to_js(napi_env env, std::vector<Page> pages) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, pages.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < pages.size(); ++i) {
    auto instance = page_to_js(env, std::move(pages[i]));
    if (!instance) return instance;
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
