// The JavaScript class BrowserContext: identity, pages, lifetime and events. The other
// members live in the browser_context_*.cpp files; every member is listed here.
#include <node_api.h>

#include <functional>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/options.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "browser_context_members.hpp"
#include "classes.hpp"
#include "events/events.hpp"
#include "route_handlers.hpp"

namespace kestrune::binding {

namespace {

using PageFactory = std::function<rt::Task<Result<Page>>()>;
using PagesFactory = std::function<rt::Task<Result<std::vector<Page>>>()>;

// The value is whatever string context() gives. The table registers this one as a getter, so
// scripts read context.name as a property and do not call it.
napi_value context_name(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 0, [](Call& call, BrowserContextRecord& self) {
    return js_string(call.env, self.context.context());
  });
}

napi_value context_browser(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 0,
                                           [](Call& call, BrowserContextRecord& self) -> JsResult<napi_value> {
                                             // A context can have no browser object behind it. The
                                             // test has to come before the dereference on the next
                                             // line, and JavaScript then sees null rather than an
                                             // error.
                                             if (!self.context.browser()) return js_null(call.env);
                                             return browser_to_js(call.env, *self.context.browser());
                                           });
}

napi_value context_is_closed(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 0, [](Call& call, BrowserContextRecord& self) {
    const auto& c = self.context;
    // Losing the browser also counts as closed: a context whose own flag is still false reports
    // true once its browser is disconnected. Without a browser the flag alone decides, and the
    // null test in the middle keeps is_connected from being called on nothing.
    bool closed = c.is_closed() || (c.browser() && !c.browser()->is_connected());
    return js_boolean(call.env, closed);
  });
}

// Serves both timeout setters. The template argument picks the target at compile time, so
// setDefaultNavigationTimeout is set_timeout<true> and setDefaultTimeout is set_timeout<false>.
// Reading and converting the number is shared, which keeps the two from drifting apart.
template <bool Navigation>
napi_value set_timeout(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 1,
                                           [](Call& call, BrowserContextRecord& self) -> JsResult<napi_value> {
                                             auto ms = read_f64(call.env, call.arg(0));
                                             // A failed read leaves before either setter runs, so
                                             // the stored timeout keeps its earlier value.
                                             if (!ms) return std::unexpected(std::move(ms.error()));
                                             if constexpr (Navigation)
                                               self.context.set_default_navigation_timeout(whole_millis(*ms));
                                             else
                                               self.context.set_default_timeout(whole_millis(*ms));
                                             return js_undefined(call.env);
                                           });
}

// Shows the three steps of the asynchronous members. The first lambda has the Call and may read
// JavaScript arguments, the factory it returns holds C++ values and creates the task, and the last
// lambda receives an env again to turn the outcome into a JavaScript value. Work that needs
// napi_env belongs in the first or the last step, because the factory is given none.
napi_value context_new_page(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<BrowserContextRecord> self) -> JsResult<PageFactory> {
        // The factory captures a copy of the context and not the record, so the task does not
        // depend on the JavaScript wrapper staying alive.
        return [context = self->context]() { return context.new_page(); };
      },
      [](napi_env env, Page page) { return page_to_js(env, std::move(page)); });
}

napi_value context_pages(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<BrowserContextRecord> self) -> JsResult<PagesFactory> {
        return [context = self->context]() { return context.pages(); };
      },
      [](napi_env env, std::vector<Page> pages) { return pages_to_js(env, std::move(pages)); });
}

// Adapts close() to the Result<void> task that the factory in context_close must return. The close
// is awaited to completion before the successful Result is made. The context is taken by value so
// that the coroutine frame owns it while suspended, even after the lambda that started it is gone.
rt::Task<Result<void>> close_context(BrowserContext context) {
  co_await context.close();
  co_return Result<void>{};
}

napi_value context_close(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<BrowserContextRecord> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        return [context = self->context]() { return close_context(context); };
      },
      [](napi_env env) { return js_undefined(env); });
}

// ---- events ---------------------------------------------------------------------------

ContextListener listener_of(std::shared_ptr<JsCallback> callback) {
  // Two lambdas are nested because an event arrives without an env. The outer one is what the
  // context stores and runs with the error, and the inner one is handed to the callback, which
  // supplies the env needed to build the JavaScript object. Both capture shared pointers by value,
  // so the callback lives as long as the listener and the error as long as the pending call.
  return [callback](const std::shared_ptr<WebError>& error) {
    callback->call([error](napi_env env) -> JsResult<std::vector<napi_value>> {
      auto instance = web_error_to_js(env, error);
      // A failed conversion is returned in place of the argument list, so the listener gets no
      // half-built argument.
      if (!instance) return std::unexpected(std::move(instance.error()));
      return std::vector<napi_value>{*instance};
    });
  };
}

