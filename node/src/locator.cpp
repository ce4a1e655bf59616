// The JavaScript class Locator: a selector, the frame it runs in and the strict flag.
#include <node_api.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

const ClassDeclaration<Locator> locator_class("Locator", {});

}  // namespace

JsResult<napi_value> locator_to_js(napi_env env, Locator locator) { return to_js(env, std::move(locator)); }

}  // namespace kestrune::binding
