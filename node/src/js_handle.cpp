// The JavaScript class JsHandle: a page value held by the library.
#include <node_api.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

const ClassDeclaration<JSHandle> js_handle_class("JsHandle", {});

}  // namespace

JsResult<napi_value> js_handle_to_js(napi_env env, JSHandle handle) { return to_js(env, std::move(handle)); }

}  // namespace kestrune::binding