// Backs both on and once, which differ in a single call on the context. Once is a compile-time
// constant, so the choice below is fixed for each instantiation.
template <bool Once>
napi_value context_on(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 2,
                                           [](Call& call, BrowserContextRecord& self) -> JsResult<napi_value> {
                                             auto name = read_string(call.env, call.arg(0));
                                             // The name is read before the callback is created, so
                                             // a bad first argument leaves no callback behind.
                                             if (!name) return std::unexpected(std::move(name.error()));
                                             auto callback = JsCallback::create(call.env, call.arg(1),
                                                                                "BrowserContext listener");
                                             if (!callback) return std::unexpected(std::move(callback.error()));
                                             auto listener = listener_of(std::move(*callback));
                                             // The event name goes to the context exactly as
                                             // given, with no check against known names here. The
                                             // returned id is the handle that off takes to remove
                                             // this listener.
                                             std::uint64_t id = Once ? self.context.once(*name, listener)
                                                                     : self.context.on(*name, listener);
                                             // JavaScript numbers are doubles, so the id is exact
                                             // up to 2^53, that is 9007199254740992.
                                             return js_number(call.env, static_cast<double>(id));
                                           });
}

napi_value context_off(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 1,
                                           [](Call& call, BrowserContextRecord& self) -> JsResult<napi_value> {
                                             auto id = read_f64(call.env, call.arg(0));
                                             if (!id) return std::unexpected(std::move(id.error()));
                                             // No time is involved here. The helper for durations
                                             // is reused to turn the JavaScript double into the
                                             // integer id that the context expects.
                                             self.context.off(whole_millis(*id));
                                             return js_undefined(call.env);
                                           });
}

napi_value context_wait_for_event(napi_env env, napi_callback_info info) {
  return async_method<BrowserContextRecord>(
      env, info, 2,
      [](Call& call, std::shared_ptr<BrowserContextRecord> self)
          -> JsResult<std::function<rt::Task<Result<std::shared_ptr<WebError>>>()>> {
        auto name = read_string(call.env, call.arg(0));
        if (!name) return std::unexpected(std::move(name.error()));
        auto timeout = read_optional_f64(call.env, call.arg(1));
        if (!timeout) return std::unexpected(std::move(timeout.error()));
        // The outer dereference unwraps the read result and the inner one the optional. An absent
        // timeout becomes 30000 ms, while an explicit 0 counts as given and goes through
        // whole_millis, so it is not replaced by the default.
        std::uint64_t ms = *timeout ? whole_millis(**timeout) : 30000;
        // The name is moved into the closure because the task runs after the arguments of this
        // call are gone.
        return [context = self->context, name = std::move(*name), ms]() { return context.wait_for_event(name, ms); };
      },
      [](napi_env env, std::shared_ptr<WebError> error) { return web_error_to_js(env, std::move(error)); });
}

// Pairs the JavaScript names with their callbacks. A member implemented in another source file
// needs its declaration in browser_context_members.hpp as well as an entry here. The template
// members appear with their arguments spelled out, such as context_on<true> for once, and the
// route members take the record type because they are written for more than one class.
const ClassDeclaration<BrowserContextRecord> browser_context_class(
    "BrowserContext", {
                          method("addCookies", context_add_cookies),
                          method("addInitScript", context_add_init_script),
                          method("browser", context_browser),
                          method("clearCookies", context_clear_cookies),
                          method("clearPermissions", context_clear_permissions),
                          method("close", context_close),
                          method("cookies", context_cookies),
                          method("deleteCookie", context_delete_cookie),
                          method("exposeBinding", context_expose_binding),
                          method("exposeFunction", context_expose_function),
                          method("grantPermissions", context_grant_permissions),
                          method("isClosed", context_is_closed),
                          getter("name", context_name),
                          method("newPage", context_new_page),
                          method("off", context_off),
                          method("on", context_on<false>),
                          method("once", context_on<true>),
                          method("pages", context_pages),
                          method("route", route_member<BrowserContextRecord>),
                          method("routeFromHAR", route_from_har_member<BrowserContextRecord>),
                          method("setDefaultNavigationTimeout", set_timeout<true>),
                          method("setDefaultTimeout", set_timeout<false>),
                          method("setExtraHttpHeaders", context_set_extra_http_headers),
                          method("setGeolocation", context_set_geolocation),
                          method("setHTTPCredentials", context_set_http_credentials),
                          method("setOffline", context_set_offline),
                          method("setRecordVideo", context_set_record_video),
                          method("storageState", context_storage_state),
                          method("unroute", unroute_member<BrowserContextRecord>),
                          method("waitForEvent", context_wait_for_event),
                      });

}  // namespace

// Wraps a core context for JavaScript. A new record with its own RouteRegistry is built on each
// call, so wrapping the same context twice gives two objects that do not share a registry. The
// registry is tied to the env passed in.
JsResult<napi_value> context_to_js(napi_env env, BrowserContext context) {
  return to_js(env, BrowserContextRecord{std::move(context), std::make_shared<RouteRegistry>(env)});
}

}  // namespace kestrune::binding
