#pragma once
// JSON values from the browser or a page as JavaScript values.
#include <node_api.h>

#include <nlohmann/json_fwd.hpp>

#include "binding/js_error.hpp"

namespace kestrune::binding {

// null, booleans, strings, arrays and objects as such ("__proto__" stays an own property);
// whole numbers beyond ±(2^53 − 1) become BigInts, other numbers doubles.
JsResult<napi_value> json_to_js(napi_env env, const nlohmann::json& value);

}  // namespace kestrune::binding
