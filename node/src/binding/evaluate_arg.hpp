#pragma once
// The argument of the evaluate family: a handle instance stands for its page object (or its
// inline value); any other value travels as its JSON form.
#include <node_api.h>

#include <optional>

#include "binding/js_error.hpp"
#include "values/serialized_argument.hpp"

namespace kestrune::binding {

// Recognises an instance of one handle class (by its type tag) and gives its argument form,
// or nothing for any other value. The handle classes register one each at load time.
using HandleArgumentReader = std::optional<SerializedArgument> (*)(napi_env env, napi_value value);
void register_handle_argument_reader(HandleArgumentReader reader);

// undefined and null give no argument. A handle given directly is recognised; anything else
// (handles nested in arrays or objects included) is read as JSON and converted, failing
// with the JSON reader's InvalidArg errors.
JsResult<std::optional<SerializedArgument>> read_evaluate_arg(napi_env env, napi_value value);

}  // namespace kestrune::binding
