// The JavaScript class ElementHandle: a page element held by the library.
#include <node_api.h>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"

namespace kestrune::binding {

namespace {

const ClassDeclaration<ElementHandle> element_handle_class("ElementHandle", {});

}  // namespace

JsResult<napi_value> element_handle_to_js(napi_env env, ElementHandle handle) { return to_js(env, std::move(handle)); }

JsResult<napi_value> element_handles_to_js(napi_env env, std::vector<ElementHandle> handles) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, handles.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < handles.size(); ++i) {
    auto instance = element_handle_to_js(env, std::move(handles[i]));
    if (!instance) return instance;
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
