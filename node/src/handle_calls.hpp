#pragma once
// What the two handle classes share: the reading of a page function and its argument, the
// rebuilding of evaluation results, and a handle given as an evaluation argument.
#include <node_api.h>

#include "binding/arguments.hpp"
#include "binding/js_error.hpp"
#include "page/js_handle.hpp"

namespace kestrune::binding {

// The page function and its argument (none, `undefined` and `null`: undefined).
struct HandleEvaluation {
  PageFunction function;
  SerializedArgument arg;
};
JsResult<HandleEvaluation> read_handle_evaluation(napi_env env, napi_value function, napi_value arg);

// The value rebuilt as JavaScript data.
JsResult<napi_value> serialized_to_js(napi_env env, SerializedValue value);

// The handle passed by reference: its page object, or its inline value.
SerializedArgument handle_as_argument(const JSHandle& handle);

}  // namespace kestrune::binding
