// BrowserContext settings: each changes the context's stored options, then its open pages.
#include <node_api.h>

#include <functional>

#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "browser_context_members.hpp"
#include "classes.hpp"
#include "context_options.hpp"

namespace kestrune::binding {

namespace {

using VoidFactory = std::function<rt::Task<Result<void>>()>;

// Shared frame of the setters: async_method runs read on the arguments, and the promise resolves
// to undefined once the returned task has succeeded. A setter supplies just its argument count and
// the lambda that reads the arguments and returns the factory.
template <class Read>
napi_value setter(napi_env env, napi_callback_info info, size_t argc, Read read) {
  return async_method<BrowserContextRecord>(env, info, argc, read, [](napi_env env) { return js_undefined(env); });
}

}  // namespace

napi_value context_set_offline(napi_env env, napi_callback_info info) {
  return setter(env, info, 1, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    auto offline = read_bool(call.env, call.arg(0));
    if (!offline) return std::unexpected(std::move(offline.error()));
    // The bool is unwrapped while the closure is built, so the task carries a plain value and no
    // longer depends on the read result.
    return [context = self->context, offline = *offline]() { return context.set_offline(offline); };
  });
}

// Takes latitude, longitude and accuracy as separate arguments, in that order, and not as one
// object. They are read from left to right, so when several are bad the error is about the first
// of them.
napi_value context_set_geolocation(napi_env env, napi_callback_info info) {
  return setter(env, info, 3, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    auto latitude = read_f64(call.env, call.arg(0));
    if (!latitude) return std::unexpected(std::move(latitude.error()));
    auto longitude = read_f64(call.env, call.arg(1));
    if (!longitude) return std::unexpected(std::move(longitude.error()));
    auto accuracy = read_optional_f64(call.env, call.arg(2));
    if (!accuracy) return std::unexpected(std::move(accuracy.error()));
    // Latitude and longitude are plain doubles at this point, but ac is still an optional. A
    // missing accuracy reaches the context as empty, and no default is chosen here.
    return [context = self->context, la = *latitude, lo = *longitude, ac = *accuracy]() {
      return context.set_geolocation(la, lo, ac);
    };
  });
}

napi_value context_set_record_video(napi_env env, napi_callback_info info) {
  return setter(env, info, 1, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    auto options = read_record<RecordVideoOptionsJs>(call.env, call.arg(0));
    if (!options) return std::unexpected(std::move(options.error()));
    // The conversion to core options happens once, while the closure is built, and uses up the
    // record that was read. The factory then passes the stored result.
    return [context = self->context, core = std::move(*options).to_core()]() { return context.set_record_video(core); };
  });
}

napi_value context_clear_permissions(napi_env env, napi_callback_info info) {
  return setter(env, info, 0, [](Call&, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    return [context = self->context]() { return context.clear_permissions(); };
  });
}

napi_value context_grant_permissions(napi_env env, napi_callback_info info) {
  return setter(env, info, 2, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    // The list comes first and is required. The origin after it may be left out, and it is then
    // handed on as an empty optional for the context to interpret.
    auto permissions = read_string_list(call.env, call.arg(0));
    if (!permissions) return std::unexpected(std::move(permissions.error()));
    auto origin = read_optional_string(call.env, call.arg(1));
    if (!origin) return std::unexpected(std::move(origin.error()));
    return [context = self->context, permissions = std::move(*permissions), origin = std::move(*origin)]() {
      return context.grant_permissions(permissions, origin);
    };
  });
}

napi_value context_set_http_credentials(napi_env env, napi_callback_info info) {
  return setter(env, info, 1, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    // Here the whole argument is optional, unlike in the other setters, where the first argument
    // must be readable as a value.
    auto credentials = read_optional_record<NapiHttpCredentials>(call.env, call.arg(0));
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    std::optional<HttpCredentials> core;
    // The first dereference unwraps the read result and the second the optional, so the inner test
    // is what keeps a missing argument from being dereferenced. In that case core stays empty and
    // set_http_credentials is still called with it, so leaving the argument out is a request of
    // its own and not a no-op.
    if (*credentials) core = std::move(**credentials).to_core();
    return [context = self->context, core = std::move(core)]() { return context.set_http_credentials(core); };
  });
}

napi_value context_set_extra_http_headers(napi_env env, napi_callback_info info) {
  return setter(env, info, 1, [](Call& call, std::shared_ptr<BrowserContextRecord> self) -> JsResult<VoidFactory> {
    // The headers are read as one object, and a failure there returns before the context is
    // touched, so its current headers stay as they were.
    auto headers = read_header_object(call.env, call.arg(0));
    if (!headers) return std::unexpected(std::move(headers.error()));
    return [context = self->context, headers = std::move(*headers)]() { return context.set_extra_http_headers(headers); };
  });
}

}  // namespace kestrune::binding
