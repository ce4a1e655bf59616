// The JavaScript class Browser: one launched or connected browser and its contexts.
#include <node_api.h>

#include <functional>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "context_options.hpp"

namespace kestrune::binding {

namespace {

// The argument of close(). An empty object is valid and leaves the reason unset, the same as
// passing no argument.
struct BrowserCloseOptions {
  std::optional<std::string> reason;
  static constexpr std::string_view kName = "BrowserCloseOptions";
  static constexpr auto fields() { return std::tuple{field("reason", &BrowserCloseOptions::reason, read_string)}; }
};

using PageFactory = std::function<rt::Task<Result<Page>>()>;

// Shared last step of the three methods that end in a page: async_method receives it as the
// converter from the native Page to a JavaScript value.
JsResult<napi_value> convert_page(napi_env env, Page page) { return page_to_js(env, std::move(page)); }

napi_value browser_version(napi_env env, napi_callback_info info) {
  return sync_method<Browser>(env, info, 0, [](Call& call, Browser& self) { return js_string(call.env, self.version()); });
}

napi_value browser_is_connected(napi_env env, napi_callback_info info) {
  return sync_method<Browser>(env, info, 0,
                              [](Call& call, Browser& self) { return js_boolean(call.env, self.is_connected()); });
}

// Works in two phases: native contexts are first built from the names under the lock, then turned
// into JavaScript values. The array follows the order of the names and is empty when there are
// none; a failure midway drops the partly filled array.
napi_value browser_contexts(napi_env env, napi_callback_info info) {
  return sync_method<Browser>(env, info, 0, [](Call& call, Browser& self) -> JsResult<napi_value> {
    std::vector<BrowserContext> contexts;
    {
      // The lock ends with this block, so no Node-API call, which might run script or garbage
      // collection, happens while the mutex is held.
      std::lock_guard lock(self.contexts()->mutex);
      for (const auto& name : self.contexts()->names)
        contexts.push_back(BrowserContext::create(self.state(), self.registries(), name));
    }
    napi_value array = nullptr;
    if (auto s = napi_create_array_with_length(call.env, contexts.size(), &array); s != napi_ok)
      return fail(s, "Failed to create napi Array");
    for (uint32_t i = 0; i < contexts.size(); ++i) {
      auto instance = context_to_js(call.env, std::move(contexts[i]));
      if (!instance) return instance;
      if (auto s = napi_set_element(call.env, array, i, *instance); s != napi_ok)
        return fail(s, fmt::format("Failed to set element with index `{}`", i));
    }
    return array;
  });
}

napi_value browser_default_context(napi_env env, napi_callback_info info) {
  return sync_method<Browser>(env, info, 0,
                              [](Call& call, Browser& self) { return context_to_js(call.env, self.default_context()); });
}

// Reads and converts the options before the context is created, so a bad field leaves no context
// behind.
napi_value browser_new_context(napi_env env, napi_callback_info info) {
  return sync_method<Browser>(env, info, 1, [](Call& call, Browser& self) -> JsResult<napi_value> {
    auto options = read_optional_record<NapiBrowserContextOptions>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    std::optional<BrowserContextOptions> core;
    // Without an argument core stays empty, while {} yields a record with nothing set that still
    // goes through to_core().
    if (*options) core = std::move(**options).to_core();
    return context_to_js(call.env, self.new_context(std::move(core)));
  });
}

// The first lambda only prepares: it takes the default context from the browser and returns the
// factory that makes the task. The factory holds its own BrowserContext and not the shared Browser
// pointer.
napi_value browser_new_page(napi_env env, napi_callback_info info) {
  return async_method<Browser>(
      env, info, 0,
      [](Call&, std::shared_ptr<Browser> self) -> JsResult<PageFactory> {
        return [context = self->default_context()]() { return context.new_page(); };
      },
      convert_page);
}

// Gives the first existing page, or opens one when the list is empty. A failed listing is not
// reported either: it leads to new_page(), whose result then decides. The context is taken by
// value so that the coroutine owns it across its suspensions.
rt::Task<Result<Page>> first_or_new_page(BrowserContext context) {
  auto pages = co_await context.pages();
  if (pages && !pages->empty()) co_return std::move(pages->front());
  co_return co_await context.new_page();
}

napi_value browser_page(napi_env env, napi_callback_info info) {
  return async_method<Browser>(
      env, info, 0,
      [](Call&, std::shared_ptr<Browser> self) -> JsResult<PageFactory> {
        return [context = self->default_context()]() { return first_or_new_page(context); };
      },
      convert_page);
}

// Opens the page first and then navigates it. An error from either step becomes the result; the
// response itself is not examined, so its HTTP status plays no part. Both parameters are by value
// because they must outlive the call that created the task.
rt::Task<Result<Page>> page_at_url(BrowserContext context, std::string url) {
  auto page = co_await context.new_page();
  if (!page) co_return page;
  auto response = co_await page->goto_url(std::move(url));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return page;
}

napi_value browser_new_page_with_url(napi_env env, napi_callback_info info) {
  return async_method<Browser>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Browser> self) -> JsResult<PageFactory> {
        // The URL is read here, before the task exists, so a value that is not a string fails
        // without a page being opened.
        auto url = read_string(call.env, call.arg(0));
        if (!url) return std::unexpected(std::move(url.error()));
        return [context = self->default_context(), url = std::move(*url)]() { return page_at_url(context, url); };
      },
      convert_page);
}

// Wraps close() in the Result<void> task type that the factory in browser_close has to return.
// Once close() has finished, the result is success.
rt::Task<Result<void>> close_browser(Browser browser, std::optional<std::string> reason) {
  co_await browser.close(std::move(reason));
  co_return Result<void>{};
}

// Copies the Browser into the task's factory, and the coroutine takes its own copy in turn, so
// closing does not depend on the shared pointer staying alive. {reason: null} is rejected, since a
// null field is handed to read_string.
napi_value browser_close(napi_env env, napi_callback_info info) {
  return async_method<Browser>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Browser> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto options = read_optional_record<BrowserCloseOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        std::optional<std::string> reason;
        // Both a missing argument and a record without a reason leave this empty.
        if (*options) reason = std::move((*options)->reason);
        return [browser = *self, reason = std::move(reason)]() { return close_browser(browser, reason); };
      },
      [](napi_env env) { return js_undefined(env); });
}

// Ties the JavaScript names to the callbacks above. As a namespace-scope object it is constructed
// during static initialization, before any of its methods can be called. version is a getter, read
// without parentheses, whereas isConnected is a method to be called.
const ClassDeclaration<Browser> browser_class("Browser", {
                                                             method("close", browser_close),
                                                             method("contexts", browser_contexts),
                                                             method("defaultContext", browser_default_context),
                                                             method("isConnected", browser_is_connected),
                                                             method("newContext", browser_new_context),
                                                             method("newPage", browser_new_page),
                                                             method("newPageWithUrl", browser_new_page_with_url),
                                                             method("page", browser_page),
                                                             getter("version", browser_version),
                                                         });

}  // namespace

// Stands outside the unnamed namespace so that other code of the add-on can turn a native Browser
// into its JavaScript object. The argument is taken by value and moved on, so a caller that still
// needs its Browser passes a copy.
JsResult<napi_value> browser_to_js(napi_env env, Browser browser) { return to_js(env, std::move(browser)); }

}  // namespace kestrune::binding
