// The JavaScript class FrameLocator: a selector that ends in an iframe, and the frame it
// runs in. Its builders make locators inside that iframe's document.
#include <node_api.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

const ClassDeclaration<FrameLocator> frame_locator_class("FrameLocator", {});

}  // namespace

JsResult<napi_value> frame_locator_to_js(napi_env env, FrameLocator frame_locator) {
  return to_js(env, std::move(frame_locator));
}

}  // namespace kestrune::binding
