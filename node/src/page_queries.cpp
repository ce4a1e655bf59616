// Element lookups of a page: `$` and `querySelector` find one element, `$$` and
// `querySelectorAll` every element. The aliases are separate methods over the same tasks.
#include <node_api.h>

#include <optional>
#include <string>
#include <vector>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page/query_selector.hpp"
#include "page_methods.hpp"

namespace kestrune::binding {

namespace {

// Looks up elements by selector for two pairs of methods, each pair sharing one function. The
// selector is read as a string before any task starts, so a bad argument fails without a query. A
// single lookup passes through a task that turns the error for no match into an empty optional,
// which becomes null in JavaScript.
rt::Task<Result<std::optional<ElementHandle>>> query_task(Page page, std::string selector) {
  auto found = co_await page.query_selector(std::move(selector));
  // Just the error that query_found_nothing recognises counts as an empty result; other errors go
  // on to the caller in found.
  if (!found && query_found_nothing(found.error())) co_return std::optional<ElementHandle>();
  co_return found;
}

JsResult<napi_value> optional_element_to_js(napi_env env, std::optional<ElementHandle> element) {
  if (!element) return js_null(env);
  return element_handle_to_js(env, std::move(*element));
}

napi_value query_one(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<std::optional<ElementHandle>>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        // The captured selector is copied into the task's by-value parameter, so it lives as long
        // as the coroutine.
        return [page = self->page, selector = std::move(*selector)]() { return query_task(page, selector); };
      },
      optional_element_to_js);
}

napi_value query_all(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<std::vector<ElementHandle>>> {
        auto selector = read_string(call.env, call.arg(0));
        if (!selector) return std::unexpected(std::move(selector.error()));
        // No error is translated on this path: what the page's task yields goes on unchanged.
        return [page = self->page, selector = std::move(*selector)]() { return page.query_selector_all(selector); };
      },
      element_handles_to_js);
}

}  // namespace

napi_value page_dollar(napi_env env, napi_callback_info info) { return query_one(env, info); }
napi_value page_query_selector(napi_env env, napi_callback_info info) { return query_one(env, info); }
napi_value page_dollar_dollar(napi_env env, napi_callback_info info) { return query_all(env, info); }
napi_value page_query_selector_all(napi_env env, napi_callback_info info) { return query_all(env, info); }

}  // namespace kestrune::binding
