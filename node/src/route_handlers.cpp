// Route handlers of contexts and pages: JavaScript functions called for the requests whose
// URL matches, deciding through the Route they receive.
#include <node_api.h>

#include "binding/call.hpp"
#include "browser_context_members.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

napi_value not_yet(napi_env env, napi_callback_info info) {
  return sync_method<BrowserContextRecord>(env, info, 0, [](Call&, BrowserContextRecord&) -> JsResult<napi_value> {
    return fail(napi_generic_failure, "routes are not available yet");
  });
}

}  // namespace

napi_value context_route(napi_env env, napi_callback_info info) { return not_yet(env, info); }
napi_value context_unroute(napi_env env, napi_callback_info info) { return not_yet(env, info); }
napi_value context_route_from_har(napi_env env, napi_callback_info info) { return not_yet(env, info); }

}  // namespace kestrune::binding
